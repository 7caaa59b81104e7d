// The TLS properties: files checked as they are assigned, contexts handed to the sockets.
#include "transport/tls_settings.hpp"

#include <utility>

#include "netlace/automation_error.hpp"

namespace netlace {

TlsSettings::TlsSettings(SocketControl& listener, SocketControl& client, const TraceWriter& trace)
    : listener_(listener), client_(client), trace_(trace) {}

void TlsSettings::CheckListenerClosed(const char* what) const {
  if (listener_.State() != kStateClosed) {
    throw AutomationError(
        errors::kWrongState,
        std::string(what) + ": the listener listens already; assign it before LocalPort");
  }
}

void TlsSettings::Certificate(const std::string& path) {
  CheckListenerClosed("TlsCertificate");
  if (!path.empty()) TlsContext::CheckCertificateFile(path, "TlsCertificate");
  certificate_ = path;
}

void TlsSettings::Key(const std::string& path) {
  CheckListenerClosed("TlsKey");
  if (!path.empty()) TlsContext::CheckKeyFile(path, "TlsKey");
  key_ = path;
}

void TlsSettings::BeforeListen() {
  if (certificate_.empty() && key_.empty()) {
    listener_.Tls(nullptr);
    return;
  }
  if (certificate_.empty()) {
    throw AutomationError(errors::kTlsCertificateFile,
                          "TlsCertificate: no certificate file is named for the key of TlsKey");
  }
  std::shared_ptr<TlsContext> context;
  if (key_.empty()) {
    // One PEM file may hold the certificate and its key.
    try {
      context = TlsContext::Server(certificate_, certificate_, &trace_);
    } catch (const AutomationError& error) {
      if (error.Number() != errors::kTlsKeyFile) throw;
      throw AutomationError(errors::kTlsKeyFile,
                            "TlsKey: no key file is named, and the file of TlsCertificate (" +
                                certificate_ + ") holds no usable private key");
    }
  } else {
    context = TlsContext::Server(certificate_, key_, &trace_);
  }
  context->HandshakeTime(handshakeTime_);
  listener_.Tls(std::move(context));
}

void TlsSettings::ApplyClient(bool secure, const std::string& caFile, bool insecure) {
  std::shared_ptr<TlsContext> context;
  if (secure || !caFile.empty()) {
    // Made also while TLS is off, so that a CA file that cannot be used is refused at its
    // assignment rather than at the first request.
    context = TlsContext::Client(caFile, insecure, &trace_);
    context->HandshakeTime(handshakeTime_);
  }
  if (!secure) context.reset();
  const bool changed = secure != secure_ || caFile != caFile_ || insecure != insecure_;
  secure_ = secure;
  caFile_ = caFile;
  insecure_ = insecure;
  if (!changed) return;
  // A connection kept open under the old settings must not carry the next request.
  if (client_.State() != kStateClosed) client_.Close();
  client_.Tls(std::move(context));
}

void TlsSettings::Secure(bool on) {
  ApplyClient(on, caFile_, insecure_);
}

void TlsSettings::CaFile(const std::string& path) {
  ApplyClient(secure_, path, insecure_);
}

void TlsSettings::Insecure(bool on) {
  ApplyClient(secure_, caFile_, on);
  if (on && trace_.On(0)) {
    trace_.Write(0,
                 "Netlace:TLS:WARNING TlsInsecure is on: the server's certificate is NOT "
                 "checked, and anybody on the way can read and change what is sent");
  }
}

}  // namespace netlace
