// Internal header: how the parser reads the numbers and words of received head fields.
#pragma once

#include <cstdint>
#include <string_view>

namespace netlace::fieldvalues {

/// A number read from the start of a received text.
struct LeadingNumber {
  /// The whole number, rounded; meaningful only while Huge is false.
  std::int64_t Value = 0;
  /// The number has more digits than any length or code could use.
  bool Huge = false;
};

/// Reads the number at the start of text the lenient way: blanks (space, tab) skipped, an
/// optional sign, digits and an optional point with a fraction, rounded to the nearest whole
/// number with halves to even. Reading stops at the first character that cannot continue the
/// number; a text that does not begin with one gives 0. Exponents and hex forms are not read.
LeadingNumber ReadLeadingNumber(std::string_view text) noexcept;

/// A chunk size read from the size part of a chunk-size line.
struct ChunkSize {
  /// The size; meaningful only when Valid and Fits.
  std::int32_t Value = 0;
  /// The text began with a hex digit.
  bool Valid = false;
  /// The value fits a 32-bit signed integer.
  bool Fits = false;
};

/// Reads the hex digits at the start of text (leading zeros allowed, up to the first other
/// character) as a chunk size.
ChunkSize ReadChunkSize(std::string_view text) noexcept;

/// True when the last coding of a Transfer-Encoding value (a comma-separated list, blanks
/// around each coding, empty elements ignored) is "chunked" in any case.
bool LastCodingIsChunked(std::string_view value) noexcept;

/// True when token (such as "close") is an element of a comma-separated list (blanks around
/// each element), in any case.
bool ListHasToken(std::string_view value, std::string_view token) noexcept;

/// c with an ASCII capital letter folded to lower case.
constexpr char LowerCase(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

/// True when a and b are equal with ASCII letters folded to lower case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

/// True when a protocol version such as "HTTP/1.1" is older than 1.1, or its number (the
/// text after the first "/") does not read as a number at all.
bool OlderThanHttp11(std::string_view version) noexcept;

}  // namespace netlace::fieldvalues
