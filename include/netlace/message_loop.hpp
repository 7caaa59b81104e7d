// Public header: the host's message loop, which delivers every socket notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace netlace {

/// The host's message loop: one per thread. Sockets queue their notices here and the loop
/// delivers them one at a time, outside the network layer's own handlers, so a handler may
/// pump the loop again (the component's waits nest by design).
class MessageLoop {
 public:
  /// The clock of every deadline: monotonic, so a change of the wall clock moves no wait.
  using Clock = std::chrono::steady_clock;

  /// Makes a loop for the calling thread.
  MessageLoop();
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  /// Delivers notices and runs posted tasks, blocking in between, until Quit() is called.
  void Run();
  /// Makes the outermost Run() return once the notice in hand has been handled.
  void Quit();
  /// Delivers every notice that is pending now and returns without blocking.
  void DoEvents();
  /// Delivers notices as they come until done() holds or the deadline passes, blocking in
  /// between; returns done(). The condition is tested before and after every notice.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline);
  /// WaitUntil with a deadline that far from now.
  bool WaitFor(const std::function<bool()>& done, Clock::duration timeout);
  /// Queues a task of the host's to run on the loop's thread; may be called from any thread.
  void Post(std::function<void()> task);

  /// How many notice handlers are running inside one another right now (0 outside them).
  int Depth() const noexcept;
  /// The deepest nesting of notice handlers seen since creation or the last reset.
  int DeepestDepth() const noexcept;
  /// Starts a new measurement of DeepestDepth().
  void ResetDeepestDepth() noexcept;

  class Impl;
  /// The loop's internals, for the component's own socket layer.
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netlace
