// Internal header: the queues of header lines and body pieces for the next message sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/connection_table.hpp"

namespace netlace {

/// Queues what the host wants sent on a connection: header lines and body pieces, stored
/// as given. The senders empty the queues once the message has gone to the socket.
class OutputBuffer {
 public:
  explicit OutputBuffer(ConnectionTable& table) : table_(table) {}

  /// Appends a header line to nCID's queue; error 9 outside the table, 6 when it is full,
  /// 30008 when the line holds a line end.
  void AddHeader(std::int16_t nCID, const std::string& cHeadData);
  /// Appends a body piece to nCID's queue; error 9 outside the table, 6 when it is full.
  void AddMessage(std::int16_t nCID, const std::string& cMessage);
  /// As AddMessage, but a large piece's storage is taken instead of copied.
  void AddMessage(std::int16_t nCID, std::string&& cMessage);
  /// Empties both queues of nCID; error 9 outside the table.
  void ClearOutput(std::int16_t nCID);

  /// The most lines one queue holds.
  static constexpr std::size_t kMaxLines = 32767;

  /// Raises error 30008 when text, one line that the host gives (a header line, a status, a
  /// request line), holds a carriage return or a line feed. Sent as it is, such a line would
  /// end early, and what follows its line end would be read as lines of their own: a value
  /// copied from a user could add a Set-Cookie line or a whole second message. `what` names
  /// the line in the error's description.
  static void RefuseLineEnds(std::string_view text, std::string_view what);

 private:
  ConnectionTable& table_;
};

}  // namespace netlace
