// Internal header: case and blanks of protocol text, by ASCII codes alone.
//
// Names, tokens and versions in HTTP are ASCII, and a byte outside it is only ever itself:
// these functions never consult the C locale (as <cctype> does), so a host that sets one
// gets the same answers as one that does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace netlace::genlib {

/// c with an ASCII capital letter (A to Z) folded to lower case; every other byte unchanged.
constexpr char LowerCase(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

/// Eight bytes folded as LowerCase folds each: A to Z (0x41 to 0x5a) gain 0x20, every other
/// byte stays. In every byte, adding 0x3f to its low seven bits sets the top bit from 0x41 on
/// and adding 0x25 from 0x5b on, without a carry into the next byte; a byte whose own top bit
/// is set is no letter.
constexpr std::uint64_t LowerCase8(std::uint64_t bytes) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kTops = 0x8080808080808080u;
  const std::uint64_t low = bytes & ~kTops;
  const std::uint64_t capitals = (low + 0x3f * kOnes) & ~(low + 0x25 * kOnes) & ~bytes & kTops;
  return bytes | (capitals >> 2);
}

/// Folds every ASCII capital letter of text to lower case, in place.
void LowerCaseInPlace(std::string& text) noexcept;

/// True when a and b have the same length and the same bytes once ASCII letters are folded
/// to lower case. Inline: most calls compare a field name with one of another length.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  // Eight bytes at a time, each folded as LowerCase folds one: the names compared (header
  // names, methods, tokens) are mostly longer than that.
  for (; a.size() - i >= 8; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (LowerCase8(x) != LowerCase8(y)) return false;
  }
  for (; i < a.size(); ++i) {
    if (LowerCase(a[i]) != LowerCase(b[i])) return false;
  }
  return true;
}

/// True when text begins with prefix, ASCII letters compared without regard to case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept;

/// The text without the spaces (code 32 only) at its start.
constexpr std::string_view TrimLeadingSpaces(std::string_view text) noexcept {
  std::size_t first = 0;
  while (first < text.size() && text[first] == ' ')
    ++first;
  return text.substr(first);
}

/// The text without the spaces (code 32 only) at either end; tabs and other bytes stay.
constexpr std::string_view TrimSpaces(std::string_view text) noexcept {
  text = TrimLeadingSpaces(text);
  std::size_t size = text.size();
  while (size > 0 && text[size - 1] == ' ')
    --size;
  return text.substr(0, size);
}

/// The text without the blanks (space, code 32, and tab, code 9) at either end: the
/// optional white space around the elements of a header's list.
constexpr std::string_view TrimBlanks(std::string_view text) noexcept {
  std::size_t first = 0;
  while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
    ++first;
  std::size_t size = text.size();
  while (size > first && (text[size - 1] == ' ' || text[size - 1] == '\t'))
    --size;
  return text.substr(first, size - first);
}

}  // namespace netlace::genlib
