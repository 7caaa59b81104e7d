// Internal header: the descriptor that a host's own poll loop watches for a MessageLoop.
#pragma once

#include <asio.hpp>
#include <atomic>

namespace netlace {

/// An epoll set of the loop's own that is readable whenever the loop has work. It holds two
/// descriptors: the epoll set of Asio's reactor, which every socket of the loop is registered
/// with and which Asio's timer descriptor makes readable when a timer is due; and an eventfd
/// that the loop signals for work that no descriptor shows (notices already queued, a task
/// posted from another thread, which Asio hands on without waking a reactor that nobody
/// waits in). Asio keeps its reactor's descriptor to itself, so the bridge reads it from the
/// reactor's member; the build fails if Asio's layout ever changes.
class PollBridge {
 public:
  /// Makes the epoll set for the reactor of context; raises AutomationError 30020 when the
  /// system refuses a descriptor.
  explicit PollBridge(asio::io_context& context);
  ~PollBridge();
  PollBridge(const PollBridge&) = delete;
  PollBridge& operator=(const PollBridge&) = delete;

  /// The descriptor that the host polls for reading.
  int Descriptor() const noexcept { return epoll_; }
  /// Makes the descriptor readable until the next Clear(); any thread, once per Clear().
  void Signal() noexcept;
  /// Takes back a Signal() (loop thread); the reactor's readiness goes when Asio reads it.
  void Clear() noexcept;

 private:
  int epoll_ = -1;
  int wake_ = -1;  // the eventfd
  std::atomic<bool> signaled_{false};
};

}  // namespace netlace
