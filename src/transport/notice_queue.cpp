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
