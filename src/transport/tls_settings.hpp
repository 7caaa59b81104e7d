// Internal header: the TLS properties of one instance, and the contexts made from them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "control/trace_writer.hpp"
#include "transport/socket_control.hpp"
#include "transport/tls_context.hpp"

namespace netlace {

/// Keeps the TLS properties and hands the contexts made from them to the sockets. The
/// server's certificate and key files are read as they are assigned, so that a bad file is
/// refused at once; whether the two belong together is checked when the listener is made.
/// The client's settings make the client socket's context at once; a change closes the
/// client connection when one is open, so that the next request goes as they now say.
class TlsSettings {
 public:
  TlsSettings(SocketControl& listener, SocketControl& client, const TraceWriter& trace);

  /// The server's certificate file (PEM, a chain allowed), or the empty text.
  const std::string& Certificate() const noexcept { return certificate_; }
  /// Names the certificate file after reading it (32009 when it cannot be used; 30006 once
  /// the listener listens); the empty text makes the listener plain TCP again.
  void Certificate(const std::string& path);
  /// The server's key file (PEM), or the empty text.
  const std::string& Key() const noexcept { return key_; }
  /// Names the key file after reading it (32010 when it cannot be used; 30006 once the
  /// listener listens).
  void Key(const std::string& path);
  /// Gives the listener its context (or none) before it listens; throws 32009 or 32010 when
  /// the certificate and key do not make a server's context (a key without a certificate, a
  /// key of another certificate). Without a key file the certificate file must hold the key.
  void BeforeListen();

  /// True when the client's connections use TLS.
  bool Secure() const noexcept { return secure_; }
  /// Switches TLS for the client's connections on or off.
  void Secure(bool on);
  /// The client's file of trusted CA certificates, or the empty text for the system's store.
  const std::string& CaFile() const noexcept { return caFile_; }
  /// Names the client's CA file after reading it (32009 when it cannot be used).
  void CaFile(const std::string& path);
  /// True when the client does not check the server's certificate.
  bool Insecure() const noexcept { return insecure_; }
  /// Switches the client's certificate check off (true) or on; the trace says so loudly.
  void Insecure(bool on);

  /// How long a peer's handshake may take, for the contexts made from now on (tests
  /// shorten it).
  void HandshakeTime(std::chrono::milliseconds time) { handshakeTime_ = time; }

 private:
  void CheckListenerClosed(const char* what) const;
  /// Makes the client's context from the settings (throws when the CA file is unusable) and
  /// hands it to the client socket.
  void ApplyClient(bool secure, const std::string& caFile, bool insecure);

  SocketControl& listener_;
  SocketControl& client_;
  const TraceWriter& trace_;
  std::string certificate_;
  std::string key_;
  std::string caFile_;
  std::chrono::milliseconds handshakeTime_ = TlsContext::kHandshakeTime;
  bool secure_ = false;
  bool insecure_ = false;
};

}  // namespace netlace
