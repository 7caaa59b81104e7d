// Real-peer test support: `openssl s_server` on 127.0.0.1 and a free port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {

/// openssl s_server with -www: it answers each GET with an HTML page about the session
/// ("HTTP/1.0 200 ok", a body that lasts until the close) and ends the connection with its
/// close_notify. The arguments given name the certificate and anything else.
class OpensslServer {
 public:
  OpensslServer(const std::string& openssl, std::vector<std::string> args);

  /// Starts the server and waits until it accepts connections; false when it did not.
  bool Start();
  /// The port it listens on.
  int Port() const noexcept { return port_; }
  /// What the server wrote to standard error so far.
  std::string ErrorText() const;

 private:
  std::string openssl_;
  std::vector<std::string> args_;
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

}  // namespace netlace::peers
