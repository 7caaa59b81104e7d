// Internal header: the incoming message parser, a step function over received bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "netlace/automation_error.hpp"
#include "reception/parse_state.hpp"

namespace netlace {

/// What one step of the parser read.
enum class ParseEventKind : std::uint8_t {
  /// The block is used up; nothing more to report.
  NeedMore,
  /// A head line that only shows in the trace: a chunk-size line, a trailer line, a line the
  /// parser drops, or the empty line that ends the trailers.
  Line,
  /// A request or status line, stored.
  StartLine,
  /// A header line, stored (or folded onto the line before it: the name is then empty).
  HeaderLine,
  /// The empty line after the header lines: the body is framed now.
  HeadEnd,
  /// A body element (a line without its line feed, a piece of a long line, a chunk's data).
  BodyElement,
  /// The message ended without a line or element of its own (a body closed by the peer).
  MessageEnd,
  /// The input is malformed: the parser takes no more of the stream.
  Malformed,
};

/// One event of the parser: what was read, already stored in the state and the message, and
/// what the caller raises for it. The views point into the block, the state or the message
/// and stay valid until the next step on any stream; the caller copies what it keeps before
/// it calls anything that may parse.
struct ParseEvent {
  ParseEventKind kind = ParseEventKind::NeedMore;
  /// A trace line of text is due ("<-- " and the text), when tracing is on.
  bool traced = false;
  /// HeaderLine: a Header event is due (the options asked for them).
  bool header = false;
  /// The message is complete with this event: EndTransfer (and, for a request, Request)
  /// follow it.
  bool complete = false;
  /// HeadEnd: the request asked for "100 Continue" before its body.
  bool expectContinue = false;
  /// Malformed: the status of the answer a server gives before it closes the connection.
  std::int16_t refusal = 400;
  /// Malformed: the error number (netlace::errors) and what was wrong.
  int error = 0;
  std::string_view description;
  /// What the trace line shows.
  std::string_view text;
  /// HeaderLine: the name and the value.
  std::string_view name;
  std::string_view value;
  /// BodyElement: the element's bytes.
  std::string_view data;
};

/// What the caller wants reported; everything else is stored without an event.
struct ParseOptions {
  /// The stream is the client's: it carries responses; a request line is malformed there.
  bool client = false;
  /// Trace lines are written: every line read is reported with its text.
  bool trace = false;
  /// Header events are raised: every header line is reported with its name and value.
  bool headerEvents = false;
  /// Body elements are reported (there is an event sink, or tracing is on).
  bool bodyEvents = false;
  /// Requests are read strictly: what HTTP/1.1 says a server must refuse is malformed.
  bool strict = false;
  /// The most bytes a body may carry (at most MessageBody::kMaxSize); a body announced or
  /// grown beyond it is malformed, and a server refuses it with 413.
  std::uint32_t maxBody = kDefaultMaxBody;

  /// The body limit of a new instance, for requests and responses alike: 64 MiB.
  static constexpr std::uint32_t kDefaultMaxBody = 64u * 1024 * 1024;
};

/// Turns received bytes into messages: the start line, header lines, bodies framed by
/// Content-Length, chunked coding or the peer's close, and the stored lines. It does no I/O
/// and calls nobody: each step reads from a block until it has an event to report, stores
/// what it read and returns the event, so tests feed it bytes and compare events.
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
  /// The data of a chunk that is not stored is handed on in pieces of this many bytes, the
  /// last piece (or the whole of a smaller chunk) at the line feed that closes the chunk.
  static constexpr std::size_t kDroppedChunkPiece = 64 * 1024;
  /// The most room BodyRoom() hands out at a time (for large reads), and the least: beyond
  /// the least, the room is no larger than the body so far, unless reused storage holds it.
  static constexpr std::size_t kBodyRoom = 1024 * 1024;
  static constexpr std::size_t kBodyRoomLeast = 4096;
  /// The error number for a head that passes kMaxHeadSize or kMaxHeadLines.
  static constexpr int kHeadTooLarge = errors::kHeadTooLarge;
  /// The most elements a request body may have: what the 16-bit queries reach. (A response
  /// may have more; they are counted, not stored.)
  static constexpr std::size_t kMaxBodyElements = MessageBody::kMaxStoredElements;

  /// Reads block from pos on, moving pos past what it read, until one event is to be
  /// reported (NeedMore when the block is used up first).
  ParseEvent Step(ParseState& state, ReceivedMessage& message, std::string_view block,
                  std::size_t& pos, const ParseOptions& options);

  /// Reads the next line of a head when Step would only store it and report it by its trace
  /// line: a plain "Name: value" line whole in the block, no Header events asked for, not
  /// read strictly. Stores it as Step would, moves pos past it and gives its text in line;
  /// false, with nothing done, for any other line (Step then reads it). A caller tracing a
  /// head line by line takes most of its lines this way, without an event for each.
  bool StepQuietHeaderLine(ParseState& state, ReceivedMessage& message, std::string_view block,
                           std::size_t& pos, const ParseOptions& options, std::string_view& line);
  /// Where the next bytes of the stream may be written, when they belong to a stored body
  /// framed by its length whose elements nobody is shown (no trace, no body events): room
  /// in the body's storage (see kBodyRoom), never past the body's end. Empty when
  /// the next bytes are to go through Step (anything else, or the body's limit still to be
  /// held). A reader that writes bytes there calls BodyWritten next, before any other step.
  std::span<char> BodyRoom(ParseState& state, ReceivedMessage& message,
                           const ParseOptions& options);
  /// Reads the written bytes that the last BodyRoom() handed out, as Step would read them
  /// from a block: cuts their elements, holds them to the element limit, completes the
  /// message at the body's end. Returns the event that ends the body (the last element,
  /// complete) or refuses it (Malformed), NeedMore otherwise; written counts down to what is
  /// still to read, 0 but after a refusal.
  ParseEvent BodyWritten(ParseState& state, ReceivedMessage& message, std::size_t& written,
                         const ParseOptions& options);
  /// The head has been reported and whether the body is stored is settled (BodyDropped):
  /// a body to be stored whose Content-Length passes 32 bits or the limit is refused now,
  /// before a byte of it is read (Malformed); NeedMore otherwise. A body that is not stored
  /// is only counted, and the limits are not its. When the caller could not ask (a handler
  /// threw), the next step does this first.
  ParseEvent BodyStarts(ParseState& state, ReceivedMessage& message, const ParseOptions& options);

  /// The peer closed the stream: a body that lasts until the close is complete now (its
  /// open element first, as a BodyElement); NeedMore when there is nothing to complete. A
  /// body that is not stored and was cut short hands on its open element, incomplete.
  ParseEvent Close(ParseState& state, ReceivedMessage& message, const ParseOptions& options);

  /// True for an interim response (1xx other than 101), which the final one follows.
  static bool IsInterim(const ParseState& state, const ReceivedMessage& message) noexcept;

 private:
  struct Walk;

  void FeedHeadLine(Walk& w, std::string_view block, std::size_t& pos);
  void FeedBody(Walk& w, std::string_view block, std::size_t& pos);
  std::size_t CutBody(Walk& w, const char* start, std::size_t available, bool inPlace);
  void FeedChunkData(Walk& w, std::string_view block, std::size_t& pos);
  void FeedDroppedBody(Walk& w, std::string_view block, std::size_t& pos);
  void FeedDroppedChunkData(Walk& w, std::string_view block, std::size_t& pos);
  std::string_view TakeDropped(ParseState& state);
  void ShowElement(Walk& w, std::string_view data, std::string_view text, bool traced, bool needed);
  void HeadLine(Walk& w, std::string_view line, std::size_t colon, bool crlf);
  void StartLine(Walk& w, std::string_view line, std::uint8_t flags);
  bool StrictRequestLine(Walk& w, std::string_view view, std::string_view line, std::uint8_t flags,
                         std::size_t p1, std::size_t p2, std::size_t k);
  void HeaderLine(Walk& w, std::string_view line, std::size_t colon, std::uint8_t flags);
  bool PlainFieldLine(Walk& w, std::string_view line, std::size_t colon);
  void EndOfHead(Walk& w, std::string_view line);
  void ChunkSizeLine(Walk& w, std::string_view line, std::uint8_t flags);
  void TrailerLine(Walk& w, std::string_view line, std::size_t colon, std::uint8_t flags);
  bool StoreFieldLine(Walk& w, std::string_view name, std::string_view value,
                      std::string_view storedForm, std::string_view line);
  bool ExtendLastLine(Walk& w, std::string_view value, std::string_view line);
  std::string_view Keep(ParseState& state, std::string_view line);
  void Show(Walk& w, ParseEventKind kind, std::string_view line, bool needed);
  bool ElementFits(Walk& w, std::string_view line);
  void HoldToLimit(Walk& w);
  void Complete(Walk& w);
  [[gnu::cold]] void Fail(Walk& w, int number, std::string description, std::string_view line,
                          bool shown);
  [[gnu::cold]] void FailStrict(Walk& w, std::string description, std::string_view line);

  // Where a start line's spaces are folded.
  std::string startLine_;
  // A line assembled in a line buffer, moved here while its event is reported.
  std::string shown_;
  // The description of the last malformed input.
  std::string failure_;
  // The element of a body that is not stored, moved here while its event is reported.
  std::string dropped_;
};

}  // namespace netlace
