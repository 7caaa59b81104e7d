// Internal header: the incoming message parser, the one entry for received text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/automation_error.hpp"
#include "reception/parser_observer.hpp"

namespace netlace {

/// Turns received text into messages: the start line, header lines, bodies framed by
/// Content-Length, chunked coding or the peer's close, stored lines, trace lines and events.
/// It does no I/O: it works on the connection table and a text, so tests feed it bytes.
class IncomingParser {
 public:
  /// The longest head line (start, header, chunk-size or trailer line) accepted.
  static constexpr std::size_t kMaxHeadLine = 64 * 1024;
  /// The most characters the stored header and trailer lines of one message may hold.
  static constexpr std::size_t kMaxHeadSize = 1024 * 1024;
  /// The most header and trailer lines one message may store (what the 16-bit queries reach).
  static constexpr std::size_t kMaxHeadLines = 32767;
  /// A body line is handed on in pieces of this many characters.
  static constexpr std::size_t kBodyPiece = 4096;
  /// The error number for a head that passes kMaxHeadSize or kMaxHeadLines.
  static constexpr int kHeadTooLarge = errors::kHeadTooLarge;

  IncomingParser(ConnectionTable& table, const TraceWriter& trace, const EventDispatch& events,
                 ParserObserver& observer);

  /// Parses one block of text received on connection nCID (an existing entry). Events are
  /// raised as the text is walked. A call made while another parse of the same entry runs
  /// further up the stack queues the text; the outer call parses it after its own block.
  /// When a handler throws, the exception reaches the caller and the text not yet parsed
  /// waits in the entry for the next call (an empty block then parses it).
  void ParseIncoming(std::int16_t nCID, std::string_view data);

  /// The peer closed connection nCID: a body that lasts until the close is complete now.
  void EndOfInput(std::int16_t nCID);

 private:
  struct Run;

  void Drain(Run& run);
  void FeedBlock(Run& run, std::string_view block);
  void Feed(Run& run, std::string_view block, std::size_t& pos);
  void FeedHeadLine(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void FeedBody(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void FeedChunkData(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void StartLine(Run& run, ConnectionRecord& r);
  void HeaderLine(Run& run, ConnectionRecord& r);
  void EndOfHead(Run& run, ConnectionRecord& r, std::string traceText);
  void ChunkSizeLine(Run& run, ConnectionRecord& r);
  void TrailerLine(Run& run, ConnectionRecord& r);
  void FinishAtClose(Run& run);
  bool StoreHeadLine(Run& run, ConnectionRecord& r, bool continuation, std::string_view name,
                     std::string_view value, std::string& traceText);
  void Complete(Run& run, ConnectionRecord& r, std::string& method, std::string& url);
  bool RaiseTrace(Run& run, const std::string& traceText);
  bool RaiseTransfer(Run& run, const std::string& data);
  void RaiseCompletion(Run& run, const std::string& method, const std::string& url);
  void Fail(Run& run, int number, const std::string& description, const std::string& traceText);
  bool Check(Run& run);
  std::string TraceText(int nCID, std::string_view line) const;

  ConnectionTable& table_;
  const TraceWriter& trace_;
  const EventDispatch& events_;
  ParserObserver& observer_;
};

}  // namespace netlace
