// Real-peer test support: nginx from the system, with a generated configuration.
#pragma once

#include <memory>
#include <string>

#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {

/// nginx in the foreground, one process, on 127.0.0.1 and a free port (https after Tls()),
/// serving the files under Root(): /ssi/ with server-side includes and /sub/ with a
/// substitution filter (both answer with chunked bodies, their length being unknown up
/// front), everything else as plain files with a length. Idle kept-alive connections are closed
/// after one second.
class NginxServer {
 public:
  /// Writes the configuration; Start() runs the server.
  explicit NginxServer(const std::string& nginx);

  /// Serves https with the certificate chain and key files given; call before Start().
  void Tls(const std::string& chain, const std::string& key) {
    chain_ = chain;
    key_ = key;
  }
  /// The directory of the served files; fill it before or after Start().
  std::string Root() const { return dir_ / "www"; }
  /// Starts nginx and waits until it accepts connections; false when it did not.
  bool Start();
  /// The port it listens on.
  int Port() const noexcept { return port_; }
  /// nginx's error log so far.
  std::string ErrorLog() const;

 private:
  std::string nginx_;
  std::string chain_;
  std::string key_;
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int port_ = 0;
};

}  // namespace netlace::peers
