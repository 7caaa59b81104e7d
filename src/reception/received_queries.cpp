// The queries over a connection's received message: counts, lines, header values, the body.
#include "reception/received_queries.hpp"

#include <limits>

#include "genlib/delimited_fields.hpp"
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
  return table_[nCID].InputBody.Bytes();
}

std::string ReceivedQueries::RemoteHostIP(std::int16_t nCID) const {
  if (!table_.Contains(nCID)) return {};
  return table_[nCID].RemoteIP;
}

std::string_view ReceivedQueries::FindHeader(const ConnectionRecord& record,
                                             std::string_view name) {
  return LookupHeader(record, name).value_or(std::string_view());
}

std::optional<std::string_view> ReceivedQueries::LookupHeader(const ConnectionRecord& record,
                                                              std::string_view name) {
  // A name that a trimmed field name can equal (not empty, no colon, no space at either
  // end) settles most lines at one character: the one after where the name would end.
  const bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
                     name.find(':') == std::string_view::npos;
  const std::size_t n = name.size();
  const char first = plain ? fieldvalues::LowerCase(name.front()) : '\0';
  for (const std::string& line : record.InputHead.Lines()) {
    const std::string_view view(line);
    if (plain && !view.empty() && view.front() != ' ') {
      // The line must begin with the name, followed by the colon or by spaces before it.
      if (view.size() <= n || fieldvalues::LowerCase(view.front()) != first) continue;
      if (view[n] == ':') {
        if (fieldvalues::EqualsIgnoreCase(view.substr(0, n), name)) {
          return genlib::TrimSpaces(view.substr(n + 1));
        }
        continue;
      }
      if (view[n] != ' ') continue;
    }
    const std::size_t colon = view.find(':');
    if (colon == std::string_view::npos) continue;
    if (fieldvalues::EqualsIgnoreCase(genlib::TrimSpaces(view.substr(0, colon)), name)) {
      return genlib::TrimSpaces(view.substr(colon + 1));
    }
  }
  return std::nullopt;
}

}  // namespace netlace
