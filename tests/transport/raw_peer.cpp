/*
 * Wraps one connected IPv4 socket: the constructor connects or throws, and Close, Reset or the
 * destructor gives the descriptor up. Only Poll reads, so a test calls it from the condition given
 * to PumpUntil, which lets the loop and this end take turns on one thread.
 */
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace netlace::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

RawPeer::RawPeer(int port, int sendBuffer, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (sendBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // Set before connect, because TCP settles its window scale in the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // A send blocked for five seconds fails with EAGAIN, which Send throws rather than hanging the
  // test.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address = Loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect: " + std::string(std::strerror(error)));
  }
}

RawPeer::~RawPeer() {
  Close();
}

void RawPeer::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; SIGPIPE would end the whole
    // test process.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    }
    // The kernel may take only part: of 10 bytes with 4 sent, the next pass offers the last 6.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawPeer::Poll() {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) eof = true;
    // An empty queue or an interrupted call is no failure; a later Poll carries on.
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error = errno;
    return;
  }
}

void RawPeer::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's after Reset, do nothing instead of closing a
  // reused descriptor number.
  fd_ = -1;
}

void RawPeer::Reset() {
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

int RawPeer::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = MessageLoop::Clock::now() + timeout;
  while (!done()) {
    if (MessageLoop::Clock::now() >= deadline) return false;
    // Short slices bring control back here to test the deadline.
    loop.WaitFor(done, std::chrono::milliseconds(5));
  }
  return true;
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick; getsockname then tells which.
  sockaddr_in address = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace netlace::test
