#include "openssl_server.hpp"

#include <chrono>

#include "peer_helpers.hpp"

namespace netlace::peers {

OpensslServer::OpensslServer(const std::string& openssl, std::vector<std::string> args)
    : openssl_(openssl), args_(std::move(args)) {}

bool OpensslServer::Start() {
  // The port is chosen free and handed to the server; another process may take it in
  // between, so a start that fails is tried again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv{openssl_, "s_server", "-accept",
                                  "127.0.0.1:" + std::to_string(port_), "-www"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    process_ = std::make_unique<PeerProcess>(argv, dir_ / "stderr.txt");
    // It says ACCEPT on standard output once it listens.
    for (;;) {
      const auto line = process_->ReadLine(std::chrono::seconds(10));
      if (!line) break;
      if (*line == "ACCEPT") return true;
    }
    process_.reset();
  }
  return false;
}

std::string OpensslServer::ErrorText() const {
  return ReadFile(dir_ / "stderr.txt");
}

}  // namespace netlace::peers
