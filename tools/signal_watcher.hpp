// The command-line host's handling of Ctrl-C and SIGTERM.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace netlace::tools {

/// Waits on a thread of its own for SIGINT or SIGTERM and then calls a function once (on
/// that thread). Signal handlers could do almost nothing safely; a thread blocked in
/// sigwait() may hand the stop to the message loop through its thread-safe Post().
class SignalWatcher {
 public:
  /// Blocks SIGINT and SIGTERM in the calling thread (and every thread made after it).
  /// Call this before any other thread exists, so that no thread receives them.
  static void BlockStopSignals();

  /// Starts watching; on_stop runs on the watcher's thread when a stop signal arrives.
  explicit SignalWatcher(std::function<void()> on_stop);
  /// Stops watching (without calling on_stop when no signal came) and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::function<void()> on_stop_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace netlace::tools
