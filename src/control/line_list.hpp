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
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  /// Empties the list and gives its storage back.
  void Clear() noexcept { std::vector<std::string>().swap(lines_); }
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
