#include "file_answer.hpp"

#include <cstdio>
#include <limits>

#include "clock_text.hpp"
#include "genlib/ascii.hpp"

namespace netlace::tools {
namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// How two entity tags are compared (RFC 9110, section 13.1.2).
enum class Comparison { kStrong, kWeak };

// True when the list of entity tags in value ("*", or tags separated by commas) holds one
// that matches the file's tag. A malformed list matches nothing.
bool TagListMatches(std::string_view value, std::string_view etag, Comparison comparison) {
  value = genlib::TrimBlanks(value);
  if (value == "*") return true;
  std::size_t at = 0;
  while (at < value.size()) {
    const char c = value[at];
    if (c == ',' || c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    bool weak = false;
    if (value.substr(at, 2) == "W/") {
      weak = true;
      at += 2;
    }
    if (at >= value.size() || value[at] != '"') return false;
    const std::size_t close = value.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = value.substr(at, close + 1 - at);
    if (tag == etag && (comparison == Comparison::kWeak || !weak)) return true;
    at = close + 1;
  }
  return false;
}

// A run of decimal digits; one too large for 64 bits reads as the largest number, which lies
// past the end of any file all the same.
std::optional<std::uint64_t> ReadNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
  }
  return value;
}

// What the Range field asks of a file of size bytes: nothing when it is to be ignored (the
// whole file is sent), else a 206 or 416 answer.
std::optional<FileAnswer> RangeAnswer(std::string_view field, std::uint64_t size) {
  field = genlib::TrimBlanks(field);
  if (!genlib::StartsWithIgnoreCase(field, "bytes=")) return std::nullopt;
  field.remove_prefix(6);
  // The list may have empty elements; more than one range is answered with the whole file.
  std::string_view range;
  for (std::size_t start = 0; start <= field.size();) {
    std::size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    const std::string_view element = genlib::TrimBlanks(field.substr(start, end - start));
    if (!element.empty()) {
      if (!range.empty()) return std::nullopt;
      range = element;
    }
    start = end + 1;
  }
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::optional<std::uint64_t> first = ReadNumber(range.substr(0, dash));
  const std::optional<std::uint64_t> last = ReadNumber(range.substr(dash + 1));
  const FileAnswer unsatisfiable{416, 0, 0};
  if (!first) {
    // "-N": the last N bytes; none is nothing to send.
    if (!last || dash != 0) return std::nullopt;
    if (*last == 0) return unsatisfiable;
    const std::uint64_t length = *last < size ? *last : size;
    return FileAnswer{206, size - length, length};
  }
  if (dash + 1 < range.size() && !last) return std::nullopt;
  if (last && *last < *first) return unsatisfiable;
  if (*first >= size) return unsatisfiable;
  const std::uint64_t end = last && *last < size - 1 ? *last : size - 1;
  return FileAnswer{206, *first, end - *first + 1};
}

// True when If-Range lets the range be sent: the same strong tag, or the same date.
bool IfRangeHolds(std::string_view value, const FileFacts& file) {
  value = genlib::TrimBlanks(value);
  if (!value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/")) {
    return value == file.etag;
  }
  const std::optional<std::time_t> date = ParseHttpTime(value);
  return date && *date == file.modified;
}

}  // namespace

FileAnswer DecideFileAnswer(const FileConditions& request, const FileFacts& file) {
  const FileAnswer whole{200, 0, file.size};
  if (request.if_match) {
    if (!TagListMatches(*request.if_match, file.etag, Comparison::kStrong)) return {412, 0, 0};
  } else if (request.if_unmodified_since) {
    const std::optional<std::time_t> date = ParseHttpTime(*request.if_unmodified_since);
    if (date && file.modified > *date) return {412, 0, 0};
  }
  if (request.if_none_match) {
    if (TagListMatches(*request.if_none_match, file.etag, Comparison::kWeak)) return {304, 0, 0};
  } else if (request.if_modified_since) {
    const std::optional<std::time_t> date = ParseHttpTime(*request.if_modified_since);
    if (date && file.modified <= *date) return {304, 0, 0};
  }
  if (!request.range) return whole;
  if (request.if_range && !IfRangeHolds(*request.if_range, file)) return whole;
  return RangeAnswer(*request.range, file.size).value_or(whole);
}

std::string EntityTagOf(const struct stat& info) {
  const std::uint64_t nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  char tag[80];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_ino),
                static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(nanoseconds));
  return tag;
}

FileFacts FactsOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, EntityTagOf(info)};
}

std::string ContentRange(const FileAnswer& answer, std::uint64_t size) {
  if (answer.status != 206) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(answer.first) + "-" +
         std::to_string(answer.first + answer.length - 1) + "/" + std::to_string(size);
}

}  // namespace netlace::tools
