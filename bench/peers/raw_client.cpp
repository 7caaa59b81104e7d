// The floor of the client benchmark: sequential keep-alive GETs on one plain socket, each
// written with one send() and its response read just far enough to find where it ends (the
// head's end and Content-Length). No HTTP library can do less per request.
// Usage: bench_raw_client PORT N [block|epoll|epoll-timeout]   (prints "requests N seconds S")
// block (the default) sleeps in recv(); epoll waits for readiness as an event loop does (a
// non-blocking socket in an edge-triggered epoll set, epoll_wait, then one recv() that a
// short read ends), so that the two ways of waiting can be compared with nothing else around
// them; epoll-timeout passes epoll_wait a timeout of a second, as Asio does for a wait with a
// deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Reads one response from fd into a buffer that keeps what follows it; false on failure.
// With an epoll set (epoll >= 0), each read waits for readiness first, timeout as for
// epoll_wait.
bool ReadResponse(int fd, int epoll, int timeout, std::string& pending) {
  char block[16384];
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      if (pending.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      std::size_t length = 0;
      const std::string_view head(pending.data(), head_end);
      for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        const std::size_t at = head.find(name);
        if (at != std::string_view::npos) {
          length = std::strtoul(pending.c_str() + at + name.size(), nullptr, 10);
          break;
        }
      }
      const std::size_t total = head_end + 4 + length;
      if (pending.size() >= total) {
        pending.erase(0, total);
        return true;
      }
    }
    if (epoll >= 0) {
      epoll_event event{};
      if (epoll_wait(epoll, &event, 1, timeout) != 1) return false;
    }
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return false;
    pending.append(block, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 ||
      (argc > 3 && std::strcmp(argv[3], "block") != 0 && std::strcmp(argv[3], "epoll") != 0 &&
       std::strcmp(argv[3], "epoll-timeout") != 0)) {
    std::fprintf(stderr, "usage: %s PORT N [block|epoll|epoll-timeout]\n", argv[0]);
    return 2;
  }
  const bool readiness = argc > 3 && std::strcmp(argv[3], "block") != 0;
  const int timeout = argc > 3 && std::strcmp(argv[3], "epoll-timeout") == 0 ? 1000 : -1;
  const int port = std::atoi(argv[1]);
  const long count = std::atol(argv[2]);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int epoll = -1;
  if (readiness) {
    // Registered once, edge-triggered, as Asio's reactor registers a socket.
    epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      std::perror("epoll");
      return 1;
    }
  }
  static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (send(fd, kRequest.data(), kRequest.size(), 0) != static_cast<ssize_t>(kRequest.size()) ||
        !ReadResponse(fd, epoll, timeout, pending)) {
      std::fprintf(stderr, "request %ld failed\n", i);
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("requests %ld seconds %.6f\n", count, took.count());
  close(fd);
  if (epoll >= 0) close(epoll);
  return 0;
}
