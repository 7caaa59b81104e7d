// Internal header: the TLS settings of one side of an instance, shared by its connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace netlace {

class TraceWriter;

/// One OpenSSL context for one side: a server's certificate chain and key, or a client's
/// trust anchors and whether it checks the server at all. Every connection of that side
/// shares it; it does not change once made, so a connection never sees its settings move.
/// Both sides speak TLS 1.2 and 1.3 only, offer or pick ALPN http/1.1, and refuse
/// renegotiation and compression.
class TlsContext {
 public:
  /// How long a peer may take to complete its handshake before the connection is dropped.
  static constexpr std::chrono::milliseconds kHandshakeTime{10000};

  /// A server's context from PEM files: the certificate file may hold a chain (the server's
  /// own certificate first), the key file the private key without a passphrase. Throws
  /// AutomationError 32009 for a certificate file and 32010 for a key file that cannot be
  /// used, or a key that does not belong to the certificate; what names the property
  /// ("TlsCertificate") at the start of the description.
  static std::shared_ptr<TlsContext> Server(const std::string& certificateFile,
                                            const std::string& keyFile, const TraceWriter* trace);
  /// A client's context: server chains are checked against the CA certificates of caFile,
  /// or the system's trust store when it is empty; with insecure they are not checked at all.
  /// Throws AutomationError 32009 when caFile cannot be used.
  static std::shared_ptr<TlsContext> Client(const std::string& caFile, bool insecure,
                                            const TraceWriter* trace);
  /// Reads a certificate file as Server() does, for an assignment that checks it at once.
  static void CheckCertificateFile(const std::string& path, const char* what);
  /// Reads a key file as Server() does, for an assignment that checks it at once.
  static void CheckKeyFile(const std::string& path, const char* what);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  /// The OpenSSL context.
  ssl_ctx_st* Native() const noexcept { return native_; }
  /// True for a server's context.
  bool IsServer() const noexcept { return server_; }
  /// True when a client does not check the server's certificate.
  bool Insecure() const noexcept { return insecure_; }
  /// Where the connections write their trace lines (may be nullptr).
  const TraceWriter* Trace() const noexcept { return trace_; }
  /// How long a handshake may take (kHandshakeTime unless a test shortened it).
  std::chrono::milliseconds HandshakeTime() const noexcept { return handshakeTime_; }
  /// Sets how long a handshake may take; for tests, before the first connection.
  void HandshakeTime(std::chrono::milliseconds time) noexcept { handshakeTime_ = time; }

 private:
  TlsContext(bool server, const TraceWriter* trace);

  ssl_ctx_st* native_;
  const TraceWriter* trace_;
  std::chrono::milliseconds handshakeTime_ = kHandshakeTime;
  bool server_;
  bool insecure_ = false;
};

}  // namespace netlace
