// The receive state machine: lines, start lines, header lines, framing, bodies, completion.
//
// The whole state of a stream's parse lives in its ParseState, so a block may end anywhere
// and the next block goes on where it stopped. A step reads until it has something to report,
// brings the state and the stored message to what it read, and returns the event; the input
// driver raises it. Lines that nobody is to see (no trace, no Header event) are stored without
// an event, so a step then reads on.
#include "reception/incoming_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "genlib/ascii.hpp"
#include "genlib/delimited_fields.hpp"
#include "genlib/http_version.hpp"
#include "netlace/automation_error.hpp"
#include "reception/field_values.hpp"
#include "reception/received_queries.hpp"

namespace netlace {

namespace {

// The characters a head line keeps as they are: the printable ones in start, header and
// trailer lines; hex digits and ";" in chunk-size lines.
constexpr std::array<bool, 256> MakeTextKeep() {
  std::array<bool, 256> keep{};
  for (int c = 32; c <= 126; ++c)
    keep[static_cast<std::size_t>(c)] = true;
  return keep;
}

constexpr std::array<bool, 256> MakeChunkKeep() {
  std::array<bool, 256> keep{};
  for (int c = '0'; c <= '9'; ++c)
    keep[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'f'; ++c)
    keep[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'F'; ++c)
    keep[static_cast<std::size_t>(c)] = true;
  keep[';'] = true;
  return keep;
}

constexpr std::array<bool, 256> kTextKeep = MakeTextKeep();
constexpr std::array<bool, 256> kChunkKeep = MakeChunkKeep();

// What a header or chunk-size line has dropped that changes how far it can be trusted, kept
// in the record's LineFlags while the line is assembled. Another parser in the path (a proxy
// in front of us) may read such a line differently: a carriage return that does not end a
// line may end one for it, and a name that only reads "Content-Length" once a control byte
// is dropped may be a different name to it. Where that could change how a message is framed,
// the message is refused.
enum LineFlag : std::uint8_t {
  kDroppedByte = 1,      // a byte other than a tab in a value, or the CR before the line feed
  kCrPending = 2,        // the last byte dropped was a CR; a line feed must come next
  kBareCr = 4,           // a CR that did not end the line
  kSizeBlanks = 8,       // chunk-size line: blanks after the digits
  kSizeNotHex = 16,      // chunk-size line: the size is not hex digits, then blanks
  kDroppedControl = 32,  // a control byte other than a tab in a value (for strict reading)
  kDroppedInName = 64,   // a byte dropped before the colon, or before any colon came
};

// Notes that a run of kept characters, the first of them first, comes into a line that has
// flags set: a CR before them was bare, and digits after the blanks behind a chunk size make
// the size something else than a hex number.
[[gnu::noinline]] void NoteKept(std::uint8_t& flags, char first, bool chunk) {
  if (flags & kCrPending) flags = static_cast<std::uint8_t>((flags & ~kCrPending) | kBareCr);
  if (chunk && (flags & kSizeBlanks)) {
    flags = static_cast<std::uint8_t>(flags & ~kSizeBlanks);
    if (first != ';') flags |= kSizeNotHex;
  }
}

// Notes a byte dropped from a header or chunk-size line (never a line feed).
[[gnu::noinline]] void NoteDropped(std::uint8_t& flags, char c, const std::string& line,
                                   bool chunk) {
  const bool afterCr = (flags & kCrPending) != 0;
  flags = static_cast<std::uint8_t>(flags & ~kCrPending);
  if (afterCr) flags |= kBareCr;
  if (c == '\r') {
    flags |= kCrPending;
    return;
  }
  if (chunk) {
    // Anything may follow the ";" of an extension; before it, only blanks after the digits.
    if (line.find(';') != std::string::npos) return;
    if ((c == ' ' || c == '\t') && !line.empty()) {
      flags |= kSizeBlanks;
    } else {
      flags |= kSizeNotHex;
    }
    return;
  }
  // A tab after the colon is white space around a value; before it, it is inside a name.
  const bool inValue = line.find(':') != std::string::npos;
  if (c == '\t' && inValue) return;
  flags |= kDroppedByte;
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 32 || byte == 127) flags |= kDroppedControl;
  if (!inValue) flags |= kDroppedInName;
}

// True for the names of the headers that frame a message.
bool IsFramingName(std::string_view name) noexcept {
  return genlib::EqualsIgnoreCase(name, ReceivedQueries::kContentLength) ||
         genlib::EqualsIgnoreCase(name, ReceivedQueries::kTransferEncoding);
}

// The position of the first character from pos on that keep does not hold.
std::size_t SkipKept(const std::array<bool, 256>& keep, const char* text, std::size_t pos,
                     std::size_t size) noexcept {
  while (pos < size && keep[static_cast<unsigned char>(text[pos])])
    ++pos;
  return pos;
}

// The position of the first character from pos on outside 32 to 126 (kTextKeep), found
// sixteen characters at a time where the processor can: nearly every character of a head is
// printable, and the walk over them is most of the cost of a head. The same walk notes the
// first colon before that position in colon (npos when there is none), which a header line
// is cut at.
std::size_t SkipPrintable(const char* text, std::size_t pos, std::size_t size,
                          std::size_t& colon) noexcept {
  const std::size_t start = pos;
  colon = std::string_view::npos;
#if defined(__SSE2__)
  // Adding 96 moves 32 to 126 onto -128 to -34 as signed bytes, and every other value above
  // -34 (0 to 31 onto 96 to 127, 127 onto -33, 128 to 255 onto -32 to 95): one comparison.
  const __m128i shift = _mm_set1_epi8(96);
  const __m128i lastKept = _mm_set1_epi8(-34);
  const __m128i colons = _mm_set1_epi8(':');
  while (size - pos >= 16) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
    const __m128i other = _mm_cmpgt_epi8(_mm_add_epi8(chars, shift), lastKept);
    const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(other));
    if (colon == std::string_view::npos) {
      const unsigned found =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, colons)));
      if (found != 0) colon = pos + static_cast<std::size_t>(__builtin_ctz(found));
    }
    if (others != 0) {
      pos += static_cast<std::size_t>(__builtin_ctz(others));
      colon = colon < pos ? colon - start : std::string_view::npos;
      return pos;
    }
    pos += 16;
  }
#endif
  for (; pos < size && kTextKeep[static_cast<unsigned char>(text[pos])]; ++pos) {
    if (text[pos] == ':' && colon == std::string_view::npos) colon = pos;
  }
  if (colon != std::string_view::npos) colon -= start;
  return pos;
}

// Makes to a copy of from, in the storage to has (a scratch text: on a failed allocation it is
// left empty).
inline void CopyInto(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

// A header or trailer line cut at its first colon: the trimmed name, the value without its
// leading spaces, and the line itself when it already reads "name: value" as stored.
struct FieldLine {
  std::string_view name;
  std::string_view value;
  std::string_view stored;
};

inline FieldLine SplitFieldLine(std::string_view line, std::size_t colon) noexcept {
  FieldLine field;
  // Nearly every line reads "name: value": the name then needs no trimming, and the value
  // starts behind the one space after the colon.
  const bool plainName = colon == 0 || (line.front() != ' ' && line[colon - 1] != ' ');
  field.name = plainName ? line.substr(0, colon) : genlib::TrimSpaces(line.substr(0, colon));
  const std::size_t after = colon + 1;
  if (after < line.size() && line[after] == ' ' &&
      (after + 1 == line.size() || line[after + 1] != ' ')) {
    field.value = line.substr(after + 1);
    if (plainName) field.stored = line;
  } else {
    field.value = genlib::TrimLeadingSpaces(line.substr(after));
    // The name lost no space, and the value exactly one: the one after the colon.
    if (field.name.size() == colon && field.value.size() + colon + 2 == line.size()) {
      field.stored = line;
    }
  }
  return field;
}

// Where the spaces of a start line are: the first, the second and the last (npos where there
// is none), and whether it has spaces to fold: at either end or two in a row.
struct StartLineSpaces {
  std::size_t first = std::string_view::npos;
  std::size_t second = std::string_view::npos;
  std::size_t last = std::string_view::npos;
  bool fold = false;
};

// A start line has few spaces (two in a request line), so the walk goes from one to the next.
StartLineSpaces FindSpaces(std::string_view line) noexcept {
  StartLineSpaces spaces;
  if (line.empty()) return spaces;
  spaces.fold = line.front() == ' ' || line.back() == ' ';
  const char* text = line.data();
  const std::size_t size = line.size();
  std::size_t from = 0;
  while (from < size) {
    const void* found = std::memchr(text + from, ' ', size - from);
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text);
    if (spaces.first == std::string_view::npos) {
      spaces.first = at;
    } else if (spaces.second == std::string_view::npos) {
      spaces.second = at;
    }
    spaces.last = at;
    if (at + 1 < size && text[at + 1] == ' ') spaces.fold = true;
    from = at + 1;
  }
  return spaces;
}

// Makes line "name: value", for a field line not received in that form.
[[gnu::noinline]] void BuildFieldLine(std::string& line, std::string_view name,
                                      std::string_view value) {
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  line.append(": ");
  line.append(value);
}

// The descriptions of the limits, built only when one is passed.
[[gnu::cold, gnu::noinline]] std::string HeadLineTooLongText() {
  return "Received head line longer than " + std::to_string(IncomingParser::kMaxHeadLine) +
         " characters";
}

[[gnu::cold, gnu::noinline]] std::string HeadLargerText() {
  return "Received head larger than " + std::to_string(IncomingParser::kMaxHeadSize) +
         " characters";
}

[[gnu::cold, gnu::noinline]] std::string HeadTooLargeText() {
  return "Received head holds more than " + std::to_string(IncomingParser::kMaxHeadLines) +
         " lines or " + std::to_string(IncomingParser::kMaxHeadSize) + " characters";
}

[[gnu::cold, gnu::noinline]] std::string LengthOutOfRangeText() {
  return "Received Content-Length does not fit 32 bits";
}

[[gnu::cold, gnu::noinline]] std::string BodyLargerText(std::uint32_t limit) {
  return "Received body larger than the limit of " + std::to_string(limit) + " bytes";
}

// A line shown by an event that took more than this is not kept for the next one.
constexpr std::size_t kShownKeepCapacity = 16 * 1024;

// A line buffer keeps its storage from line to line; one that a long line has grown is given
// back when its message ends, so that an idle connection stays small.
constexpr std::size_t kLineReserve = 128;
constexpr std::size_t kLineKeepCapacity = 4096;

// An interim response (1xx other than 101) is followed by the final one, which the client's
// wait is for.
bool IsInterimStatus(std::int16_t code) {
  return code >= 100 && code <= 199 && code != 101;
}

// Responses that end with their head whatever their framing headers say: the answer to a
// HEAD request, every 1xx, 204 and 304.
bool HasNoBody(const ParseState& s, const ReceivedMessage& m) {
  return s.IsResponse && (s.ExpectNoBody || (m.StatusCode >= 100 && m.StatusCode <= 199) ||
                          m.StatusCode == 204 || m.StatusCode == 304);
}

// A body that lasts until the close has no length, so its count stops at the 64-bit limit.
void AddReceived(ParseState& r, std::size_t n) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto add = static_cast<std::int64_t>(n);
  r.BodyReceived = r.BodyReceived > kMax - add ? kMax : r.BodyReceived + add;
}

// A Content-Length is read whole at the end of the head: a body that is not stored is only
// counted, so its length may pass 32 bits; one that is stored is held to them (and to its
// limit) once the host has said which it is (BodyStarts).
bool FitsLength(const fieldvalues::LeadingNumber& number) {
  return !number.Huge && number.Value >= std::numeric_limits<std::int32_t>::min();
}

// Notes the line just stored (the lines-th) when it is the first of a framing header.
[[gnu::always_inline]] inline void NoteFraming(HeadNotes& notes, std::string_view name,
                                               std::size_t lines) {
  notes.lines = static_cast<std::uint32_t>(lines);
  if (!notes.valid) return;
  // The size and the first letter rule out nearly every other name.
  const auto named = [&](std::string_view noted) {
    return genlib::LowerCase(name.front()) == genlib::LowerCase(noted.front()) &&
           genlib::EqualsIgnoreCase(name, noted);
  };
  const auto note = [&](std::uint32_t& at) {
    if (at == HeadNotes::kNone) at = static_cast<std::uint32_t>(lines - 1);
  };
  const auto count = [](std::uint8_t& n) {
    if (n < 2) ++n;
  };
  switch (name.size()) {
    case ReceivedQueries::kTransferEncoding.size():
      if (named(ReceivedQueries::kTransferEncoding)) {
        note(notes.coding);
        count(notes.codings);
      }
      break;
    case ReceivedQueries::kContentLength.size():
      if (named(ReceivedQueries::kContentLength)) {
        note(notes.length);
        count(notes.lengths);
      }
      break;
    case ReceivedQueries::kExpect.size():
      if (named(ReceivedQueries::kExpect)) note(notes.expect);
      break;
    case ReceivedQueries::kConnection.size():
      if (named(ReceivedQueries::kConnection)) note(notes.connection);
      break;
    default:
      break;
  }
}

// The framing headers read from the lines the notes name, as the walk over all lines gives them.
ReceivedQueries::FramingValues FramingAt(const LineList& head, const HeadNotes& notes) {
  ReceivedQueries::FramingValues values;
  const auto read = [&](std::optional<std::string_view>& value, std::uint32_t at,
                        std::string_view name) {
    if (at != HeadNotes::kNone) value = ReceivedQueries::NotedValue(head.Line(at + 1), name);
  };
  read(values.coding, notes.coding, ReceivedQueries::kTransferEncoding);
  read(values.length, notes.length, ReceivedQueries::kContentLength);
  read(values.expect, notes.expect, ReceivedQueries::kExpect);
  return values;
}

// The token characters of methods and field names (RFC 9110, section 5.6.2).
constexpr std::array<bool, 256> MakeToken() {
  std::array<bool, 256> token{};
  for (int c = '0'; c <= '9'; ++c)
    token[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    token[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    token[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    token[static_cast<unsigned char>(c)] = true;
  return token;
}

constexpr std::array<bool, 256> kToken = MakeToken();

bool IsToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!kToken[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The number of Host lines among the stored header lines.
std::size_t CountHostLines(const LineList& head) {
  std::size_t hosts = 0;
  for (const std::string& line : head.Lines()) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos &&
        genlib::EqualsIgnoreCase(std::string_view(line).substr(0, colon), "Host")) {
      ++hosts;
    }
  }
  return hosts;
}

// Stores a plain field line ("Name: value" as it is stored, nothing dropped from it) and
// notes its framing. False, with nothing done, for any other line and for one that would
// overfill the head.
[[gnu::always_inline]] inline bool StorePlainFieldLine(ParseState& s, ReceivedMessage& m,
                                                       std::string_view line, std::size_t colon,
                                                       FieldLine& field) {
  // A name that ends in a space never reads as stored, so the framing rule is not needed.
  if (colon == std::string_view::npos || line.front() == ' ') return false;
  field = SplitFieldLine(line, colon);
  if (field.stored.empty()) return false;
  const std::size_t size = line.size();
  LineList& head = m.InputHead;
  if (head.Count() >= IncomingParser::kMaxHeadLines ||
      s.HeadSize + size > IncomingParser::kMaxHeadSize) {
    return false;
  }
  head.AddMade([&](std::string& stored) { stored.append(line); });
  s.HeadSize += static_cast<std::uint32_t>(size);
  NoteFraming(s.Notes, field.name, head.Count());
  return true;
}

}  // namespace

// One step's view of what it works on, and the event it builds.
struct IncomingParser::Walk {
  ParseState& s;
  ReceivedMessage& m;
  const ParseOptions& options;
  ParseEvent& event;
  // Requests are read strictly: only on a server's streams.
  bool strict;

  bool Reported() const noexcept { return event.kind != ParseEventKind::NeedMore; }
};

bool IncomingParser::IsInterim(const ParseState& state, const ReceivedMessage& message) noexcept {
  return state.IsResponse && IsInterimStatus(message.StatusCode);
}

ParseEvent IncomingParser::Step(ParseState& state, ReceivedMessage& message, std::string_view block,
                                std::size_t& pos, const ParseOptions& options) {
  ParseEvent event;
  // The views of the last event are no longer needed: a long line's storage goes.
  if (shown_.capacity() > kShownKeepCapacity) std::string().swap(shown_);
  if (dropped_.capacity() > kDroppedChunkPiece) std::string().swap(dropped_);
  if (state.Failed) {
    pos = block.size();
    return event;
  }
  Walk w{state, message, options, event, options.strict && !options.client};
  // A handler threw before the body was held to its limit: that comes first.
  if (state.LimitPending) {
    HoldToLimit(w);
    if (state.Failed) return event;
  }
  while (pos < block.size() && !w.Reported()) {
    switch (state.State) {
      case ReceiveState::Unset:
      case ReceiveState::Idle:
      case ReceiveState::Header:
      case ReceiveState::Chunk:
      case ReceiveState::Footer:
        FeedHeadLine(w, block, pos);
        break;
      case ReceiveState::Body:
        FeedBody(w, block, pos);
        break;
      case ReceiveState::ChunkData:
        FeedChunkData(w, block, pos);
        break;
    }
    if (state.Failed) break;
  }
  return event;
}

ParseEvent IncomingParser::BodyStarts(ParseState& state, ReceivedMessage& message,
                                      const ParseOptions& options) {
  ParseEvent event;
  Walk w{state, message, options, event, false};
  if (!state.Failed) HoldToLimit(w);
  return event;
}

void IncomingParser::HoldToLimit(Walk& w) {
  ParseState& r = w.s;
  r.LimitPending = false;
  if (r.BodyDropped || r.State != ReceiveState::Body || r.BodyUntilClose) return;
  if (r.BodyLength > std::numeric_limits<std::int32_t>::max()) {
    Fail(w, errors::kBodyLengthOutOfRange, LengthOutOfRangeText(), {}, false);
  } else if (r.BodyLength > static_cast<std::int64_t>(w.options.maxBody)) {
    Fail(w, errors::kBodyTooLarge, BodyLargerText(w.options.maxBody), {}, false);
  }
}

ParseEvent IncomingParser::Close(ParseState& state, ReceivedMessage& message,
                                 const ParseOptions& options) {
  ParseEvent event;
  if (state.Failed) return event;
  // A body that is not stored and ends before its length: the bytes of it that came are
  // handed on all the same (a stored one keeps them), and the message stays incomplete.
  if (state.BodyDropped && !state.BodyUntilClose && !state.BodyPiece.empty() &&
      (state.State == ReceiveState::Body || state.State == ReceiveState::ChunkData)) {
    event.kind = ParseEventKind::BodyElement;
    event.data = TakeDropped(state);
    event.text = event.data;
    event.traced = options.trace;
    return event;
  }
  if (state.State != ReceiveState::Body || !state.BodyUntilClose) return event;
  Walk w{state, message, options, event, false};
  MessageBody& body = message.InputBody;
  // The bytes after the last line feed (or the last piece) are the body's last element;
  // a body that ended with its line feed has nothing more to deliver.
  const bool deliver =
      state.BodyDropped ? !state.BodyPiece.empty() : body.Size() > body.OpenBegin();
  if (deliver) {
    event.data = state.BodyDropped ? TakeDropped(state) : body.CloseElement();
    event.text = event.data;
  }
  Complete(w);
  event.kind = deliver ? ParseEventKind::BodyElement : ParseEventKind::MessageEnd;
  event.traced = deliver && options.trace;
  return event;
}

std::string_view IncomingParser::Keep(ParseState& state, std::string_view line) {
  if (line.data() != state.LineBuffer.data()) return line;
  // The line was assembled in the line buffer: it moves out of the way of the next line,
  // which takes the storage it leaves.
  shown_.swap(state.LineBuffer);
  state.LineBuffer.clear();
  return std::string_view(shown_).substr(0, line.size());
}

void IncomingParser::Show(Walk& w, ParseEventKind kind, std::string_view line, bool needed) {
  if (!needed && !w.event.complete && !w.options.trace) return;
  w.event.kind = kind;
  w.event.traced = w.options.trace;
  w.event.text = line;
}

void IncomingParser::FeedHeadLine(Walk& w, std::string_view block, std::size_t& pos) {
  ParseState& r = w.s;
  const bool idle = r.State == ReceiveState::Unset || r.State == ReceiveState::Idle;
  const bool chunk = r.State == ReceiveState::Chunk;
  // Header, chunk-size and trailer lines note what they drop; a start line only when it is
  // read strictly.
  const bool noting = !idle || w.strict;
  std::string& line = r.LineBuffer;
  const char* text = block.data();
  const std::size_t size = block.size();
  const ReceiveState state = r.State;
  // Plain header lines take the short way unless they are read strictly.
  const bool quick = state == ReceiveState::Header && !w.strict;
  while (pos < size) {
    const std::size_t start = pos;
    // A chunk-size line keeps no colon.
    std::size_t colon = std::string_view::npos;
    pos = chunk ? SkipKept(kChunkKeep, text, pos, size) : SkipPrintable(text, pos, size, colon);
    const std::size_t count = pos - start;
    if (count > 0 && r.LineFlags != 0 && noting) NoteKept(r.LineFlags, text[start], chunk);
    if (line.empty() && count <= kMaxHeadLine) {
      // A line that lies whole in the block with nothing to drop but the carriage return
      // before its line feed is taken where it is, without a copy into the line buffer.
      std::size_t end = pos;
      if (end < size && text[end] == '\r') ++end;
      if (end < size && text[end] == '\n') {
        const bool crlf = end != pos || (count == 0 && (r.LineFlags & kCrPending) != 0);
        // A CR dropped just before this one did not end its line.
        if (r.LineFlags != 0) {
          if (end != pos && (r.LineFlags & kCrPending)) r.LineFlags |= kBareCr;
          r.LineFlags = static_cast<std::uint8_t>(r.LineFlags & ~kCrPending);
        }
        pos = end + 1;
        const std::string_view whole(text + start, count);
        // Nearly every header line takes the short way; the rest go through HeadLine.
        if (!(quick && r.LineFlags == 0 && PlainFieldLine(w, whole, colon))) {
          HeadLine(w, whole, colon, crlf);
        }
        // The next line of the same kind is read here, unless this one is to be reported.
        if (w.Reported() || r.Failed || r.State != state) return;
        continue;
      }
    }
    if (count > 0) {
      if (line.size() + count > kMaxHeadLine) {
        Fail(w, errors::kHeadLineTooLong, HeadLineTooLongText(), {}, false);
        return;
      }
      if (line.capacity() < kLineReserve) line.reserve(kLineReserve);
      line.append(text + start, count);
      continue;
    }
    const char c = text[pos++];
    if (c == '\n') {
      const bool crlf = (r.LineFlags & kCrPending) != 0;
      r.LineFlags = static_cast<std::uint8_t>(r.LineFlags & ~kCrPending);
      HeadLine(w, line, line.find(':'), crlf);
      return;
    }
    if (idle && c == '\x16' && line.empty() && !w.options.client) {
      // A TLS handshake record: no request line starts with this byte.
      Fail(w, errors::kWrongStartLine, "Received bytes that are not HTTP (a TLS handshake?)", {},
           false);
      return;
    }
    if (idle && !w.options.client && static_cast<unsigned char>(c) >= 0x80) {
      // A request target may carry raw UTF-8 (a name typed into a tool as it is): its bytes
      // are kept as received, so that the host sees the name that was asked for.
      if (line.size() + 1 > kMaxHeadLine) {
        Fail(w, errors::kHeadLineTooLong, HeadLineTooLongText(), {}, false);
        return;
      }
      line.push_back(c);
      continue;
    }
    if (c == '\t' && idle) {
      if (line.size() + 1 > kMaxHeadLine) {
        Fail(w, errors::kHeadLineTooLong, HeadLineTooLongText(), {}, false);
        return;
      }
      // Read strictly, a request line has single spaces between its parts and no tab.
      if (w.strict) r.LineFlags |= kDroppedByte;
      line.push_back(' ');
    } else if (noting) {
      NoteDropped(r.LineFlags, c, line, chunk);
    }
    // Every other character is dropped from a head line.
  }
}

void IncomingParser::HeadLine(Walk& w, std::string_view line, std::size_t colon, bool crlf) {
  const std::uint8_t flags = w.s.LineFlags;
  w.s.LineFlags = 0;
  line = Keep(w.s, line);
  if (w.strict && !crlf) {
    FailStrict(w, "Received head line that ends in a line feed without a carriage return", line);
    return;
  }
  switch (w.s.State) {
    case ReceiveState::Header:
      HeaderLine(w, line, colon, flags);
      break;
    case ReceiveState::Chunk:
      ChunkSizeLine(w, line, flags);
      break;
    case ReceiveState::Footer:
      TrailerLine(w, line, colon, flags);
      break;
    default:
      StartLine(w, line, flags);
      break;
  }
}

// A request line read strictly: a token for the method, single spaces, a target without
// control bytes in one of its forms, and a version of the form HTTP/1.1 whose major is 1.
bool IncomingParser::StrictRequestLine(Walk& w, std::string_view view, std::string_view line,
                                       std::uint8_t flags, std::size_t p1, std::size_t p2,
                                       std::size_t k) {
  if (flags & (kDroppedByte | kBareCr)) {
    FailStrict(w, "Received request line with a control byte or a tab", line);
    return false;
  }
  const std::string_view method = view.substr(0, p1);
  const std::string_view target = view.substr(p1 + 1, k - p1 - 1);
  const std::string_view version = view.substr(k + 1);
  if (p2 != k) {
    FailStrict(w, "Received request target with a space", line);
    return false;
  }
  if (!IsToken(method)) {
    FailStrict(w, "Received request method with characters outside a token", line);
    return false;
  }
  const bool targetForm = target.front() == '/' || target == "*" ||
                          target.find("://") != std::string_view::npos || method == "CONNECT";
  if (!targetForm) {
    FailStrict(w, "Received request target that is not a path, an absolute URL or *", line);
    return false;
  }
  const genlib::HttpVersion read = genlib::ReadHttpVersion(version);
  if (!read.Exact) {
    FailStrict(w, "Received request line with a malformed HTTP version", line);
    return false;
  }
  if (read.Major != 1) {
    FailStrict(w,
               "Received request for HTTP version " + std::string(version.substr(5)) +
                   ", which this server does not support",
               line);
    w.event.refusal = 505;
    return false;
  }
  return true;
}

void IncomingParser::StartLine(Walk& w, std::string_view line, std::uint8_t flags) {
  ParseState& r = w.s;
  ReceivedMessage& m = w.m;
  std::string_view view = line;
  StartLineSpaces spaces = FindSpaces(line);
  if (spaces.fold) {
    if (w.strict) {
      FailStrict(w, "Received request line with spaces that are not single separators", line);
      return;
    }
    genlib::CollapseSpacesInto(line, startLine_);
    view = startLine_;
    spaces = FindSpaces(view);
  }
  const std::size_t p1 = spaces.first;
  const std::size_t p2 = spaces.second;
  const std::size_t k = spaces.last;
  bool recognised = false;
  if (view.substr(0, 4) == "HTTP") {
    // A status line needs its version and code; the reason phrase may be missing.
    if (p1 != std::string_view::npos) {
      if (!w.options.client) {
        Fail(w, errors::kWrongStartLine, "Received a status line on a server connection", line,
             true);
        return;
      }
      const std::string_view code =
          view.substr(p1 + 1, p2 == std::string_view::npos ? p2 : p2 - p1 - 1);
      // RFC 9112, section 4: the code is three digits, 100 to 999. Anything else (a sign, a
      // fraction, more digits) is no code a client can act on, and no server sends it.
      const bool threeDigits = code.size() == 3 && code[0] >= '1' && code[0] <= '9' &&
                               code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9';
      if (!threeDigits) {
        Fail(w, errors::kWrongStartLine, "Received a status line whose code is not three digits",
             line, true);
        return;
      }
      recognised = true;
      r.IsResponse = true;
      m.ProtocolVersion.assign(view.substr(0, p1));
      m.StatusCode =
          static_cast<std::int16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
      if (p2 == std::string_view::npos) {
        m.StatusDescription.clear();
      } else {
        m.StatusDescription.assign(view.substr(p2 + 1));
      }
    }
  } else if (k != std::string_view::npos && p1 < k && view.substr(k + 1, 4) == "HTTP") {
    // A request line: method, then everything up to the last space as the URL, then the
    // version.
    if (w.options.client) {
      Fail(w, errors::kWrongStartLine, "Received a request line on the client connection", line,
           true);
      return;
    }
    if (w.strict && !StrictRequestLine(w, view, line, flags, p1, p2, k)) return;
    recognised = true;
    r.IsResponse = false;
    CopyInto(m.RequestMethod, view.substr(0, p1));
    CopyInto(m.RequestURL, view.substr(p1 + 1, k - p1 - 1));
    CopyInto(m.ProtocolVersion, view.substr(k + 1));
  }
  if (recognised) {
    // Only a new message empties the lists: a stray empty line between messages must not
    // wipe what the host is reading.
    r.State = ReceiveState::Header;
    r.BodyUntilClose = false;
    r.HeadSize = 0;
    m.InputHead.Restart();
    r.Notes = HeadNotes{};
    r.Notes.valid = true;
    // The client's one record reads response after response.
    if (w.options.client) {
      m.InputBody.ClearKeepingSmall();
    } else {
      m.InputBody.Clear();
    }
    r.BodyDropped = false;
    r.BodyPiece.clear();
    Show(w, ParseEventKind::StartLine, line, true);
    return;
  }
  // Between requests only empty lines are tolerated: anything else a server cannot answer
  // as a request (an HTTP/0.9 line, a request line without a target or version).
  if (!line.empty() && !w.options.client) {
    Fail(w, errors::kWrongStartLine, "Received a line that is not a request line", line, true);
    return;
  }
  if (w.strict && (flags & kDroppedByte)) {
    FailStrict(w, "Received a control byte between requests", line);
    return;
  }
  Show(w, ParseEventKind::Line, line, false);
}

bool IncomingParser::ExtendLastLine(Walk& w, std::string_view value, std::string_view line) {
  // Before the first field line there is no line to extend; the text goes to the unseen
  // element 0.
  LineList& head = w.m.InputHead;
  if (head.Empty()) return true;
  const std::size_t added = 1 + value.size();
  if (w.s.HeadSize + added > kMaxHeadSize) {
    Fail(w, kHeadTooLarge, HeadLargerText(), line, true);
    return false;
  }
  std::string& last = head.Last();
  last.push_back(' ');
  last.append(value);
  w.s.HeadSize += static_cast<std::uint32_t>(added);
  return true;
}

[[gnu::always_inline]] inline bool IncomingParser::StoreFieldLine(Walk& w, std::string_view name,
                                                                  std::string_view value,
                                                                  std::string_view storedForm,
                                                                  std::string_view line) {
  const std::size_t added = name.size() + 2 + value.size();
  LineList& head = w.m.InputHead;
  if (head.Count() >= kMaxHeadLines || w.s.HeadSize + added > kMaxHeadSize) {
    Fail(w, kHeadTooLarge, HeadTooLargeText(), line, true);
    return false;
  }
  // The line is written into the storage of a line of an earlier message where there is one.
  head.AddMade([&](std::string& stored) {
    if (!storedForm.empty()) {
      stored.append(storedForm);
    } else {
      BuildFieldLine(stored, name, value);
    }
  });
  w.s.HeadSize += static_cast<std::uint32_t>(added);
  return true;
}

void IncomingParser::HeaderLine(Walk& w, std::string_view line, std::size_t colon,
                                std::uint8_t flags) {
  if (flags & kBareCr) {
    Fail(w, errors::kAmbiguousHead, "Received head holds a carriage return inside a line", line,
         true);
    return;
  }
  if (line.empty()) {
    // A line that is empty only because its bytes were dropped is no end of the head to a
    // parser that keeps them (a tab line is a folded line to it, and what follows is more
    // of the head).
    if (flags & kDroppedByte) {
      Fail(w, errors::kAmbiguousHead, "Received head line that holds only bytes it may not hold",
           line, true);
      return;
    }
    EndOfHead(w, line);
    return;
  }
  if (w.strict && (flags & (kDroppedControl | kDroppedInName))) {
    FailStrict(w, "Received header line with a control byte, or a byte a field name may not hold",
               line);
    return;
  }
  std::string_view name;
  std::string_view value;
  if (line.front() == ' ') {
    if (w.strict) {
      FailStrict(w, "Received header line folded onto the line before it", line);
      return;
    }
    value = genlib::TrimLeadingSpaces(line);
    if (!ExtendLastLine(w, value, line)) return;
  } else if (colon != std::string_view::npos) {
    if (w.strict && !IsToken(line.substr(0, colon))) {
      FailStrict(w, "Received header name with characters outside a token", line);
      return;
    }
    // A framing header must read the same to every parser: its line may have lost nothing
    // but white space, and its name may not end in a space before the colon.
    if (colon > 0 && ((flags & kDroppedByte) || line[colon - 1] == ' ') &&
        IsFramingName(genlib::TrimSpaces(line.substr(0, colon)))) {
      Fail(w, errors::kAmbiguousHead,
           "Received " + std::string(genlib::TrimSpaces(line.substr(0, colon))) +
               " header holds characters that its line may not hold",
           line, true);
      return;
    }
    const FieldLine field = SplitFieldLine(line, colon);
    name = field.name;
    value = field.value;
    if (!StoreFieldLine(w, name, value, field.stored, line)) return;
    NoteFraming(w.s.Notes, name, w.m.InputHead.Count());
  } else {
    if (w.strict) {
      FailStrict(w, "Received header line without a colon", line);
      return;
    }
    // A line without a colon is traced and dropped.
    Show(w, ParseEventKind::Line, line, false);
    return;
  }
  Show(w, ParseEventKind::HeaderLine, line, w.options.headerEvents);
  if (w.Reported()) {
    w.event.header = w.options.headerEvents;
    w.event.name = name;
    w.event.value = value;
  }
}

// The common header line: "Name: value" as it is stored, whole in the block, with nothing
// dropped from it. It is stored, traced and reported as HeaderLine would, without the steps
// that only other lines need. False, with nothing done, for any
// other line and for one that would overfill the head (HeaderLine then refuses it).
[[gnu::always_inline]] inline bool IncomingParser::PlainFieldLine(Walk& w, std::string_view line,
                                                                  std::size_t colon) {
  FieldLine field;
  if (!StorePlainFieldLine(w.s, w.m, line, colon, field)) return false;
  if (w.options.headerEvents || w.options.trace) {
    w.event.kind = ParseEventKind::HeaderLine;
    w.event.header = w.options.headerEvents;
    w.event.traced = w.options.trace;
    w.event.text = line;
    w.event.name = field.name;
    w.event.value = field.value;
  }
  return true;
}

bool IncomingParser::StepQuietHeaderLine(ParseState& state, ReceivedMessage& message,
                                         std::string_view block, std::size_t& pos,
                                         const ParseOptions& options, std::string_view& line) {
  // Only where Step would take the short way and report the line by its trace alone.
  if (state.State != ReceiveState::Header || state.Failed || state.LineFlags != 0 ||
      !state.LineBuffer.empty() || options.headerEvents || (options.strict && !options.client)) {
    return false;
  }
  const char* text = block.data();
  const std::size_t size = block.size();
  std::size_t colon;
  const std::size_t end = SkipPrintable(text, pos, size, colon);
  std::size_t feed = end;
  if (feed < size && text[feed] == '\r') ++feed;
  if (feed >= size || text[feed] != '\n' || end - pos > kMaxHeadLine) return false;
  const std::string_view whole(text + pos, end - pos);
  FieldLine field;
  if (!StorePlainFieldLine(state, message, whole, colon, field)) return false;
  pos = feed + 1;
  line = whole;
  return true;
}

void IncomingParser::EndOfHead(Walk& w, std::string_view line) {
  enum class Framing { None, Length, Chunked, UntilClose };
  ParseState& r = w.s;
  ReceivedMessage& m = w.m;
  Framing framing = Framing::None;
  std::int64_t length = 0;
  // A response without a body needs none of the framing headers.
  const bool noBody = HasNoBody(r, m);
  // The lines noted while they were stored are read when this state stored them all.
  const bool noted = r.Notes.valid && r.Notes.lines == m.InputHead.Count();
  ReceivedQueries::FramingValues values;
  if (!noBody) {
    values = noted ? FramingAt(m.InputHead, r.Notes) : ReceivedQueries::LookupFraming(m.InputHead);
  }
  if (noBody) {
    framing = Framing::None;
  } else if (values.coding && fieldvalues::LastCodingIsChunked(*values.coding)) {
    framing = Framing::Chunked;
  } else if (values.length) {
    const fieldvalues::LeadingNumber number = fieldvalues::ReadLeadingNumber(*values.length);
    if (!FitsLength(number)) {
      Fail(w, errors::kBodyLengthOutOfRange, LengthOutOfRangeText(), line, true);
      return;
    }
    length = number.Value;
    framing = length > 0 ? Framing::Length : Framing::None;
  } else if (r.IsResponse) {
    // A response without length or chunked coding ends when the server closes.
    framing = Framing::UntilClose;
  }

  // A message framed one way that another parser may frame another is the last one read.
  if ((values.coding || values.length) &&
      (noted ? ReceivedQueries::FramingIsAmbiguous(r.Notes.lengths, r.Notes.codings, values.length,
                                                   values.coding)
             : ReceivedQueries::FramingIsAmbiguous(m.InputHead))) {
    if (w.strict) {
      FailStrict(w, "Received request whose length can be read more than one way", line);
      return;
    }
    r.ReadNoMore = true;
  }
  if (w.strict) {
    // RFC 9112, section 3.2: a server answers 400 to an HTTP/1.1 request without exactly one
    // Host line.
    const std::size_t hosts = CountHostLines(m.InputHead);
    if (hosts > 1 || (hosts == 0 && !genlib::OlderThanHttp11(m.ProtocolVersion))) {
      FailStrict(w,
                 hosts > 1 ? "Received request with more than one Host header"
                           : "Received HTTP/1.1 request without a Host header",
                 line);
      return;
    }
  }

  bool expectContinue = false;
  if (!r.IsResponse && (framing == Framing::Length || framing == Framing::Chunked)) {
    const auto& expect = values.expect;
    expectContinue = expect && genlib::EqualsIgnoreCase(*expect, "100-continue") &&
                     !genlib::OlderThanHttp11(m.ProtocolVersion);
  }

  r.BodyLength = length;
  r.BodyReceived = 0;
  r.BodyUntilClose = framing == Framing::UntilClose;
  r.LimitPending = framing == Framing::Length;
  switch (framing) {
    case Framing::None:
      Complete(w);
      break;
    case Framing::Length:
    case Framing::UntilClose:
      r.State = ReceiveState::Body;
      break;
    case Framing::Chunked:
      r.State = ReceiveState::Chunk;
      break;
  }
  Show(w, ParseEventKind::HeadEnd, line, true);
  w.event.expectContinue = expectContinue;
}

void IncomingParser::ChunkSizeLine(Walk& w, std::string_view line, std::uint8_t flags) {
  ParseState& r = w.s;
  // The line keeps only hex digits and ";", so the size part is all hex digits or empty;
  // an extension after ";" never changes the size.
  const fieldvalues::ChunkSize size = fieldvalues::ReadChunkSize(genlib::GetField(line, ";", 1));
  if (!size.Valid) {
    Fail(w, errors::kBadChunkSize, "Received chunk-size line holds no hex digit", line, true);
    return;
  }
  // A sign, a 0x, a blank in front or other bytes that the line dropped: another parser
  // may read a different size, or none.
  if (flags & (kSizeNotHex | kBareCr)) {
    Fail(w, errors::kBadChunkSize, "Received chunk size is not a plain hex number", line, true);
    return;
  }
  if (!size.Fits) {
    Fail(w, errors::kBodyLengthOutOfRange, "Received chunk size does not fit 32 bits", line, true);
    return;
  }
  // The chunk is refused before a byte of it is stored when the body would pass its limit.
  if (!r.BodyDropped &&
      static_cast<std::uint64_t>(w.m.InputBody.Size()) + static_cast<std::uint64_t>(size.Value) >
          w.options.maxBody) {
    Fail(w, errors::kBodyTooLarge, BodyLargerText(w.options.maxBody), line, true);
    return;
  }
  // Each chunk is an element: one past what the queries reach is refused before its data.
  if (size.Value > 0 && !ElementFits(w, line)) return;
  if (size.Value > 0) {
    r.BodyLength = size.Value;
    r.BodyReceived = 0;
    r.State = ReceiveState::ChunkData;
  } else {
    r.State = ReceiveState::Footer;
  }
  Show(w, ParseEventKind::Line, line, false);
}

void IncomingParser::TrailerLine(Walk& w, std::string_view line, std::size_t colon,
                                 std::uint8_t flags) {
  if (line.empty()) {
    if (flags & kDroppedByte) {
      Fail(w, errors::kAmbiguousHead, "Received trailer line that holds only bytes it may not hold",
           line, true);
      return;
    }
    Complete(w);
    Show(w, ParseEventKind::Line, line, true);
    return;
  }
  if (w.strict) {
    if (flags & (kBareCr | kDroppedControl | kDroppedInName)) {
      FailStrict(w, "Received trailer line with a control byte", line);
      return;
    }
    // Read strictly, trailer fields are kept apart from the head: a field that comes after
    // the body (an Authorization, say) must not read as if the client had sent it first.
    Show(w, ParseEventKind::Line, line, false);
    return;
  }
  // Trailer lines are stored behind the header lines and raise no event.
  if (line.front() == ' ') {
    if (!ExtendLastLine(w, genlib::TrimLeadingSpaces(line), line)) return;
  } else if (colon != std::string_view::npos) {
    const FieldLine field = SplitFieldLine(line, colon);
    if (!StoreFieldLine(w, field.name, field.value, field.stored, line)) return;
  }
  Show(w, ParseEventKind::Line, line, false);
}

void IncomingParser::FeedBody(Walk& w, std::string_view block, std::size_t& pos) {
  if (w.s.BodyDropped) {
    FeedDroppedBody(w, block, pos);
    return;
  }
  pos += CutBody(w, block.data() + pos, block.size() - pos, false);
}

// Takes one run of a stored body's bytes, of the available ones at start: up to the next line
// feed, the end of the body or the 4096th character of the line, whichever comes first, and
// returns how many it took. In place, they lie in the body's room already (start is its end).
std::size_t IncomingParser::CutBody(Walk& w, const char* start, std::size_t available,
                                    bool inPlace) {
  ParseState& r = w.s;
  MessageBody& body = w.m.InputBody;
  const bool untilClose = r.BodyUntilClose;
  const std::size_t open = body.Size() - body.OpenBegin();
  std::size_t take = std::min(available, open < kBodyPiece ? kBodyPiece - open : 0);
  const std::size_t limit = w.options.maxBody;
  if (untilClose) {
    // A body framed by its length was held to the limit at its head; one that lasts until the
    // close is read up to the limit, and a byte past it is refused, wherever the blocks end.
    if (body.Size() >= limit) {
      Fail(w, errors::kBodyTooLarge, BodyLargerText(w.options.maxBody), {}, false);
      return 0;
    }
    take = std::min(take, limit - body.Size());
  } else {
    const std::int64_t remaining =
        static_cast<std::int64_t>(r.BodyLength) - static_cast<std::int64_t>(r.BodyReceived);
    take =
        std::min<std::size_t>(take, static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0)));
  }
  const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', take));
  const std::size_t count = lineFeed ? static_cast<std::size_t>(lineFeed - start) : take;
  const std::size_t consumed = count + (lineFeed ? 1 : 0);
  // The line feed goes into the bytes with the line; CloseLine leaves it out of the element.
  if (inPlace) {
    body.Adopt(consumed);
  } else {
    body.Append(std::string_view(start, consumed),
                untilClose ? limit : static_cast<std::size_t>(r.BodyLength));
  }
  AddReceived(r, consumed);

  // The length test comes before the piece test: a line of exactly 4096 characters that
  // ends the body is delivered once, as a traced line.
  const bool complete = !untilClose && r.BodyReceived >= r.BodyLength;
  const bool piece = !lineFeed && !complete && body.Size() - body.OpenBegin() >= kBodyPiece;
  if (!lineFeed && !complete && !piece) return consumed;

  if (!ElementFits(w, {})) return consumed;
  const std::string_view element = lineFeed ? body.CloseLine() : body.CloseElement();
  if (complete) Complete(w);
  // A piece of a long line is traced with the rest of its line, not on its own.
  ShowElement(w, element, element, w.options.trace && !piece, complete);
  return consumed;
}

std::span<char> IncomingParser::BodyRoom(ParseState& state, ReceivedMessage& message,
                                         const ParseOptions& options) {
  if (state.Failed || state.State != ReceiveState::Body || state.BodyDropped ||
      state.BodyUntilClose || state.LimitPending || options.bodyEvents || options.trace ||
      state.BodyReceived >= state.BodyLength) {
    return {};
  }
  // The room grows with the body, so that a peer that announces a large body and sends
  // little has no more storage filled ahead of its bytes than it sent; storage that reused
  // bytes fill already serves as room as far as it goes.
  const MessageBody& body = message.InputBody;
  const std::size_t room =
      std::min(kBodyRoom, std::max({body.Size(), kBodyRoomLeast, body.Behind()}));
  const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
      state.BodyLength - state.BodyReceived, static_cast<std::int64_t>(room)));
  return {message.InputBody.Room(want, static_cast<std::size_t>(state.BodyLength)), want};
}

ParseEvent IncomingParser::BodyWritten(ParseState& state, ReceivedMessage& message,
                                       std::size_t& written, const ParseOptions& options) {
  ParseEvent event;
  Walk w{state, message, options, event, false};
  while (written > 0 && !w.Reported() && !state.Failed) {
    written -= CutBody(w, message.InputBody.End(), written, true);
  }
  return event;
}

// The elements FeedBody cuts, cut at the same places, but a line's element keeps the line
// feed that ends it: a host that keeps nothing else has the exact body in the elements
// joined. They are reported from the block where they lie whole in it and assembled in
// BodyPiece where they do not; nothing is stored. The trace shows them as when stored.
void IncomingParser::FeedDroppedBody(Walk& w, std::string_view block, std::size_t& pos) {
  ParseState& r = w.s;
  std::string& open = r.BodyPiece.Get();
  const bool untilClose = r.BodyUntilClose;
  const std::size_t have = open.size();
  std::size_t take = std::min(block.size() - pos, kBodyPiece - have);
  if (!untilClose) {
    take = std::min<std::size_t>(
        take, static_cast<std::size_t>(std::max<std::int64_t>(r.BodyLength - r.BodyReceived, 0)));
  }
  const char* start = block.data() + pos;
  const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', take));
  const std::size_t count = lineFeed ? static_cast<std::size_t>(lineFeed - start) + 1 : take;
  pos += count;
  AddReceived(r, count);

  const bool complete = !untilClose && r.BodyReceived >= r.BodyLength;
  const bool piece = !lineFeed && !complete && have + count >= kBodyPiece;
  if (!lineFeed && !complete && !piece) {
    open.append(start, count);
    return;
  }
  std::string_view element(start, count);
  if (have > 0) {
    open.append(start, count);
    element = TakeDropped(r);
  }
  if (complete) Complete(w);
  ShowElement(w, element, lineFeed ? element.substr(0, element.size() - 1) : element,
              w.options.trace && !piece, complete);
}

// Moves the element assembled in BodyPiece to where the event shows it from; BodyPiece takes
// the storage of the element shown before, so the two trade it from element to element.
std::string_view IncomingParser::TakeDropped(ParseState& state) {
  dropped_.swap(state.BodyPiece.Get());
  state.BodyPiece.clear();
  return dropped_;
}

void IncomingParser::FeedChunkData(Walk& w, std::string_view block, std::size_t& pos) {
  ParseState& r = w.s;
  MessageBody& body = w.m.InputBody;
  if (r.BodyReceived < r.BodyLength) {
    if (r.BodyDropped) {
      FeedDroppedChunkData(w, block, pos);
      return;
    }
    // The chunk's data is taken whole, line feeds included.
    const std::size_t take = std::min<std::size_t>(
        block.size() - pos, static_cast<std::size_t>(r.BodyLength - r.BodyReceived));
    // The chunk-size line held the body to its limit.
    body.Append(block.substr(pos, take), w.options.maxBody);
    pos += take;
    AddReceived(r, take);
    return;
  }
  // The data is complete: what comes before the line feed that closes the chunk (normally
  // its carriage return) is dropped.
  const char* start = block.data() + pos;
  const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', block.size() - pos));
  if (!lineFeed) {
    pos = block.size();
    return;
  }
  pos += static_cast<std::size_t>(lineFeed - start) + 1;
  // A chunk that is not stored has its last piece (at least one byte) still to report.
  const std::string_view element = r.BodyDropped ? TakeDropped(r) : body.CloseElement();
  r.State = ReceiveState::Chunk;
  ShowElement(w, element, element, w.options.trace, false);
}

// A chunk's data that is not stored is assembled as when it is, but one larger than
// kDroppedChunkPiece is reported in pieces of that size, so that a connection never holds
// more of it. The last piece waits for the line feed that closes the chunk.
void IncomingParser::FeedDroppedChunkData(Walk& w, std::string_view block, std::size_t& pos) {
  ParseState& r = w.s;
  std::string& open = r.BodyPiece.Get();
  const std::size_t rest = static_cast<std::size_t>(r.BodyLength - r.BodyReceived);
  if (open.capacity() < kDroppedChunkPiece) open.reserve(std::min(rest, kDroppedChunkPiece));
  const std::size_t take = std::min({block.size() - pos, rest, kDroppedChunkPiece - open.size()});
  open.append(block.substr(pos, take));
  pos += take;
  AddReceived(r, take);
  if (open.size() < kDroppedChunkPiece || r.BodyReceived >= r.BodyLength) return;
  const std::string_view piece = TakeDropped(r);
  ShowElement(w, piece, piece, w.options.trace, false);
}

// Reports a body element with the text its trace line shows, when anybody is to see it or
// the event is needed anyway (it completes the message).
void IncomingParser::ShowElement(Walk& w, std::string_view data, std::string_view text, bool traced,
                                 bool needed) {
  if (!needed && !w.options.bodyEvents && !w.options.trace) return;
  w.event.kind = ParseEventKind::BodyElement;
  w.event.data = data;
  w.event.traced = traced;
  w.event.text = text;
}

// A request body may have no more elements than the queries reach: a host that reads them
// by number could not reach the rest (a response's further elements are only counted).
// The line is the chunk-size line that announced the element, or none for a body line.
bool IncomingParser::ElementFits(Walk& w, std::string_view line) {
  if (w.options.client || w.m.InputBody.Count() < kMaxBodyElements) return true;
  Fail(w, errors::kBodyTooLarge,
       "Received body of more than " + std::to_string(kMaxBodyElements) +
           " elements (lines, pieces of a long line, or chunks)",
       line, !line.empty());
  return false;
}

void IncomingParser::Complete(Walk& w) {
  w.s.State = ReceiveState::Idle;
  w.s.BodyUntilClose = false;
  w.event.complete = true;
  if (w.s.LineBuffer.capacity() > kLineKeepCapacity) std::string().swap(w.s.LineBuffer);
  if (w.s.BodyPiece.capacity() > kLineKeepCapacity) w.s.BodyPiece.Release();
}

void IncomingParser::Fail(Walk& w, int number, std::string description, std::string_view line,
                          bool shown) {
  ParseState& r = w.s;
  r.Failed = true;
  // The line may still be in the line buffer, whose storage goes now.
  line = Keep(r, line);
  std::string().swap(r.LineBuffer);
  r.BodyPiece.Release();
  w.event = ParseEvent{};
  w.event.kind = ParseEventKind::Malformed;
  w.event.error = number;
  failure_ = std::move(description);
  w.event.description = failure_;
  w.event.traced = shown && w.options.trace;
  w.event.text = line;
  if (number == errors::kHeadLineTooLong || number == kHeadTooLarge) w.event.refusal = 431;
  if (number == errors::kBodyTooLarge) w.event.refusal = 413;
}

void IncomingParser::FailStrict(Walk& w, std::string description, std::string_view line) {
  Fail(w, errors::kStrictRefused, std::move(description), line, true);
}

}  // namespace netlace
