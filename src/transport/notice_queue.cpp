// The ring of notices waiting in a MessageLoop.
#include "transport/notice_queue.hpp"

#include <utility>

namespace netlace {

void NoticeQueue::Push(Notice notice) {
  if (size_ == slots_.size()) Grow();
  slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(notice);
  ++size_;
}

Notice NoticeQueue::Pop() noexcept {
  // Moving out leaves the slot without a reference to the target.
  Notice notice = std::move(slots_[head_]);
  head_ = (head_ + 1) & (slots_.size() - 1);
  --size_;
  return notice;
}

bool NoticeQueue::TakeFirstOf(const NoticeTarget* target, Notice& notice) noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    if (slots_[(head_ + i) & mask].target.get() != target) continue;
    notice = std::move(slots_[(head_ + i) & mask]);
    // The older notices move up by one into the gap, so the rest keep their order.
    for (std::size_t j = i; j > 0; --j)
      slots_[(head_ + j) & mask] = std::move(slots_[(head_ + j - 1) & mask]);
    head_ = (head_ + 1) & mask;
    --size_;
    return true;
  }
  return false;
}

void NoticeQueue::Clear() noexcept {
  while (!Empty())
    Pop();
}

void NoticeQueue::Grow() {
  std::vector<Notice> larger(slots_.empty() ? 16 : slots_.size() * 2);
  for (std::size_t i = 0; i < size_; ++i)
    larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
  slots_.swap(larger);
  head_ = 0;
}

}  // namespace netlace
