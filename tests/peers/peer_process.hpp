// Real-peer test support: child processes (curl, python3, nginx, chromium, the netlace
// host) that are bounded in time and never outlive their test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace netlace::peers {

/// One child process in a process group of its own, so that a peer that starts helpers of
/// its own (chromium does) is ended with all of them. The destructor kills the group.
class PeerProcess {
 public:
  /// What a process run to its end left behind.
  struct Result {
    int exit_code = -1;      ///< the exit status, or 128 + the signal that ended it
    bool timed_out = false;  ///< the process was killed because it ran too long
    std::string out;         ///< everything it wrote to standard output
    std::string err;         ///< everything it wrote to standard error
  };

  /// Runs argv (argv[0] a path or a name on PATH) with standard input from stdin_text and
  /// returns once it has ended; after the timeout the group is killed.
  static Result Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                    const std::string& stdin_text = {});

  /// Starts argv in the background: standard input empty, standard output on a pipe that
  /// ReadLine() reads, standard error into stderr_file (nothing kept when it is empty).
  explicit PeerProcess(const std::vector<std::string>& argv, const std::string& stderr_file = {});
  /// Kills the process group and reaps the process.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  /// True when the process was started.
  bool Started() const noexcept { return pid_ > 0; }
  /// The process's id (for its figures under /proc), or -1 when it was not started.
  pid_t Pid() const noexcept { return pid_; }
  /// The next line of standard output without its line feed, or nothing when none came in
  /// time or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  /// Sends a signal to the process alone and waits for its end; the exit status (as in
  /// Result) or nothing when it did not end in time.
  std::optional<int> Stop(int signal, std::chrono::milliseconds timeout);
  /// Waits for the process to end on its own; its exit status or nothing.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  std::optional<int> exit_code_;
};

}  // namespace netlace::peers
