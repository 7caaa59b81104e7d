// Internal header: a list of received or queued lines, numbered from 1.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace netlace {

/// A line list: lines 1 to Count() in the order added. Line 0 is the empty text and is
/// never stored, so an empty list costs no allocation (idle connections stay small).
class LineList {
 public:
  /// A cleared list keeps room for this many lines, so that a message of a usual size stores
  /// its lines without growing the list again; a longer list gives its room back.
  static constexpr std::size_t kKeepLines = 16;

  /// The number of lines (the list's upper bound).
  std::size_t Count() const noexcept { return lines_.size(); }
  /// True when the list holds no line.
  bool Empty() const noexcept { return lines_.empty(); }
  /// Line n (1 to Count()); line 0 and lines beyond the end read as the empty text.
  const std::string& Line(std::size_t n) const {
    return n >= 1 && n <= lines_.size() ? lines_[n - 1] : EmptyLine();
  }
  /// The last line, which a continuation line extends; only when the list is not empty.
  std::string& Last() { return lines_.back(); }
  /// Adds a line behind the others.
  void Add(const std::string& line) { lines_.push_back(line); }
  /// Adds a line behind the others, taking its storage.
  void Add(std::string&& line) { lines_.push_back(std::move(line)); }
  /// Empties the list; its room for lines is kept up to kKeepLines.
  void Clear() noexcept {
    if (lines_.capacity() > kKeepLines) {
      std::vector<std::string>().swap(lines_);
    } else {
      lines_.clear();
    }
  }
  /// Empties the list as Clear() does, handing each line to recycle (as an rvalue, the last
  /// line first) so that its storage can hold a later line. recycle must not throw.
  template <typename Recycle>
  void Clear(Recycle&& recycle) noexcept {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
      recycle(std::move(*line));
    Clear();
  }
  /// The lines, first to last.
  const std::vector<std::string>& Lines() const noexcept { return lines_; }

 private:
  static const std::string& EmptyLine() {
    static const std::string empty;
    return empty;
  }
  std::vector<std::string> lines_;
};

}  // namespace netlace
