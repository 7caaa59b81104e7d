// Internal header: the TLS session of one connection, between its plaintext and the bytes on
// the wire; it does no I/O of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "transport/socket_error.hpp"
#include "transport/tls_error.hpp"

struct ssl_st;

namespace netlace {

class TlsContext;

/// One connection's TLS session. The socket hands it the bytes that came from the peer
/// (Receive) and the plaintext to send (Seal); everything that must go to the peer, records
/// and handshake messages and alerts, collects in Sealed() in the order OpenSSL made it, for
/// the socket to write. OpenSSL reads and writes through a BIO of this class that only moves
/// bytes between memory, so the session never touches the socket and never blocks.
class TlsStream {
 public:
  /// What one Receive() did.
  struct Progress {
    bool secured = false;  ///< the handshake completed during the call
    bool closed = false;   ///< the peer's close_notify came: nothing more will
    bool failed = false;   ///< the session failed (Failure() says why); it does nothing more
  };

  /// The largest plaintext one record carries.
  static constexpr std::size_t kRecordSize = 16 * 1024;

  /// A client's session with host (a name or an address, checked against the server's
  /// certificate unless the context is insecure, and sent as the server name when it is a
  /// name) or a server's session; peer names the other end in descriptions.
  TlsStream(std::shared_ptr<const TlsContext> context, std::string_view host, std::string peer);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  /// Begins the handshake: a client's hello is in Sealed() after it. False when that failed.
  bool Start();
  /// Takes bytes that came from the peer and appends to plain what they decrypt to, until
  /// plain holds limit bytes; whatever is left waits inside for the next call, which may
  /// then pass no new bytes (Buffered() says when it should).
  Progress Receive(std::string_view cipher, std::string& plain, std::size_t limit);
  /// True when a Receive() without new bytes would decrypt something: the last one stopped
  /// at its limit.
  bool Buffered() const noexcept;
  /// Encrypts plain into Sealed(); only once Secured(). False when the session failed.
  bool Seal(std::string_view plain);
  /// Puts the close_notify into Sealed() (once the handshake is done and nothing failed).
  void Shutdown() noexcept;
  /// The bytes that must go to the peer, oldest first; the socket takes them from here.
  std::string& Sealed() noexcept { return sealed_; }

  /// The context the session was made with.
  const TlsContext& Context() const noexcept { return *context_; }
  /// The other end, as descriptions name it ("localhost port 443").
  const std::string& Peer() const noexcept { return peer_; }
  /// True once the handshake is done.
  bool Secured() const noexcept { return secured_; }
  /// True when the session speaks TLS 1.3 (known once the peer's hello has been read).
  bool IsTls13() const noexcept;
  /// True once the peer's close_notify came.
  bool PeerClosed() const noexcept { return closed_; }
  /// True once the session failed.
  bool Failed() const noexcept { return failed_; }
  /// Why the session failed: an error number and a description.
  const SocketError& Failure() const noexcept { return failure_; }
  /// Says what was agreed, for the trace: "TLSv1.3 TLS_AES_256_GCM_SHA384, ALPN http/1.1" and,
  /// for a client, whom the certificate was checked for (or loudly that it was not).
  std::string Summary() const;

 private:
  struct Bio;
  /// Runs the handshake as far as the input allows.
  void Handshake(Progress& progress);
  /// Notes the failure of the last OpenSSL call.
  void Fail(Progress& progress);
  void Fail(Progress& progress, int number, std::string description);

  std::shared_ptr<const TlsContext> context_;
  ssl_st* ssl_ = nullptr;
  std::string host_;        // a client's server, for descriptions and the trace
  std::string peer_;        // the other end, for descriptions
  std::string held_;        // bytes from the peer that OpenSSL has not read yet
  std::string_view input_;  // what the BIO hands OpenSSL during a Receive()
  std::string sealed_;      // bytes for the peer
  SocketError failure_{0, {}};
  CertificateFinding finding_;  // a client's check of the server's chain
  bool client_ = false;
  bool started_ = false;  // the peer's first byte has been seen (a server's check of it)
  bool secured_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace netlace
