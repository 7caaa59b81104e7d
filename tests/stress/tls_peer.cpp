// Stress test support: a blocking OpenSSL client.
#include "stress/tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace netlace::stress {

// The static is initialised once, on the first call, even when several threads connect together;
// later calls return the same pointer.
SSL_CTX* TlsPeer::Context() {
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(made, TLS1_3_VERSION);
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

TlsPeer::~TlsPeer() {
  // SSL_set_fd leaves the socket with its caller, so SSL_free does not close it and the descriptor
  // needs its own close.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1 and nullptr, so its destructor releases nothing.
TlsPeer::TlsPeer(TlsPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      buffered_(std::move(other.buffered_)) {}

// A failed step returns without cleaning up; the destructor releases whatever was already made.
bool TlsPeer::Connect(int port, std::chrono::seconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Set before connecting, so that the handshake's reads and writes are limited too. The limit
  // holds for one socket call, not for a whole response.
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  ssl_ = SSL_new(Context());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  return SSL_connect(ssl_) == 1;
}

bool TlsPeer::Send(const std::string& bytes) {
  std::size_t written = 0;
  return ssl_ != nullptr && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 &&
         written == bytes.size();
}

std::string TlsPeer::ReadResponse() {
  char chunk[16384];
  for (;;) {
    const std::size_t head = buffered_.find("\r\n\r\n");
    if (head != std::string::npos) {
      // A Content-Length found past the head belongs to a body and is ignored. The 16 skips the
      // field name, colon and space. With head at 40 and a length of 5, the response is complete
      // at 49 bytes; anything beyond stays buffered for the next call.
      const std::size_t at = buffered_.find("Content-Length: ");
      const std::size_t length = at != std::string::npos && at < head
                                     ? std::strtoul(buffered_.c_str() + at + 16, nullptr, 10)
                                     : 0;
      if (buffered_.size() >= head + 4 + length) {
        std::string response = buffered_.substr(0, head + 4 + length);
        buffered_.erase(0, response.size());
        return response;
      }
    }
    std::size_t got = 0;
    if (ssl_ == nullptr || SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return {};
    buffered_.append(chunk, got);
  }
}

}  // namespace netlace::stress
