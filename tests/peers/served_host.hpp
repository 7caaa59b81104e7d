// Real-peer test support: `netlace serve` started on a free port for one test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {

/// `netlace serve --port 0` with extra arguments, its standard error kept in a file. The
/// host prints the URL it serves as its first line; Started() tells whether it did.
class ServedHost {
 public:
  /// Starts the host and reads its URL (waiting a few seconds at most).
  explicit ServedHost(const std::vector<std::string>& extra_args = {});

  /// True when the host printed its URL.
  bool Started() const noexcept { return port_ > 0; }
  /// "http://127.0.0.1:PORT" (https:// with --tls-cert, the address of --bind) without a
  /// trailing slash; append a path.
  const std::string& Base() const noexcept { return base_; }
  /// The port the host listens on.
  int Port() const noexcept { return port_; }
  /// What the host wrote to standard error so far.
  std::string ErrorText() const;
  /// The host process.
  PeerProcess& Process() noexcept { return *process_; }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  std::string base_;
  int port_ = 0;
};

}  // namespace netlace::peers
