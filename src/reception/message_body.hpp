// Internal header: the received body of a message, stored once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netlace {

/// A received body: its exact bytes as they arrived (for chunked coding, the chunks' data
/// joined) and the elements cut from them, each a range of those bytes. The line feed that
/// ends a body line belongs to the bytes but not to its element, so both views come from
/// one copy of the data. The bytes behind the last element are the open element, the one
/// being assembled.
class MessageBody {
 public:
  /// The number of stored elements.
  std::size_t Count() const noexcept { return elements_.size(); }
  /// Element n (1 to Count()); other numbers give the empty text.
  std::string_view Element(std::size_t n) const noexcept {
    if (n < 1 || n > elements_.size()) return {};
    const Range& r = elements_[n - 1];
    return std::string_view(bytes_).substr(r.begin, r.end - r.begin);
  }
  /// The exact bytes of the body.
  const std::string& Bytes() const noexcept { return bytes_; }
  /// Appends received body bytes (not yet part of an element).
  void Append(std::string_view data) { bytes_.append(data); }
  /// Appends one received body byte.
  void Append(char c) { bytes_.push_back(c); }
  /// The number of bytes stored.
  std::size_t Size() const noexcept { return bytes_.size(); }
  /// Makes the bytes from begin to end (offsets into Bytes()) the next element; the open
  /// element then starts at end.
  void AddElement(std::size_t begin, std::size_t end) {
    elements_.push_back(Range{begin, end});
    open_ = end;
  }
  /// The offset in Bytes() where the open element starts.
  std::size_t OpenBegin() const noexcept { return open_; }
  /// The bytes of the open element.
  std::string_view Open() const noexcept { return std::string_view(bytes_).substr(open_); }
  /// Makes the open element a stored one.
  void CloseElement() { AddElement(open_, bytes_.size()); }
  /// Makes the open element a stored one and appends the line feed that ended it, which
  /// belongs to the bytes only.
  void CloseLine() {
    AddElement(open_, bytes_.size());
    bytes_.push_back('\n');
    open_ = bytes_.size();
  }
  /// Empties the body and gives its storage back.
  void Clear() noexcept {
    // Most bodies are empty and hold no storage: nothing is given back then.
    if (bytes_.capacity() > std::string().capacity()) {
      std::string().swap(bytes_);
    } else {
      bytes_.clear();
    }
    if (elements_.capacity() != 0) std::vector<Range>().swap(elements_);
    open_ = 0;
  }

 private:
  // Offsets are full-width: a body that lasts until the close has no length limit, and a
  // range that wrapped at 4 GiB would show other bytes than the ones received.
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  std::string bytes_;
  std::vector<Range> elements_;
  std::size_t open_ = 0;
};

}  // namespace netlace
