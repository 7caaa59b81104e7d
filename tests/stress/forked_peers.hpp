// Stress test support: peers that run in a child process of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace netlace::stress {

/// Runs a body in a child process, so that the peers' sockets count against the child's
/// descriptor limit and their threads and buffers against its memory, not the server's. The
/// body writes its report line by line with Say(); the parent reads the lines as they come.
class ForkedPeers {
 public:
  /// Forks; the child runs body and exits. Call it while this process runs no other thread.
  explicit ForkedPeers(const std::function<void(ForkedPeers&)>& body);
  /// Waits for the child (killing it first if it still runs).
  ~ForkedPeers();
  ForkedPeers(const ForkedPeers&) = delete;
  ForkedPeers& operator=(const ForkedPeers&) = delete;

  /// In the child: sends one line of the report to the parent.
  void Say(const std::string& line);
  /// In the parent: takes what the child has written so far without blocking; true once
  /// the child has finished its report.
  bool Done();
  /// In the parent: the report's lines received so far, each ending in a line feed.
  const std::string& Report() const noexcept { return report_; }
  /// In the parent: the value of the report line "key value", or the empty text.
  std::string Value(const std::string& key) const;
  /// In the parent: the number of the report line "key value", or -1.
  long long Number(const std::string& key) const;

 private:
  pid_t child_ = -1;
  int fd_ = -1;  // the parent's read end, or the child's write end
  bool done_ = false;
  std::string report_;
};

}  // namespace netlace::stress
