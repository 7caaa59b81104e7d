// The command-line host's text report of a received message, one item a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netlace {
class Netlace;
}

namespace netlace::tools {

/// Builds the plain-text report that `serve` answers on /echo and `get --dump` prints:
/// lines of the form "name: value", every value escaped as trace lines are.
class Report {
 public:
  /// Appends the line "name: value" with the value escaped.
  void Add(std::string_view name, std::string_view value);
  /// Appends the line "name: number".
  void Add(std::string_view name, long long number);
  /// Appends what connection nCID holds of its last message: head count and lines, body
  /// count and elements, and the byte count of the whole body.
  void AddReceived(const Netlace& netlace, std::int16_t nCID);
  /// The report so far, each line ended by a line feed.
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace netlace::tools
