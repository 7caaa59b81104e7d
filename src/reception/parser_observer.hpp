// Internal header: what the parser asks of a connection's owner beyond raising events.
#pragma once

#include <cstdint>
#include <string>

namespace netlace {

/// The parser's calls to the owner of the connections (the component; a recorder in tests).
class ParserObserver {
 public:
  virtual ~ParserObserver() = default;
  /// A request head on an HTTP/1.1 connection asked for "100-continue" and its body is still
  /// to come: the owner sends the interim response before the parser reads on.
  virtual void ContinueExpected(std::int16_t nCID) { (void)nCID; }
  /// The connection's input was malformed (number from netlace::errors, a description); the
  /// parser has marked the entry failed and takes no more of its text. The owner drops the
  /// connection.
  virtual void Malformed(std::int16_t nCID, int number, const std::string& description) {
    (void)nCID;
    (void)number;
    (void)description;
  }
};

}  // namespace netlace
