// The command-line host's bound on the time of one transfer (`get --max-time`).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace netlace {
class MessageLoop;
}

namespace netlace::tools {

/// Thrown out of the loop's pump (and so out of the wait the host is in) when a Deadline
/// passes.
struct DeadlinePassed {};

/// A bound on the time that the host may spend waiting in a loop. A thread of its own
/// sleeps until the bound and then posts a task that throws DeadlinePassed; the loop
/// rethrows it from the outermost pump, which is the wait (Connect, SendMessage) that the
/// host called, so that the wait ends whatever the peer does. Destroying the object (on the
/// loop's thread) disarms a task that was posted but has not run yet.
class Deadline {
 public:
  /// Starts the bound, seconds from now on loop; nothing when seconds is empty.
  Deadline(MessageLoop& loop, std::optional<double> seconds);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace netlace::tools
