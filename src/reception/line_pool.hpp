// Internal header: storage of stored head lines, handed from one message to the next.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace netlace {

/// Keeps the heap storage of head lines that a new message has dropped, so that the lines
/// of the next message are built in it instead of in fresh allocations. The pool is the
/// parser's, shared by every connection, and bounded in lines and in each line's size: an
/// idle connection holds nothing of it.
class LinePool {
 public:
  /// The most lines the pool keeps.
  static constexpr std::size_t kMaxLines = 64;
  /// A line whose storage is larger than this is not kept.
  static constexpr std::size_t kMaxCapacity = 1024;

  LinePool() { spare_.reserve(kMaxLines); }

  /// An empty text, with the storage of a kept line when there is one.
  std::string Take() noexcept {
    std::string line;
    if (!spare_.empty()) {
      line.swap(spare_.back());
      spare_.pop_back();
    }
    return line;
  }

  /// Keeps the storage of line when it is on the heap and there is room; drops it otherwise.
  void Give(std::string&& line) noexcept {
    // A short text lives inside the string object itself: there is nothing to keep.
    if (line.capacity() <= kInlineCapacity || line.capacity() > kMaxCapacity) return;
    if (spare_.size() >= kMaxLines) return;
    line.clear();
    spare_.push_back(std::move(line));
  }

 private:
  static inline const std::size_t kInlineCapacity = std::string().capacity();
  std::vector<std::string> spare_;
};

}  // namespace netlace
