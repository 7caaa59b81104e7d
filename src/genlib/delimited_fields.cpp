#include "genlib/delimited_fields.hpp"

#include <limits>

#include "genlib/ascii.hpp"
#include "netlace/automation_error.hpp"

namespace netlace::genlib {

namespace {

// Fields are cut as if one copy of the delimiter were appended to the text, so that the last
// field is closed like every other. The copy is never built: this finds the first occurrence of
// delim at or after from in the text followed by delim, and returns its position, or npos when
// the search starts past the end of the text (only the tail of the appended copy is left, which
// cannot hold a whole delimiter). An occurrence may straddle the end of the text and the
// appended copy (text "a,", delimiter ",,"); it is found here like any other.
std::size_t FindInClosedText(std::string_view text, std::string_view delim, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const std::size_t inside = text.find(delim, from);
  if (inside != std::string_view::npos) return inside;
  // The occurrences that begin inside the text but end inside the appended copy: the tail of
  // the text must be a prefix of delim, and the rest of delim must equal the start of delim.
  const std::size_t len = text.size();
  const std::size_t dlen = delim.size();
  std::size_t p = len >= dlen ? len - dlen + 1 : 0;
  if (p < from) p = from;
  for (; p < len; ++p) {
    const std::size_t tail = len - p;
    if (text.substr(p) == delim.substr(0, tail) &&
        delim.substr(0, dlen - tail) == delim.substr(tail)) {
      return p;
    }
  }
  return len;  // the appended copy itself
}

}  // namespace

std::string_view GetField(std::string_view text, std::string_view delim, int n) {
  // An empty delimiter occurs everywhere without moving the search on, so every field is empty.
  if (n < 1 || delim.empty()) return {};
  std::size_t start = 0;
  for (int field = 1;; ++field) {
    const std::size_t end = FindInClosedText(text, delim, start);
    if (end == std::string_view::npos) return {};
    if (field == n) return text.substr(start, end - start);
    start = end + delim.size();
  }
}

std::int16_t ListIndex(std::string_view list, std::string_view delim, std::string_view item) {
  // With an empty delimiter every field is empty and so never equals the non-empty item.
  if (list.empty() || item.empty() || delim.empty()) return 0;
  std::size_t start = 0;
  for (int field = 1;; ++field) {
    const std::size_t end = FindInClosedText(list, delim, start);
    if (end == std::string_view::npos) return 0;
    // The position is a 16-bit number, so a 32768th field cannot be counted.
    if (field > std::numeric_limits<std::int16_t>::max()) {
      throw AutomationError(errors::kOverflow, "Overflow");
    }
    if (list.substr(start, end - start) == item) return static_cast<std::int16_t>(field);
    start = end + delim.size();
  }
}

bool HasToken(std::string_view list, std::string_view token) noexcept {
  if (token.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    if (EqualsIgnoreCase(TrimBlanks(list.substr(start, comma - start)), token)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string CollapseSpaces(std::string_view text) {
  std::string result;
  CollapseSpacesInto(text, result);
  return result;
}

void CollapseSpacesInto(std::string_view text, std::string& out) {
  const std::string_view trimmed = TrimSpaces(text);
  out.assign(trimmed);
  // Most texts have no run to fold and are done with the copy.
  if (trimmed.find("  ") == std::string_view::npos) return;
  std::size_t kept = 0;
  char previous = '\0';
  for (const char c : trimmed) {
    if (!(c == ' ' && previous == ' ')) out[kept++] = c;
    previous = c;
  }
  // The walk starts and ends on a non-space, so the result needs no second trim.
  out.resize(kept);
}

}  // namespace netlace::genlib
