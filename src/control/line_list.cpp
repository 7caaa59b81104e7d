// Line lists: their blocks, and the store of this thread's cleared blocks.
#include "control/line_list.hpp"

#include <cstdlib>

namespace netlace {
namespace {

// A short line lives inside its string object; only storage beyond that is counted.
const std::size_t kInlineCapacity = std::string().capacity();

std::size_t HeapBytes(const std::string& line) noexcept {
  return line.capacity() > kInlineCapacity ? line.capacity() + 1 : 0;
}

// Set once this thread's store is gone (at thread exit); lists cleared after that free
// their blocks. A flag without a destructor stays readable until the thread ends.
thread_local bool storeGone = false;

}  // namespace

// The blocks cleared on this thread, the most recent last. One store per thread, because
// the lists of one instance are used on its one thread, and a store shared by threads would
// need a lock on every message.
class LineList::Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    for (Block* block : blocks_)
      Free(block);
    storeGone = true;
  }

  /// This thread's store, or nullptr once the thread is ending.
  static Store* Mine() noexcept {
    if (storeGone) return nullptr;
    static thread_local Store store;
    return &store;
  }

  /// Takes block in, making room by freeing the oldest blocks; frees block itself when it
  /// cannot be kept.
  void Put(Block* block) noexcept {
    const std::size_t bytes = block->footprint;
    if (bytes > kStoreBytes) {
      Free(block);
      return;
    }
    if (bytes_ + bytes > kStoreBytes) {
      // Down to three quarters, so that a full store does not shift its blocks on every
      // clear.
      std::size_t dropped = 0;
      while (dropped < blocks_.size() && bytes_ + bytes > kStoreBytes / 4 * 3) {
        bytes_ -= blocks_[dropped]->footprint;
        Free(blocks_[dropped]);
        ++dropped;
      }
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    try {
      blocks_.push_back(block);
    } catch (...) {
      Free(block);
      return;
    }
    bytes_ += bytes;
  }

  /// The most recent of the last few blocks with room for capacity lines, or nullptr.
  Block* Take(std::uint32_t capacity) noexcept {
    // Looking further down would make every clear and growth slow in a full store; a block
    // further down is taken by a later request or, in the end, freed.
    constexpr std::size_t kLook = 8;
    const std::size_t size = blocks_.size();
    for (std::size_t i = size; i > 0 && i + kLook > size; --i) {
      Block* block = blocks_[i - 1];
      if (block->capacity < capacity) continue;
      blocks_[i - 1] = blocks_.back();
      blocks_.pop_back();
      bytes_ -= block->footprint;
      return block;
    }
    return nullptr;
  }

 private:
  std::vector<Block*> blocks_;
  std::size_t bytes_ = 0;
};

LineList::LineList(const LineList& other) {
  const std::size_t count = other.Count();
  if (count == 0) return;
  Block* block = Make(static_cast<std::uint32_t>(count));
  try {
    std::copy(Strings(other.block_), Strings(other.block_) + count, Strings(block));
  } catch (...) {
    Free(block);
    throw;
  }
  block->count = static_cast<std::uint32_t>(count);
  block->grown = 1;  // the copies' storage was not trimmed
  block_ = block;
}

std::size_t LineList::Footprint() const noexcept {
  if (block_ == nullptr) return 0;
  std::size_t bytes = sizeof(Block) + block_->capacity * sizeof(std::string);
  const std::string* strings = Strings(block_);
  for (std::uint32_t i = 0; i < block_->capacity; ++i)
    bytes += HeapBytes(strings[i]);
  return bytes;
}

LineList::Block* LineList::Make(std::uint32_t capacity) {
  void* memory = ::operator new(sizeof(Block) + capacity * sizeof(std::string));
  Block* block = new (memory) Block{0, capacity, 0, 0};
  std::string* strings = Strings(block);
  for (std::uint32_t i = 0; i < capacity; ++i)
    new (strings + i) std::string();
  return block;
}

void LineList::Free(Block* block) noexcept {
  if (block == nullptr) return;
  std::string* strings = Strings(block);
  for (std::uint32_t i = block->capacity; i > 0; --i)
    strings[i - 1].~basic_string();
  block->~Block();
  ::operator delete(block);
}

void LineList::Shelve(Block* block) noexcept {
  block->count = 0;
  Store* store = block->capacity <= kKeepLines ? Store::Mine() : nullptr;
  if (store == nullptr) {
    Free(block);
    return;
  }
  std::string* strings = Strings(block);
  std::size_t kept = 0;
  for (std::uint32_t i = 0; i < block->capacity; ++i) {
    kept += HeapBytes(strings[i]);
    if (kept > kKeepBytes) {
      kept -= HeapBytes(strings[i]);
      std::string().swap(strings[i]);
    }
  }
  // What the store counts for it, worked out here once rather than on every put and take.
  block->footprint =
      static_cast<std::uint32_t>(sizeof(Block) + block->capacity * sizeof(std::string) + kept);
  block->grown = 0;
  store->Put(block);
}

LineList::Block* LineList::Unshelve(std::uint32_t capacity) noexcept {
  Store* store = Store::Mine();
  return store == nullptr ? nullptr : store->Take(capacity);
}

void LineList::Grow() {
  if (block_ == nullptr) {
    Block* block = Unshelve(1);
    block_ = block != nullptr ? block : Make(1);
    return;
  }
  if (block_->capacity > std::numeric_limits<std::uint32_t>::max() / 2) {
    throw std::length_error("LineList: too many lines");
  }
  const std::uint32_t capacity = 2 * block_->capacity;
  Block* grown = Unshelve(capacity);
  if (grown == nullptr) grown = Make(capacity);
  const std::uint32_t count = block_->count;
  std::string* from = Strings(block_);
  std::string* to = Strings(grown);
  std::size_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    to[i].swap(from[i]);
    used += HeapBytes(to[i]);
  }
  // The lines in use and the kept storage behind them stay within kKeepBytes together, as
  // for a list that grew by itself.
  std::size_t spare = used < kKeepBytes ? kKeepBytes - used : 0;
  for (std::uint32_t i = count; i < grown->capacity; ++i) {
    const std::size_t bytes = HeapBytes(to[i]);
    if (bytes <= spare) {
      spare -= bytes;
    } else {
      std::string().swap(to[i]);
    }
  }
  grown->count = count;
  grown->grown = 1;  // the lines moved in keep all their storage
  Shelve(std::exchange(block_, grown));
}

}  // namespace netlace
