// Internal header: a first-in first-out queue of notices that reuses its storage.
#pragma once

#include <cstddef>
#include <vector>

#include "transport/notice.hpp"

namespace netlace {

/// The notices waiting in a MessageLoop, oldest first. A ring over one array that only
/// grows, so that a busy loop queues and delivers without touching the heap.
class NoticeQueue {
 public:
  /// Whether no notice waits.
  bool Empty() const noexcept { return size_ == 0; }
  /// How many notices wait.
  std::size_t Size() const noexcept { return size_; }
  /// Appends a notice.
  void Push(Notice notice);
  /// Removes the oldest notice and returns it; the queue must not be empty.
  Notice Pop() noexcept;
  /// Removes the oldest notice of target into notice, keeping the others in their order;
  /// false when none of target's waits.
  bool TakeFirstOf(const NoticeTarget* target, Notice& notice) noexcept;
  /// Removes every notice.
  void Clear() noexcept;

 private:
  void Grow();

  std::vector<Notice> slots_;  // a power of two in size once used
  std::size_t head_ = 0;       // the oldest notice
  std::size_t size_ = 0;
};

}  // namespace netlace
