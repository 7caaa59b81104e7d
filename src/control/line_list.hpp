// Internal header: a list of received or queued lines, numbered from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace netlace {

/// A line list: lines 1 to Count() in the order added. Line 0 is the empty text and is
/// never stored, so an empty list costs no allocation (idle connections stay small).
///
/// A cleared list keeps the strings of its lines, so that the lines of the next message are
/// written into their storage instead of into new allocations. It keeps room for at most
/// kKeepLines of them and at most kKeepBytes of their storage, so that an idle connection
/// stays small.
class LineList {
 public:
  /// The most lines a cleared list keeps room for.
  static constexpr std::size_t kKeepLines = 16;
  /// The most storage of its lines a cleared list keeps, in characters.
  static constexpr std::size_t kKeepBytes = 1024;

  /// The lines of a list, first to last, as a range of strings.
  class View {
   public:
    using value_type = std::string;
    using iterator = std::vector<std::string>::const_iterator;
    using const_iterator = std::vector<std::string>::const_iterator;

    View(const_iterator first, const_iterator last) : first_(first), last_(last) {}
    const_iterator begin() const noexcept { return first_; }
    const_iterator end() const noexcept { return last_; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(last_ - first_); }
    bool empty() const noexcept { return first_ == last_; }
    const std::string& operator[](std::size_t i) const { return first_[static_cast<long>(i)]; }
    /// A copy of the lines.
    operator std::vector<std::string>() const { return {first_, last_}; }
    friend bool operator==(const View& a, const std::vector<std::string>& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

   private:
    const_iterator first_;
    const_iterator last_;
  };

  LineList() = default;
  /// Copies the lines only, not the storage a cleared list keeps.
  LineList(const LineList& other) : lines_(other.Lines().begin(), other.Lines().end()) {
    count_ = lines_.size();
  }
  LineList& operator=(const LineList& other) {
    if (this != &other) *this = LineList(other);
    return *this;
  }
  LineList(LineList&& other) noexcept
      : lines_(std::move(other.lines_)), count_(std::exchange(other.count_, 0)) {}
  LineList& operator=(LineList&& other) noexcept {
    lines_ = std::move(other.lines_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }
  ~LineList() = default;

  /// The number of lines (the list's upper bound).
  std::size_t Count() const noexcept { return count_; }
  /// True when the list holds no line.
  bool Empty() const noexcept { return count_ == 0; }
  /// Line n (1 to Count()); line 0 and lines beyond the end read as the empty text.
  const std::string& Line(std::size_t n) const {
    return n >= 1 && n <= count_ ? lines_[n - 1] : EmptyLine();
  }
  /// The last line, which a continuation line extends; only when the list is not empty.
  std::string& Last() { return lines_[count_ - 1]; }
  /// Adds a line behind the others.
  void Add(const std::string& line) {
    AddMade([&line](std::string& text) { text.append(line); });
  }
  /// Adds a line behind the others, taking its storage when no kept string can hold it.
  void Add(std::string&& line) {
    if (count_ < lines_.size() && lines_[count_].capacity() >= line.size()) {
      lines_[count_].assign(line);
    } else if (count_ < lines_.size()) {
      lines_[count_] = std::move(line);
    } else {
      lines_.push_back(std::move(line));
    }
    ++count_;
  }
  /// Adds a line behind the others that make writes into an empty string (the storage of a
  /// kept line when there is one). When make throws, the list is as it was.
  template <typename Make>
  void AddMade(Make&& make) {
    if (count_ == lines_.size()) lines_.emplace_back();
    std::string& text = lines_[count_];
    text.clear();
    make(text);
    ++count_;
  }
  /// Empties the list, keeping the storage of its lines within the bounds above.
  void Clear() noexcept {
    count_ = 0;
    if (lines_.capacity() > kKeepLines) {
      std::vector<std::string>().swap(lines_);
      return;
    }
    // A short line lives inside its string object; only storage beyond that counts.
    const std::size_t inline_capacity = std::string().capacity();
    std::size_t kept = 0;
    for (std::string& line : lines_) {
      if (line.capacity() <= inline_capacity) continue;
      kept += line.capacity();
      if (kept > kKeepBytes) std::string().swap(line);
    }
  }
  /// The lines, first to last.
  View Lines() const noexcept { return View(lines_.begin(), lines_.begin() + Visible()); }

 private:
  long Visible() const noexcept { return static_cast<long>(count_); }
  static const std::string& EmptyLine() {
    static const std::string empty;
    return empty;
  }
  // Lines 1 to count_ are the list's; the strings behind them are storage kept for reuse.
  std::vector<std::string> lines_;
  std::size_t count_ = 0;
};

}  // namespace netlace
