// The queries over a connection's received message: counts, lines, header values, the body.
#include "reception/received_queries.hpp"

#include <cassert>
#include <limits>

#include "control/spare_buffers.hpp"
#include "genlib/ascii.hpp"
#include "netlace/automation_error.hpp"
#include "reception/field_values.hpp"

namespace netlace {

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::int16_t>::max();

// Counts are 16-bit results; a store may hold more lines than they can show.
std::int16_t Count16(std::size_t count) {
  if (count > kMaxCount) {
    throw AutomationError(errors::kOverflow,
                          "Overflow: " + std::to_string(count) + " lines do not fit the count");
  }
  return static_cast<std::int16_t>(count);
}

}  // namespace

std::int16_t ReceivedQueries::HeadCount(std::int16_t nCID) const {
  if (!table_.Contains(nCID)) return 0;
  return Count16(table_[nCID].InputHead.Count());
}

std::int16_t ReceivedQueries::BodyCount(std::int16_t nCID) const {
  if (!table_.Contains(nCID)) return 0;
  return Count16(table_[nCID].InputBody.Count());
}

std::string ReceivedQueries::HeadLine(std::int16_t nCID, std::int16_t nLine) const {
  if (!table_.Contains(nCID) || nLine < 1) return {};
  return table_[nCID].InputHead.Line(static_cast<std::size_t>(nLine));
}

std::string ReceivedQueries::MessageLine(std::int16_t nCID, std::int16_t nLine) const {
  if (!table_.Contains(nCID) || nLine < 1) return {};
  return std::string(table_[nCID].InputBody.Element(static_cast<std::size_t>(nLine)));
}

std::string ReceivedQueries::Header(std::int16_t nCID, const std::string& cHeadName) const {
  const ConnectionRecord& record = table_.At(nCID);
  // The lookup walks the lines with a 16-bit line number, which a longer head overflows.
  Count16(record.InputHead.Count());
  return std::string(FindHeader(record, cHeadName));
}

std::string ReceivedQueries::MessageBody(std::int16_t nCID) const {
  if (!table_.Contains(nCID)) return {};
  const std::string_view bytes = table_[nCID].InputBody.Bytes();
  // A large body's copy is made in the storage that a body or answer left, rather than in
  // fresh pages; the copy's storage goes back there once it has been sent.
  std::string copy = SpareBuffers::Take(bytes.size());
  copy.assign(bytes);
  return copy;
}

std::string ReceivedQueries::RemoteHostIP(std::int16_t nCID) const {
  if (!table_.Contains(nCID)) return {};
  return table_[nCID].RemoteIP;
}

std::string_view ReceivedQueries::FindHeader(const ConnectionRecord& record,
                                             std::string_view name) {
  return LookupHeader(record, name).value_or(std::string_view());
}

namespace {

// The value of line when its name (the text before its first colon, trimmed of spaces) is
// name in any case. plain says that name is one a trimmed field name can equal (not empty,
// no colon, no space at either end): a line that begins with a name of its own, as every
// line the parser stores, is then settled at the character after where name would end.
std::optional<std::string_view> MatchLine(std::string_view line, std::string_view name,
                                          bool plain) {
  if (plain && !line.empty() && line.front() != ' ') {
    // The line must begin with the name, followed by the colon or by spaces before it.
    const std::size_t n = name.size();
    if (line.size() <= n) return std::nullopt;
    if (line[n] == ':') {
      if (!genlib::EqualsIgnoreCase(line.substr(0, n), name)) return std::nullopt;
      return genlib::TrimSpaces(line.substr(n + 1));
    }
    if (line[n] != ' ') return std::nullopt;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!genlib::EqualsIgnoreCase(genlib::TrimSpaces(line.substr(0, colon)), name)) {
    return std::nullopt;
  }
  return genlib::TrimSpaces(line.substr(colon + 1));
}

bool IsPlainName(std::string_view name) noexcept {
  return !name.empty() && name.front() != ' ' && name.back() != ' ' &&
         name.find(':') == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> ReceivedQueries::LookupHeader(const ConnectionRecord& record,
                                                              std::string_view name) {
  const bool plain = IsPlainName(name);
  const char first = plain ? genlib::LowerCase(name.front()) : '\0';
  for (const std::string& line : record.InputHead.Lines()) {
    // Most lines are told apart by their first letter.
    if (plain && !line.empty() && line.front() != ' ' && genlib::LowerCase(line.front()) != first) {
      continue;
    }
    if (const auto value = MatchLine(line, name, plain)) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> ReceivedQueries::MatchHeader(std::string_view line,
                                                             std::string_view name) {
  return MatchLine(line, name, IsPlainName(name));
}

std::string_view ReceivedQueries::ConnectionHeader(const ConnectionRecord& record) {
  const HeadNotes& notes = record.Notes;
  // Trailer lines come after the notes were taken; the walk then reads them too.
  if (!notes.valid || notes.lines != record.InputHead.Count()) {
    return FindHeader(record, kConnection);
  }
  if (notes.connection == HeadNotes::kNone) return {};
  return NotedValue(record.InputHead.Line(notes.connection + 1), kConnection);
}

std::string_view ReceivedQueries::NotedValue(std::string_view line, std::string_view name) {
  const std::size_t n = name.size();
  assert(line.size() > n && line[n] == ':' && genlib::EqualsIgnoreCase(line.substr(0, n), name));
  return genlib::TrimSpaces(line.substr(n + 1));
}

ReceivedQueries::FramingValues ReceivedQueries::LookupFraming(const LineList& head) {
  FramingValues values;
  const auto match = [](std::optional<std::string_view>& value, std::string_view line,
                        std::string_view name) {
    if (!value) value = MatchLine(line, name, true);
  };
  for (const std::string& line : head.Lines()) {
    if (line.empty()) continue;
    if (line.front() == ' ') {
      match(values.coding, line, kTransferEncoding);
      match(values.length, line, kContentLength);
      match(values.expect, line, kExpect);
      continue;
    }
    // A line that begins with a letter can only carry a name of that letter.
    switch (genlib::LowerCase(line.front())) {
      case 't':
        match(values.coding, line, kTransferEncoding);
        break;
      case 'c':
        match(values.length, line, kContentLength);
        break;
      case 'e':
        match(values.expect, line, kExpect);
        break;
      default:
        break;
    }
  }
  return values;
}

bool ReceivedQueries::FramingIsAmbiguous(const LineList& head) {
  int lengths = 0;
  int codings = 0;
  std::optional<std::string_view> length;
  std::optional<std::string_view> coding;
  for (const std::string& line : head.Lines()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = genlib::TrimSpaces(std::string_view(line).substr(0, colon));
    const std::string_view value = genlib::TrimSpaces(std::string_view(line).substr(colon + 1));
    if (genlib::EqualsIgnoreCase(name, kContentLength)) {
      ++lengths;
      length = value;
    } else if (genlib::EqualsIgnoreCase(name, kTransferEncoding)) {
      ++codings;
      coding = value;
    }
  }
  return FramingIsAmbiguous(lengths, codings, length, coding);
}

bool ReceivedQueries::FramingIsAmbiguous(int lengths, int codings,
                                         std::optional<std::string_view> length,
                                         std::optional<std::string_view> coding) {
  if (lengths + codings > 1) return true;
  if (lengths == 1) {
    // One compare per character: find_first_not_of would search the ten digits for each.
    if (length->empty()) return true;
    for (const char c : *length) {
      if (c < '0' || c > '9') return true;
    }
    return false;
  }
  return codings == 1 && !fieldvalues::LastCodingIsChunked(*coding);
}

}  // namespace netlace
