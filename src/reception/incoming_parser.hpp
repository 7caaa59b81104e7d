// Internal header: the incoming message parser, the one entry for received text.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "reception/parser_observer.hpp"

namespace netlace {

/// Turns received text into messages: the start line, header lines, bodies framed by
/// Content-Length, chunked coding or the peer's close, stored lines, trace lines and events.
/// It does no I/O: it works on the connection table and a text, so tests feed it bytes.
class IncomingParser {
 public:
  /// The longest head line (start, header, chunk-size or trailer line) accepted.
  static constexpr std::size_t kMaxHeadLine = 64 * 1024;
  /// A body line is handed on in pieces of this many characters.
  static constexpr std::size_t kBodyPiece = 4096;

  IncomingParser(ConnectionTable& table, const TraceWriter& trace, const EventDispatch& events,
                 ParserObserver& observer);

  /// Parses one block of text received on connection nCID (an existing entry). Events are
  /// raised as the text is walked. A call made while another parse of the same entry runs
  /// further up the stack queues the text; the outer call parses it after its own block.
  void ParseIncoming(std::int16_t nCID, std::string_view data);

  /// The peer closed connection nCID: a body that lasts until the close is complete now.
  void EndOfInput(std::int16_t nCID);

 private:
  ConnectionTable& table_;
  const TraceWriter& trace_;
  const EventDispatch& events_;
  ParserObserver& observer_;
};

}  // namespace netlace
