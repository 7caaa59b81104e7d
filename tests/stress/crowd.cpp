// Stress test support: a crowd of non-blocking connections on one thread.
#include "stress/crowd.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netlace::stress {

void Crowd::Run(int port, Clock::duration limit, std::size_t batch) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Clock::time_point stop = Clock::now() + limit;
  std::size_t next = 0;        // the next member to connect
  std::size_t connecting = 0;  // connects under way
  std::size_t finished = 0;
  std::vector<pollfd> polled;
  std::vector<std::size_t> index;  // the member of each polled entry
  // Ends a member that has a descriptor. Setting fd to -1 keeps it out of later polls and the last
  // sweep, so none is ended twice; open_ drops only for a member that had raised it.
  auto finish = [&](Member& m, bool byServer) {
    ::close(m.fd);
    m.fd = -1;
    m.closed = byServer;
    m.end = Clock::now();
    if (m.connected) --open_;
    ++finished;
  };
  while (finished < members.size() && Clock::now() < stop) {
    // Tops up the connects under way: with 1200 members and a batch of 512, the first pass starts
    // 512, and later passes start one for each that has since connected or failed.
    while (next < members.size() && connecting < batch) {
      Member& m = members[next++];
      m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (m.fd < 0) {
        // With no descriptor there is nothing to close, so the member is counted here; uncounted,
        // it would keep the loop running until the limit.
        m.failed = true;
        ++finished;
        continue;
      }
      (void)::connect(m.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ++connecting;
    }
    polled.clear();
    index.clear();
    for (std::size_t i = 0; i < next; ++i) {
      const Member& m = members[i];
      if (m.fd < 0) continue;
      polled.push_back({m.fd, static_cast<short>(m.connected ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    // Waits at most 50 ms, so the limit is checked even when no socket is ready.
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      const short events = polled[k].revents;
      if (events == 0) continue;
      Member& m = members[index[k]];
      if (!m.connected) {
        --connecting;
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        // The bytes must all go in one call: a short count fails the member just as an error does.
        const bool sent = error == 0 && (m.send.empty() ||
                                         ::send(m.fd, m.send.data(), m.send.size(), MSG_NOSIGNAL) ==
                                             static_cast<ssize_t>(m.send.size()));
        if (!sent) {
          m.failed = true;
          finish(m, false);
          continue;
        }
        m.connected = true;
        ++open_;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(m.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        m.received.append(buffer, static_cast<std::size_t>(n));
      } else {
        m.failed = n < 0;
        finish(m, n == 0);
      }
    }
  }
  // Reaches the members still open at the limit; one never started has fd -1 and stays neither
  // closed nor failed.
  for (Member& m : members) {
    if (m.fd >= 0) finish(m, false);
  }
}

}  // namespace netlace::stress
