// Internal header: the incoming message parser, the one entry for received text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  class Frame;

  // The texts one level of parsing raises its events with. They are reused from event to
  // event, so an event costs no allocation; a handler that parses again meanwhile works on
  // the next level's texts, never on the ones it was handed.
  struct Texts {
    std::string trace;
    std::string name;
    std::string value;
    std::string data;
    std::string method;
    std::string url;
  };

  void Drain(Run& run);
  void FeedBlock(Run& run, std::string_view block);
  void Feed(Run& run, std::string_view block, std::size_t& pos);
  void FeedHeadLine(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void FeedBody(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void FeedChunkData(Run& run, ConnectionRecord& r, std::string_view block, std::size_t& pos);
  void HeadLine(Run& run, ConnectionRecord& r, std::string_view line, std::size_t colon);
  void StartLine(Run& run, ConnectionRecord& r, std::string_view line);
  void HeaderLine(Run& run, ConnectionRecord& r, std::string_view line, std::size_t colon,
                  std::uint8_t flags);
  // How a header line was taken by the short way: not at all, or stored with or without a
  // Header event (after which a handler may have changed anything).
  enum class LineTaken : std::uint8_t { No, Quietly, WithEvent };
  LineTaken PlainFieldLine(Run& run, ConnectionRecord& r, std::string_view line, std::size_t colon);
  void RaiseHeader(Run& run, std::string_view name, std::string_view value);
  bool WantsHeaders(Run& run);
  void EndOfHead(Run& run, ConnectionRecord& r, const std::string& traceText);
  void ChunkSizeLine(Run& run, ConnectionRecord& r, std::string_view line, std::uint8_t flags);
  void TrailerLine(Run& run, ConnectionRecord& r, std::string_view line, std::size_t colon);
  void FinishAtClose(Run& run);
  bool StoreFieldLine(Run& run, ConnectionRecord& r, std::string_view name, std::string_view value,
                      std::string_view storedForm, const std::string& traceText);
  bool ExtendLastLine(Run& run, ConnectionRecord& r, std::string_view value,
                      const std::string& traceText);
  [[gnu::cold]] void FailHeadTooLarge(Run& run, const std::string& traceText);
  // Heads that another parser may read otherwise: a carriage return inside a line, and a
  // framing header whose line dropped more than white space.
  [[gnu::cold]] void FailBareCr(Run& run, const std::string& traceText);
  [[gnu::cold]] void FailFramingLine(Run& run, std::string_view name, const std::string& traceText);
  void Complete(Run& run, ConnectionRecord& r);
  bool RaiseTrace(Run& run, const std::string& traceText) {
    return traceText.empty() || WriteTrace(run, traceText);
  }
  bool WriteTrace(Run& run, const std::string& traceText);
  bool RaiseTransfer(Run& run, const std::string& data);
  void RaiseCompletion(Run& run);
  void RaiseOwed(Run& run);
  void Fail(Run& run, int number, const std::string& description, const std::string& traceText);
  bool Check(Run& run);
  bool CheckChanged(Run& run);
  const std::string& TraceText(Run& run, std::string_view line);
  static void BuildTraceText(std::string_view line, std::string& text);

  ConnectionTable& table_;
  const TraceWriter& trace_;
  const EventDispatch& events_;
  ParserObserver& observer_;
  // The texts that the events of each level of nested parses are raised with (each level's
  // own allocation, so that its texts stay where they are while deeper levels are added).
  std::vector<std::unique_ptr<Texts>> texts_;
  // How many parses of this parser run inside one another (of any entries).
  std::size_t depth_ = 0;
  // Where a start line's spaces are folded, before any event is raised.
  std::string startLine_;
};

}  // namespace netlace
