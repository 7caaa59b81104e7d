/*
 * Starts `netlace serve` as a child process and learns its URL from the first line it prints. The
 * constructor never throws for a line it can't use: it returns early and leaves the port at 0,
 * which Started() reports as false.
 */
#include "served_host.hpp"

#include <cstdlib>

#include "peer_helpers.hpp"

namespace netlace::peers {

ServedHost::ServedHost(const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv{ToolPath(), "serve", "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<PeerProcess>(argv, dir_ / "stderr.txt");
  const auto line = process_->ReadLine(std::chrono::seconds(10));
  // "Serving http://127.0.0.1:PORT/" (the address of --bind, [::1] say), or https:// for a
  // TLS listener.
  static const std::string kStart = "Serving ";
  if (!line || line->compare(0, kStart.size(), kStart) != 0) return;
  const std::size_t scheme = line->find("://");
  const std::size_t colon = line->rfind(':');
  if (scheme == std::string::npos || colon == std::string::npos || colon <= scheme) return;
  port_ = std::atoi(line->c_str() + colon + 1);
  base_ = line->substr(kStart.size(), colon - kStart.size()) + ":" + std::to_string(port_);
}

std::string ServedHost::ErrorText() const {
  return ReadFile(dir_ / "stderr.txt");
}

}  // namespace netlace::peers
