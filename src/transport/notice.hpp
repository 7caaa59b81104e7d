// Internal header: one notice waiting in a MessageLoop, and what a notice is delivered to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/target_ref.hpp"

namespace netlace {

struct Notice;

/// Something that notices are delivered to: a socket. The loop holds a TargetRef to it while
/// a notice is queued, so a target never disappears under its own notice; the target itself
/// decides whether its owner still wants the notice.
class NoticeTarget {
 public:
  NoticeTarget() = default;
  virtual ~NoticeTarget() = default;
  NoticeTarget(const NoticeTarget&) = delete;
  NoticeTarget& operator=(const NoticeTarget&) = delete;
  /// Delivers one notice of this target to its owner (on the loop's thread, outside Asio).
  virtual void Deliver(Notice& notice) = 0;
  /// Hands what the target was given during the turn that just ended to the kernel; called
  /// by the next pass of a pump (between notices) once for each MessageLoop::Impl::FlushSoon.
  virtual void Flush() = 0;

  /// Counts one more TargetRef (loop thread only).
  void AddRef() noexcept { ++refs_; }
  /// Counts one TargetRef less and deletes the target with the last.
  void Release() noexcept {
    if (--refs_ == 0) delete this;
  }

  /// How many of the target's notices wait in the loop's ordinary queue; kept by the loop,
  /// so that a deep wait looks for its own target's notices only when there are some.
  std::uint32_t queued = 0;

 private:
  std::uint32_t refs_ = 0;
};

/// The kinds of notice; a posted task has no target.
enum class NoticeKind : std::uint8_t {
  kTask,
  kConnectionRequest,
  kConnect,
  kDataArrival,
  kSendProgress,
  kClose,
  kError,
  kSecured,  ///< a TLS handshake completed (for the trace)
};

/// What only a few notices carry: an Error notice's description, a posted task.
struct NoticeExtra {
  std::string text;
  std::function<void()> task;
};

/// One queued notice: a socket's (target set) or a posted task of the host's (extra->task
/// set). Small, because every notice is moved into the queue and out again.
struct Notice {
  TargetRef<NoticeTarget> target;
  NoticeKind kind = NoticeKind::kTask;
  std::int32_t first = 0;   ///< request id, bytes sent or error number
  std::int32_t second = 0;  ///< bytes remaining
  std::unique_ptr<NoticeExtra> extra;
};

}  // namespace netlace
