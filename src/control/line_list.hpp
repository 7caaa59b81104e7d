// Internal header: a list of received or queued lines, numbered from 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace netlace {

/// A line list: lines 1 to Count() in the order added. Line 0 is the empty text and is
/// never stored, so an empty list costs no allocation (idle connections stay small).
///
/// The lines live in one block: a count, a capacity and the strings. A cleared list gives
/// its block to a store of this thread's cleared blocks, and a list that needs room takes
/// one from there, writing its lines into the strings' storage instead of into new
/// allocations. So the lists of a connection between messages (the queues of an answer
/// already sent) hold nothing, while the next message still allocates nothing. A block in
/// the store keeps room for at most kKeepLines lines and at most kKeepBytes of their
/// storage, and the store holds at most kStoreBytes in all.
class LineList {
 public:
  /// The most lines a cleared list's block keeps room for.
  static constexpr std::size_t kKeepLines = 16;
  /// The most storage of its lines a cleared list's block keeps, in characters.
  static constexpr std::size_t kKeepBytes = 1024;
  /// The most memory the blocks of cleared lists of one thread hold together, in bytes.
  static constexpr std::size_t kStoreBytes = 256 * 1024;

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
  LineList(const LineList& other);
  LineList& operator=(const LineList& other) {
    if (this != &other) {
      LineList copy(other);
      Swap(copy);
    }
    return *this;
  }
  LineList(LineList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  LineList& operator=(LineList&& other) noexcept {
    LineList moved(std::move(other));
    Swap(moved);
    return *this;
  }
  /// Frees the block (it does not go to the store: a table's lists end all at once).
  ~LineList() { Free(block_); }

  /// The number of lines (the list's upper bound).
  std::size_t Count() const noexcept { return block_ == nullptr ? 0 : block_->count; }
  /// True when the list holds no line.
  bool Empty() const noexcept { return Count() == 0; }
  /// Line n (1 to Count()); line 0 and lines beyond the end read as the empty text.
  const std::string& Line(std::size_t n) const {
    return n >= 1 && n <= Count() ? Strings(block_)[n - 1] : EmptyLine();
  }
  /// Moves line n (1 to Count()) out, leaving it empty: for a sender that hands a queued
  /// body piece on instead of copying it.
  std::string Take(std::size_t n) noexcept {
    block_->grown = 1;  // the string left behind has no storage of its own
    return std::move(Strings(block_)[n - 1]);
  }
  /// The last line, which a continuation line extends; only when the list is not empty.
  std::string& Last() {
    block_->grown = 1;  // the caller may write any length into it
    return Strings(block_)[block_->count - 1];
  }
  /// Adds a line behind the others.
  void Add(const std::string& line) {
    if (Holds(line)) {
      // Growing the storage would move the line away under the copy.
      Add(std::string(line));
      return;
    }
    std::string& next = Next();
    const std::size_t room = next.capacity();
    next.assign(line);
    block_->grown |= next.capacity() != room;
    ++block_->count;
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
      block_->grown = 1;
    }
    ++block_->count;
  }
  /// Adds a line that make writes into an empty string (the storage of a kept line where
  /// there is one). When make throws, the list is as it was.
  template <typename Make>
  void AddMade(Make&& make) {
    std::string& next = Next();
    next.clear();
    const std::size_t room = next.capacity();
    std::forward<Make>(make)(next);
    block_->grown |= next.capacity() != room;
    ++block_->count;
  }
  /// Empties the list; its block goes to the store, within the bounds above.
  void Clear() noexcept {
    if (block_ != nullptr) Shelve(std::exchange(block_, nullptr));
  }
  /// Empties the list for lines that follow at once (the next message's). While no string
  /// has grown since the block was last trimmed to the bounds above, the block stays as it
  /// is, so its strings take the new lines without a trip through the store; any other
  /// block goes to the store as with Clear().
  void Restart() noexcept {
    if (block_ == nullptr) return;
    if (block_->grown == 0 && block_->capacity <= kKeepLines) {
      block_->count = 0;
    } else {
      Clear();
    }
  }
  /// Empties the list and hands its block to to, which is to take the next lines, when to
  /// holds no block and this one may stay as Restart() lets a block stay; any other block
  /// goes to the store as with Clear().
  void RestartInto(LineList& to) noexcept {
    if (block_ == nullptr) return;
    if (to.block_ == nullptr && block_->grown == 0 && block_->capacity <= kKeepLines) {
      block_->count = 0;
      to.block_ = std::exchange(block_, nullptr);
    } else {
      Clear();
    }
  }
  /// The bytes of heap the list holds: its block and the storage of its strings.
  std::size_t Footprint() const noexcept;
  /// The lines, first to last.
  View Lines() const noexcept {
    if (block_ == nullptr) return View(nullptr, nullptr);
    const std::string* first = Strings(block_);
    return View(first, first + block_->count);
  }

 private:
  // The head of a block; capacity strings follow it.
  struct Block {
    std::uint32_t count;
    std::uint32_t capacity;
    // The bytes the block holds with its strings' storage, worked out when it is stored.
    std::uint32_t footprint;
    // Not 0 when a string's storage may have grown since the block was last trimmed.
    std::uint32_t grown;
  };
  static_assert(sizeof(Block) % alignof(std::string) == 0);

  static std::string* Strings(Block* block) noexcept {
    return std::launder(reinterpret_cast<std::string*>(block + 1));
  }
  static const std::string& EmptyLine() {
    static const std::string empty;
    return empty;
  }
  // A block of empty strings; throws std::bad_alloc.
  static Block* Make(std::uint32_t capacity);
  static void Free(Block* block) noexcept;
  // Gives a cleared block to the store, or frees it when the store cannot take it.
  static void Shelve(Block* block) noexcept;
  // Takes the most recently stored block with room for at least capacity lines, or
  // nullptr when the store has none near the top.
  static Block* Unshelve(std::uint32_t capacity) noexcept;
  // The string behind the last line, for the next one; the storage grows when there is none.
  std::string& Next() {
    if (block_ == nullptr || block_->count == block_->capacity) Grow();
    return Strings(block_)[block_->count];
  }
  void Grow();
  bool Holds(const std::string& line) const noexcept {
    if (block_ == nullptr) return false;
    const std::less<const std::string*> before;
    const std::string* first = Strings(block_);
    return !before(&line, first) && before(&line, first + block_->capacity);
  }
  void Swap(LineList& other) noexcept { std::swap(block_, other.block_); }

  // The cleared blocks of the calling thread (defined with the functions above).
  class Store;

  // nullptr until the list needs room; after a Clear(), nullptr again.
  Block* block_ = nullptr;
};

}  // namespace netlace
