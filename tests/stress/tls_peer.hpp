// Stress test support: a blocking TLS client made with OpenSSL alone, so that the peers of
// the TLS load test are independent of the component's own TLS layer.
#pragma once

#include <chrono>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace netlace::stress {

/// One TLS 1.3 connection to 127.0.0.1 that does not check the server's certificate (what
/// the load test measures is the server, not the trust). Reads and writes block, each with
/// the timeout given to Connect().
class TlsPeer {
 public:
  /// The context every peer of a process shares.
  static ssl_ctx_st* Context();

  TlsPeer() = default;
  ~TlsPeer();
  TlsPeer(TlsPeer&& other) noexcept;
  TlsPeer& operator=(TlsPeer&&) = delete;
  TlsPeer(const TlsPeer&) = delete;

  /// Connects and completes the handshake; false when either fails.
  bool Connect(int port, std::chrono::seconds timeout = std::chrono::seconds(30));
  /// Sends every byte; false on failure.
  bool Send(const std::string& bytes);
  /// Reads one HTTP response with a Content-Length; empty on failure or timeout.
  std::string ReadResponse();

 private:
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::string buffered_;
};

}  // namespace netlace::stress
