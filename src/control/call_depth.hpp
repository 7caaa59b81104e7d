// Internal header: counts the calls of one instance that are on the stack, so that an
// instance that the host destroys inside one of them lives until they have returned.
#pragma once

#include <functional>
#include <utility>

namespace netlace {

/// Counts the calls that run inside one another between the instance and the host: each
/// event handler the instance is running, and each of the host's calls of the instance that
/// waits (and so runs handlers). While any runs, code of the instance is on the stack below
/// it and goes on once it returns; the instance must not be freed before then.
class CallDepth {
 public:
  /// Counts one call for as long as it runs, also when it throws.
  class Scope {
   public:
    explicit Scope(CallDepth& depth) noexcept : depth_(depth) { ++depth_.depth_; }
    ~Scope() {
      if (--depth_.depth_ == 0 && depth_.whenIdle_) depth_.Idle();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallDepth& depth_;
  };

  /// True while at least one call runs.
  bool Busy() const noexcept { return depth_ > 0; }
  /// Runs action once, as soon as the last call that runs now has returned.
  void WhenIdle(std::function<void()> action) noexcept { whenIdle_ = std::move(action); }

 private:
  void Idle() noexcept {
    const std::function<void()> action = std::move(whenIdle_);
    whenIdle_ = nullptr;
    try {
      action();
    } catch (...) {
      // The action only hands work to the loop; should that fail for want of memory, the
      // instance stays where it is rather than being freed under its own feet.
    }
  }

  int depth_ = 0;
  std::function<void()> whenIdle_;
};

}  // namespace netlace
