// Internal header: the received body of a message, stored once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/spare_buffers.hpp"

namespace netlace {

/// A received body: its exact bytes as they arrived (for chunked coding, the chunks' data
/// joined) and the elements cut from them. The line feed that ends a body line belongs to the
/// bytes but not to its element, so both views come from one copy of the data. The bytes
/// behind the last element are the open element, the one being assembled.
///
/// Elements lie end to end, so each is stored as its end alone: four bytes an element, and
/// only for the first kMaxStoredElements, the ones the 16-bit queries can reach; further
/// elements are counted. A body is at most kMaxSize bytes, so an end and the bit that tells a
/// line feed behind it fit 32 bits.
///
/// Bytes may also be written straight into the storage: Room() hands out the space behind
/// the stored bytes, and Adopt() makes what was written there part of the body. The storage
/// string is then longer than the body; only the first Size() bytes are the body's.
class MessageBody {
 public:
  /// The most elements stored (what the queries address); later ones are only counted.
  static constexpr std::size_t kMaxStoredElements = 32767;
  /// The most bytes a body may hold.
  static constexpr std::size_t kMaxSize = 0x7fffffff;

  /// The number of elements, stored or only counted.
  std::size_t Count() const noexcept { return count_; }
  /// Element n (1 to Count()); other numbers, and elements beyond kMaxStoredElements, give
  /// the empty text.
  std::string_view Element(std::size_t n) const noexcept {
    if (n < 1 || n > ends_.size()) return {};
    const std::uint32_t begin = n == 1 ? 0 : Next(ends_[n - 2]);
    const std::uint32_t end = ends_[n - 1] >> 1;
    return Bytes().substr(begin, end - begin);
  }
  /// The exact bytes of the body.
  std::string_view Bytes() const noexcept { return std::string_view(bytes_.data(), size_); }
  /// Appends received body bytes (not yet part of an element). The storage grows at most to
  /// ceiling bytes, the most the body can come to, unless the data needs more.
  void Append(std::string_view data, std::size_t ceiling) {
    const std::size_t size = size_ + data.size();
    if (size > bytes_.capacity()) Grow(size, ceiling);
    // What lies behind the body's bytes (room handed out, or reused storage) is written over
    // where it is long enough.
    if (data.size() <= bytes_.size() - size_) {
      std::memcpy(bytes_.data() + size_, data.data(), data.size());
    } else {
      bytes_.resize(size_);
      bytes_.append(data);
    }
    size_ = static_cast<std::uint32_t>(size);
  }
  /// Makes room for want bytes behind the stored ones (the storage grows at most to ceiling,
  /// as for Append) and returns where they go. What is written there belongs to the body
  /// once Adopt() says so; the room stays the body's until then, or until Append.
  char* Room(std::size_t want, std::size_t ceiling) {
    const std::size_t end = size_ + want;
    if (end > bytes_.capacity()) Grow(end, ceiling);
    // Only storage that was never written is filled (with zeros) here: neither room handed
    // out before nor the bytes that reused storage holds from its last use.
    if (end > bytes_.size()) bytes_.resize(end);
    return bytes_.data() + size_;
  }
  /// The first n bytes of the room that Room() handed out are received body bytes now (not
  /// yet part of an element); n is at most what Room() was asked for.
  void Adopt(std::size_t n) noexcept { size_ += static_cast<std::uint32_t>(n); }
  /// Where the bytes behind the stored ones go: the room that Room() handed out.
  const char* End() const noexcept { return bytes_.data() + size_; }
  /// How many bytes of the storage behind the stored ones were written before (room handed
  /// out, or what reused storage holds): room of that size costs no filling.
  std::size_t Behind() const noexcept { return bytes_.size() - size_; }
  /// The number of bytes stored.
  std::size_t Size() const noexcept { return size_; }
  /// The offset in Bytes() where the open element starts.
  std::size_t OpenBegin() const noexcept { return open_; }
  /// The bytes of the open element.
  std::string_view Open() const noexcept { return Bytes().substr(open_); }
  /// Makes the open element a stored one; returns its bytes (also when it is only counted).
  std::string_view CloseElement() { return Close(size_, false); }
  /// Makes the open element, but for the line feed appended last, a stored one: the line
  /// feed that ended the line belongs to the bytes only. Returns the element's bytes.
  std::string_view CloseLine() { return Close(size_ - 1, true); }
  /// The bytes the body holds in storage, for the figures of what a body costs.
  std::size_t Footprint() const noexcept {
    return bytes_.capacity() + ends_.capacity() * sizeof(std::uint32_t);
  }
  /// Empties the body and gives its storage back (a large one to the spare buffers, for
  /// the next body).
  void Clear() noexcept { Empty(std::string().capacity(), 0); }
  /// Empties the body as Clear() does, but keeps up to kKeptBytes of bytes' storage and the
  /// room of kKeptEnds elements for the next body: for a record that reads body after body,
  /// which then allocates nothing for small ones.
  void ClearKeepingSmall() noexcept { Empty(kKeptBytes, kKeptEnds); }
  /// What ClearKeepingSmall() keeps.
  static constexpr std::size_t kKeptBytes = 1024;
  static constexpr std::size_t kKeptEnds = 16;

 private:
  // Empties the body, keeping storage of bytes and ends no larger than these.
  void Empty(std::size_t keptBytes, std::size_t keptEnds) noexcept {
    // Most bodies are empty and hold no storage: nothing is given back then.
    if (bytes_.capacity() > keptBytes) {
      SpareBuffers::GiveBack(bytes_);
    } else {
      bytes_.clear();
    }
    if (ends_.capacity() > keptEnds) {
      std::vector<std::uint32_t>().swap(ends_);
    } else {
      ends_.clear();
    }
    count_ = 0;
    open_ = 0;
    size_ = 0;
  }
  // Where the element after the one stored as end begins: behind its line feed, if any.
  static std::uint32_t Next(std::uint32_t end) noexcept { return (end >> 1) + (end & 1); }
  // Stores the open element (the bytes from open_ to end) with the bit for its line feed; the
  // next element opens behind it.
  std::string_view Close(std::size_t end, bool lineFeed) {
    if (ends_.size() < kMaxStoredElements) {
      ends_.push_back(static_cast<std::uint32_t>(end << 1) | (lineFeed ? 1u : 0u));
    }
    ++count_;
    const std::size_t begin = open_;
    open_ = size_;
    return Bytes().substr(begin, end - begin);
  }
  // Makes room for size bytes: twice the room there was, but no more than ceiling.
  void Grow(std::size_t size, std::size_t ceiling);

  std::string bytes_;
  std::vector<std::uint32_t> ends_;
  std::size_t count_ = 0;
  std::uint32_t open_ = 0;
  // The body's bytes: the first size_ of bytes_, which may be longer (see Room).
  std::uint32_t size_ = 0;
};

}  // namespace netlace
