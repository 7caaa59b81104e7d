// Test support: a host whose own loop is a plain poll(), with timers of its own, driving a
// MessageLoop through its descriptor and running one iteration inside the loop's waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "netlace/message_loop.hpp"

namespace netlace::testing {

/// A poll() loop as a game or a small daemon writes one: each iteration asks the loop for its
/// timeout, polls its descriptor with that (or less, for a timer of the host's that is due
/// sooner), fires the host's timers that are due and calls DoEvents() when the descriptor is
/// readable or the loop's time is up. It is also the loop's wait hook, so the host's timers
/// keep running inside SendMessage and the other waits.
class PollHost {
 public:
  using Clock = MessageLoop::Clock;

  /// Drives loop and becomes its wait hook.
  explicit PollHost(MessageLoop& loop);
  /// Takes the wait hook back.
  ~PollHost();
  PollHost(const PollHost&) = delete;
  PollHost& operator=(const PollHost&) = delete;

  /// Calls tick every period from the host's loop, on a fixed schedule (a late tick does not
  /// move the next one). A tick never runs inside itself: while it runs (and waits), it is
  /// left out, as GLib leaves out a source that is being dispatched.
  void Every(std::chrono::milliseconds period, std::function<void()> tick);
  /// Calls task once from the host's loop, after delay.
  void After(std::chrono::milliseconds delay, std::function<void()> task);
  /// Runs iterations until Quit().
  void Run();
  /// Makes Run() return after the iteration in hand; from any thread.
  void Quit();
  /// One iteration of the host's loop (blocking).
  void Iterate();
  /// How many times poll() was called.
  long Polls() const noexcept { return polls_; }

 private:
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point next;
    std::function<void()> tick;
    bool running = false;
    bool once = false;
  };

  MessageLoop& loop_;
  std::vector<Timer> timers_;
  std::atomic<bool> quit_{false};
  long polls_ = 0;
};

}  // namespace netlace::testing
