// Numbers and words of received head fields, read without allocation.
#include "reception/field_values.hpp"

#include <charconv>
#include <limits>

#include "genlib/delimited_fields.hpp"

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

char Lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string_view TrimBlanks(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Calls visit with each element of a comma-separated list, trimmed of blanks (an empty one
// too), until it returns true; true when one did.
template <typename Visit>
bool AnyListElement(std::string_view list, Visit visit) noexcept {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    if (visit(TrimBlanks(list.substr(start, comma - start)))) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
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
  AnyListElement(value, [&last](std::string_view coding) {
    if (!coding.empty()) last = coding;
    return false;
  });
  return EqualsIgnoreCase(last, "chunked");
}

bool ListHasToken(std::string_view value, std::string_view token) noexcept {
  return AnyListElement(
      value, [token](std::string_view element) { return EqualsIgnoreCase(element, token); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool OlderThanHttp11(std::string_view version) noexcept {
  // The same reading as the response sender's keep-alive decision, so that the interim
  // answer and the close agree on what counts as HTTP/1.1.
  const std::string_view number = genlib::TrimSpaces(genlib::GetField(version, "/", 2));
  if (number.empty()) return true;
  float parsed = 0.0f;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed,
                                            std::chars_format::general);
  if (error != std::errc() || end != number.data() + number.size()) return true;
  return parsed < 1.1f;
}

}  // namespace netlace::fieldvalues
