#include "served_host.hpp"

#include <cstdlib>

#include "peer_helpers.hpp"

namespace netlace::peers {

ServedHost::ServedHost(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{ToolPath(), "serve", "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<PeerProcess>(argv, dir_ / "stderr.txt");
  const auto line = process_->ReadLine(std::chrono::seconds(10));
  static const std::string kPrefix = "Serving http://127.0.0.1:";
  if (!line || line->compare(0, kPrefix.size(), kPrefix) != 0) return;
  port_ = std::atoi(line->c_str() + kPrefix.size());
  base_ = "http://127.0.0.1:" + std::to_string(port_);
}

std::string ServedHost::ErrorText() const {
  return ReadFile(dir_ / "stderr.txt");
}

}  // namespace netlace::peers
