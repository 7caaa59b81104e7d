// Numbers and words of received head fields, read without allocation.
#include "reception/field_values.hpp"

#include <limits>

#include "genlib/ascii.hpp"

namespace netlace::fieldvalues {

namespace {

// More digits than this cannot be a length or a code; the reading only has to know that the
// value is out of every range, so it stops accumulating there.
constexpr std::int64_t kHugeLimit = 100'000'000'000'000'000;

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

LeadingNumber ReadLeadingNumber(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  LeadingNumber result;
  std::int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    if (value >= kHugeLimit) {
      result.Huge = true;
    } else {
      value = value * 10 + (text[i] - '0');
    }
  }
  // Rounding needs only the first digit of the fraction and whether any later one is not 0.
  int firstFraction = 0;
  bool restNonZero = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i < text.size() && IsDigit(text[i])) firstFraction = text[i++] - '0';
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (text[i] != '0') restNonZero = true;
    }
  }
  if (firstFraction > 5 || (firstFraction == 5 && (restNonZero || value % 2 == 1))) ++value;
  result.Value = negative ? -value : value;
  return result;
}

ChunkSize ReadChunkSize(std::string_view text) noexcept {
  ChunkSize size;
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) break;
    size.Valid = true;
    value = value * 16 + digit;
    if (value > std::numeric_limits<std::int32_t>::max()) return size;
  }
  size.Fits = size.Valid;
  size.Value = static_cast<std::int32_t>(value);
  return size;
}

bool LastCodingIsChunked(std::string_view value) noexcept {
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view coding = genlib::TrimBlanks(value.substr(start, comma - start));
    if (!coding.empty()) last = coding;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return EqualsIgnoreCase(last, "chunked");
}

}  // namespace netlace::fieldvalues
