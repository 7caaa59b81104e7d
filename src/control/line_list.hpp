// Internal header: a list of received or queued lines, numbered from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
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
    using iterator = const std::string*;
    using const_iterator = const std::string*;

    View(const std::string* first, const std::string* last) noexcept : first_(first), last_(last) {}
    const std::string* begin() const noexcept { return first_; }
    const std::string* end() const noexcept { return last_; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(last_ - first_); }
    bool empty() const noexcept { return first_ == last_; }
    const std::string& operator[](std::size_t i) const noexcept { return first_[i]; }
    /// A copy of the lines.
    operator std::vector<std::string>() const { return {first_, last_}; }
    friend bool operator==(const View& a, const std::vector<std::string>& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

   private:
    const std::string* first_;
    const std::string* last_;
  };

  LineList() noexcept = default;
  /// Copies the lines only, not the storage a cleared list keeps.
  LineList(const LineList& other) {
    if (other.count_ == 0) return;
    lines_.reset(new std::string[other.count_]);
    capacity_ = other.count_;
    std::copy(other.lines_.get(), other.lines_.get() + other.count_, lines_.get());
    count_ = other.count_;
  }
  LineList& operator=(const LineList& other) {
    if (this != &other) {
      LineList copy(other);
      Swap(copy);
    }
    return *this;
  }
  LineList(LineList&& other) noexcept { Swap(other); }
  LineList& operator=(LineList&& other) noexcept {
    LineList moved(std::move(other));
    Swap(moved);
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
    if (Holds(line)) {
      // Growing the storage would move the line away under the copy.
      Add(std::string(line));
      return;
    }
    Next().assign(line);
    ++count_;
  }
  /// Adds a line behind the others; its storage is taken when no kept string can hold it.
  void Add(std::string&& line) {
    if (Holds(line)) {
      std::string moved(std::move(line));
      Add(std::move(moved));
      return;
    }
    std::string& next = Next();
    if (next.capacity() >= line.size()) {
      next.assign(line);
    } else {
      next = std::move(line);
    }
    ++count_;
  }
  /// Adds a line that make writes into an empty string (the storage of a kept line where
  /// there is one). When make throws, the list is as it was.
  template <typename Make>
  void AddMade(Make&& make) {
    std::string& next = Next();
    next.clear();
    std::forward<Make>(make)(next);
    ++count_;
  }
  /// Empties the list, keeping the storage of its lines within the bounds above.
  void Clear() noexcept {
    count_ = 0;
    if (capacity_ > kKeepLines) {
      lines_.reset();
      capacity_ = 0;
      return;
    }
    // A short line lives inside its string object; only storage beyond that counts.
    const std::size_t inlineCapacity = std::string().capacity();
    std::size_t kept = 0;
    for (std::uint32_t i = 0; i < capacity_; ++i) {
      std::string& line = lines_[i];
      if (line.capacity() <= inlineCapacity) continue;
      kept += line.capacity();
      if (kept > kKeepBytes) std::string().swap(line);
    }
  }
  /// The lines, first to last.
  View Lines() const noexcept { return View(lines_.get(), lines_.get() + count_); }

 private:
  static const std::string& EmptyLine() {
    static const std::string empty;
    return empty;
  }
  // The string behind the last line, for the next one; the storage grows when there is none.
  std::string& Next() {
    if (count_ == capacity_) Grow();
    return lines_[count_];
  }
  void Grow() {
    if (capacity_ > std::numeric_limits<std::uint32_t>::max() / 2) {
      throw std::length_error("LineList: too many lines");
    }
    const std::uint32_t capacity = capacity_ == 0 ? 1 : 2 * capacity_;
    std::unique_ptr<std::string[]> lines(new std::string[capacity]);
    for (std::uint32_t i = 0; i < capacity_; ++i)
      lines[i].swap(lines_[i]);
    lines_ = std::move(lines);
    capacity_ = capacity;
  }
  bool Holds(const std::string& line) const noexcept {
    const std::less<const std::string*> before;
    return !before(&line, lines_.get()) && before(&line, lines_.get() + capacity_);
  }
  void Swap(LineList& other) noexcept {
    lines_.swap(other.lines_);
    std::swap(count_, other.count_);
    std::swap(capacity_, other.capacity_);
  }

  // Strings 0 to count_ - 1 are the lines; the ones behind them, up to capacity_, are storage
  // kept for the next lines.
  std::unique_ptr<std::string[]> lines_;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace netlace
