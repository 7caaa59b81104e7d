// The receive state machine: lines, start lines, header lines, framing, bodies, completion.
//
// The whole state of a connection's parse lives in its ConnectionRecord, so a block may end
// anywhere and the next block goes on where it stopped. Each step first brings the record to
// its new state and only then raises its trace line and events: a host handler then sees a
// consistent entry, and a handler that throws leaves one behind.
#include "reception/incoming_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "genlib/delimited_fields.hpp"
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
  kDroppedByte = 1,  // a byte other than a tab in a value, or the CR before the line feed
  kCrPending = 2,    // the last byte dropped was a CR; a line feed must come next
  kBareCr = 4,       // a CR that did not end the line
  kSizeBlanks = 8,   // chunk-size line: blanks after the digits
  kSizeNotHex = 16,  // chunk-size line: the size is not hex digits, then blanks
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
  if (c == '\t' && line.find(':') != std::string::npos) return;
  flags |= kDroppedByte;
}

// True for the names of the headers that frame a message.
bool IsFramingName(std::string_view name) noexcept {
  return fieldvalues::EqualsIgnoreCase(name, ReceivedQueries::kContentLength) ||
         fieldvalues::EqualsIgnoreCase(name, ReceivedQueries::kTransferEncoding);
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

// The text without the spaces (code 32 only) at its start.
inline std::string_view CutLeadingSpaces(std::string_view text) noexcept {
  std::size_t first = 0;
  while (first < text.size() && text[first] == ' ')
    ++first;
  return text.substr(first);
}

// The text without the spaces (code 32 only) at either end.
inline std::string_view CutSpaces(std::string_view text) noexcept {
  text = CutLeadingSpaces(text);
  std::size_t size = text.size();
  while (size > 0 && text[size - 1] == ' ')
    --size;
  return text.substr(0, size);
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
  field.name = plainName ? line.substr(0, colon) : CutSpaces(line.substr(0, colon));
  const std::size_t after = colon + 1;
  if (after < line.size() && line[after] == ' ' &&
      (after + 1 == line.size() || line[after + 1] != ' ')) {
    field.value = line.substr(after + 1);
    if (plainName) field.stored = line;
  } else {
    field.value = CutLeadingSpaces(line.substr(after));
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

// Trims a start line's spaces at both ends and folds every run of spaces into one, into out.
void CollapseSpacesInto(std::string_view text, std::string& out) {
  const std::string_view trimmed = CutSpaces(text);
  CopyInto(out, trimmed);
  if (trimmed.find("  ") == std::string_view::npos) return;
  std::size_t kept = 0;
  char previous = '\0';
  for (const char c : trimmed) {
    if (!(c == ' ' && previous == ' ')) out[kept++] = c;
    previous = c;
  }
  out.resize(kept);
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

// Texts longer than this are not kept for the next event once a parse is done.
constexpr std::size_t kTextKeepCapacity = 16 * 1024;

void Shrink(std::string& text) noexcept {
  if (text.capacity() > kTextKeepCapacity) std::string().swap(text);
}

// A line buffer keeps its storage from line to line; one that a long line has grown is given
// back when its message ends, so that an idle connection stays small.
constexpr std::size_t kLineReserve = 128;
constexpr std::size_t kLineKeepCapacity = 4096;

// Marks the entry as being parsed for as long as the outermost call runs, also when a host
// handler throws through it, so that the next call is an outermost one again.
// The table never moves an entry, so the record is looked up once.
class DepthGuard {
 public:
  explicit DepthGuard(ConnectionRecord& record) : record_(record) { ++record_.ParseDepth; }
  ~DepthGuard() { --record_.ParseDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  ConnectionRecord& record_;
};

// An interim response (1xx other than 101) is followed by the final one, which the client's
// wait is for.
bool IsInterim(const ConnectionRecord& r) {
  return r.IsResponse && r.StatusCode >= 100 && r.StatusCode <= 199 && r.StatusCode != 101;
}

// Responses that end with their head whatever their framing headers say: the answer to a
// HEAD request, every 1xx, 204 and 304.
bool HasNoBody(const ConnectionRecord& r) {
  return r.IsResponse && (r.ExpectNoBody || (r.StatusCode >= 100 && r.StatusCode <= 199) ||
                          r.StatusCode == 204 || r.StatusCode == 304);
}

// A body that lasts until the close has no length, so its count stops at the 32-bit limit.
void AddReceived(ConnectionRecord& r, std::size_t n) {
  const std::int64_t sum = static_cast<std::int64_t>(r.BodyReceived) + static_cast<std::int64_t>(n);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  r.BodyReceived = static_cast<std::int32_t>(std::min(sum, kMax));
}

bool FitsInt32(const fieldvalues::LeadingNumber& number) {
  return !number.Huge && number.Value >= std::numeric_limits<std::int32_t>::min() &&
         number.Value <= std::numeric_limits<std::int32_t>::max();
}

// Where the framing headers of a head were stored, noted as its lines were stored: valid
// when one run read the head's start line, and so stored every line of it.
struct HeadNotes {
  bool valid = false;
  std::size_t lines = 0;
  std::size_t coding = std::string_view::npos;
  std::size_t length = std::string_view::npos;
  std::size_t expect = std::string_view::npos;
};

// Notes the line just stored (the lines-th) when it is the first of a framing header.
[[gnu::always_inline]] inline void NoteFraming(HeadNotes& notes, std::string_view name,
                                               std::size_t lines) {
  notes.lines = lines;
  if (!notes.valid) return;
  // The size and the first letter rule out nearly every other name.
  const auto note = [&](std::size_t& at, std::string_view framingName) {
    if (at == std::string_view::npos &&
        fieldvalues::LowerCase(name.front()) == fieldvalues::LowerCase(framingName.front()) &&
        fieldvalues::EqualsIgnoreCase(name, framingName)) {
      at = lines - 1;
    }
  };
  switch (name.size()) {
    case ReceivedQueries::kTransferEncoding.size():
      note(notes.coding, ReceivedQueries::kTransferEncoding);
      break;
    case ReceivedQueries::kContentLength.size():
      note(notes.length, ReceivedQueries::kContentLength);
      break;
    case ReceivedQueries::kExpect.size():
      note(notes.expect, ReceivedQueries::kExpect);
      break;
    default:
      break;
  }
}

// The framing headers read from the lines the notes name, as the walk over all lines gives them.
ReceivedQueries::FramingValues FramingAt(const LineList& head, const HeadNotes& notes) {
  ReceivedQueries::FramingValues values;
  const auto read = [&](std::optional<std::string_view>& value, std::size_t at,
                        std::string_view name) {
    if (at != std::string_view::npos) value = ReceivedQueries::MatchHeader(head.Line(at + 1), name);
  };
  read(values.coding, notes.coding, ReceivedQueries::kTransferEncoding);
  read(values.length, notes.length, ReceivedQueries::kContentLength);
  read(values.expect, notes.expect, ReceivedQueries::kExpect);
  return values;
}

}  // namespace

// One level of parsing: claims the texts of its depth for as long as it runs, also when a
// host handler throws through it.
class IncomingParser::Frame {
 public:
  explicit Frame(IncomingParser& parser) : parser_(parser) {
    if (parser_.texts_.size() <= parser_.depth_)
      parser_.texts_.push_back(std::make_unique<Texts>());
    texts_ = parser_.texts_[parser_.depth_].get();
    ++parser_.depth_;
  }
  ~Frame() {
    --parser_.depth_;
    // A long line or a large chunk is not kept in memory after the parse that needed it.
    Shrink(texts_->trace);
    Shrink(texts_->name);
    Shrink(texts_->value);
    Shrink(texts_->data);
    Shrink(texts_->method);
    Shrink(texts_->url);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Texts& texts() const noexcept { return *texts_; }

 private:
  IncomingParser& parser_;
  Texts* texts_;
};

// One outermost parse of an entry: which connection it feeds and whether to go on.
struct IncomingParser::Run {
  std::int16_t nCID;
  std::uint32_t serial;
  std::int16_t connectionId;
  // The entry, looked up once: the table never moves an entry, and whose connection it
  // carries is told by serial and connectionId after every event.
  ConnectionRecord& record;
  // The texts this parse raises its events with.
  Texts& texts;
  // Where the framing headers of the current head were stored.
  HeadNotes notes = {};
  // The text being walked belongs to a connection that no longer holds the entry.
  bool blockDone = false;
  // Nothing more is to be parsed in this run.
  bool stopped = false;
  // The sink last asked whether it wants Header events, and its answer.
  const NetlaceEvents* headerSink = nullptr;
  bool headerEvents = false;
};

// A handler may have let the loop run: the text being walked is only fed on while the entry
// still carries the connection it came from.
inline bool IncomingParser::Check(Run& run) {
  const ConnectionRecord& r = run.record;
  if (r.Serial == run.serial && r.ConnectionId == run.connectionId && !r.Failed) return true;
  return CheckChanged(run);
}

inline const std::string& IncomingParser::TraceText(Run& run, std::string_view line) {
  std::string& text = run.texts.trace;
  text.clear();
  if (trace_.On(run.nCID)) BuildTraceText(line, text);
  return text;
}

IncomingParser::IncomingParser(ConnectionTable& table, const TraceWriter& trace,
                               const EventDispatch& events, ParserObserver& observer)
    : table_(table), trace_(trace), events_(events), observer_(observer) {}

void IncomingParser::ParseIncoming(std::int16_t nCID, std::string_view data) {
  if (!table_.Contains(nCID)) return;
  ConnectionRecord& record = table_[nCID];
  if (record.Failed) return;
  // After a request whose framing can be read more than one way, nothing is read: what
  // follows it may be what another parser took for its body.
  if (record.ReadNoMore && record.State == ReceiveState::Idle) data = {};
  if (record.ParseDepth > 0) {
    // A handler further up is still walking an earlier block of this connection: the text
    // waits its turn, so the stream is read in the order it arrived.
    record.PendingInput.append(data);
    return;
  }
  if (data.empty() && record.PendingInput.empty() && record.CompletionOwed == 0) return;
  Frame frame(*this);
  DepthGuard depth(record);
  Run run{nCID, record.Serial, record.ConnectionId, record, frame.texts()};
  try {
    if (record.PendingInput.empty() && record.CompletionOwed == 0) {
      FeedBlock(run, data);
    } else {
      // Text left by a parse that a handler interrupted comes first, and before it the
      // events of the message that parse completed.
      record.PendingInput.append(data);
      RaiseOwed(run);
    }
    Drain(run);
  } catch (...) {
    table_[nCID].InputEnded = false;
    throw;
  }
}

void IncomingParser::EndOfInput(std::int16_t nCID) {
  if (!table_.Contains(nCID)) return;
  ConnectionRecord& record = table_[nCID];
  if (record.Failed) return;
  record.InputEnded = true;
  // Inside a parse of this entry the close waits until the text queued before it is in.
  if (record.ParseDepth > 0) return;
  Frame frame(*this);
  DepthGuard depth(record);
  Run run{nCID, record.Serial, record.ConnectionId, record, frame.texts()};
  try {
    RaiseOwed(run);
    Drain(run);
  } catch (...) {
    table_[nCID].InputEnded = false;
    throw;
  }
}

void IncomingParser::Drain(Run& run) {
  for (;;) {
    if (run.stopped) return;
    run.blockDone = false;
    ConnectionRecord& r = run.record;
    if (r.PendingInput.empty()) break;
    std::string block;
    block.swap(r.PendingInput);
    FeedBlock(run, block);
  }
  ConnectionRecord& r = run.record;
  if (r.InputEnded) {
    r.InputEnded = false;
    FinishAtClose(run);
  }
}

void IncomingParser::FeedBlock(Run& run, std::string_view block) {
  std::size_t pos = 0;
  try {
    Feed(run, block, pos);
  } catch (...) {
    // What the handler interrupted stays done; the rest of the block is kept, in front of
    // any text queued meanwhile, for the next call on this connection.
    ConnectionRecord& r = table_[run.nCID];
    if (!run.stopped && !run.blockDone && r.Serial == run.serial &&
        r.ConnectionId == run.connectionId && !r.Failed && pos < block.size()) {
      r.PendingInput.insert(0, block.substr(pos));
    }
    throw;
  }
}

void IncomingParser::Feed(Run& run, std::string_view block, std::size_t& pos) {
  while (pos < block.size() && !run.blockDone && !run.stopped) {
    ConnectionRecord& r = run.record;
    switch (r.State) {
      case ReceiveState::Unset:
      case ReceiveState::Idle:
      case ReceiveState::Header:
      case ReceiveState::Chunk:
      case ReceiveState::Footer:
        FeedHeadLine(run, r, block, pos);
        break;
      case ReceiveState::Body:
        FeedBody(run, r, block, pos);
        break;
      case ReceiveState::ChunkData:
        FeedChunkData(run, r, block, pos);
        break;
      default:
        pos = block.size();
        break;
    }
  }
}

void IncomingParser::HeadLine(Run& run, ConnectionRecord& r, std::string_view line,
                              std::size_t colon) {
  const std::uint8_t flags = r.LineFlags;
  r.LineFlags = 0;
  switch (r.State) {
    case ReceiveState::Header:
      HeaderLine(run, r, line, colon, flags);
      break;
    case ReceiveState::Chunk:
      ChunkSizeLine(run, r, line, flags);
      break;
    case ReceiveState::Footer:
      TrailerLine(run, r, line, colon);
      break;
    default:
      StartLine(run, r, line);
      break;
  }
}

void IncomingParser::FeedHeadLine(Run& run, ConnectionRecord& r, std::string_view block,
                                  std::size_t& pos) {
  const bool idle = r.State == ReceiveState::Unset || r.State == ReceiveState::Idle;
  const bool chunk = r.State == ReceiveState::Chunk;
  // Header and chunk-size lines note what they drop; start and trailer lines frame nothing.
  const bool noting = chunk || r.State == ReceiveState::Header;
  std::string& line = r.LineBuffer;
  const char* text = block.data();
  const std::size_t size = block.size();
  const ReceiveState state = r.State;
  // Plain header lines take the short way while no trace line is to be written; only a
  // handler can change that.
  bool quick = state == ReceiveState::Header && !trace_.On(run.nCID);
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
        // A CR dropped just before this one did not end its line.
        if (r.LineFlags != 0) {
          if (end != pos && (r.LineFlags & kCrPending)) r.LineFlags |= kBareCr;
          r.LineFlags = static_cast<std::uint8_t>(r.LineFlags & ~kCrPending);
        }
        pos = end + 1;
        const std::string_view whole(text + start, count);
        // Nearly every header line takes the short way; the rest go through HeadLine.
        const LineTaken taken =
            quick && r.LineFlags == 0 ? PlainFieldLine(run, r, whole, colon) : LineTaken::No;
        if (taken == LineTaken::Quietly) continue;
        if (taken == LineTaken::No) HeadLine(run, r, whole, colon);
        // The next line of the same kind is read here, as Feed would do, unless a handler
        // has ended or moved on.
        if (run.blockDone || run.stopped || r.State != state) return;
        quick = state == ReceiveState::Header && !trace_.On(run.nCID);
        continue;
      }
    }
    if (count > 0) {
      if (line.size() + count > kMaxHeadLine) {
        Fail(run, errors::kHeadLineTooLong, HeadLineTooLongText(), {});
        return;
      }
      if (line.capacity() < kLineReserve) line.reserve(kLineReserve);
      line.append(text + start, count);
      continue;
    }
    const char c = text[pos++];
    if (c == '\n') {
      r.LineFlags = static_cast<std::uint8_t>(r.LineFlags & ~kCrPending);
      HeadLine(run, r, line, line.find(':'));
      return;
    }
    if (c == '\t' && idle) {
      if (line.size() + 1 > kMaxHeadLine) {
        Fail(run, errors::kHeadLineTooLong, HeadLineTooLongText(), {});
        return;
      }
      line.push_back(' ');
    } else if (noting) {
      NoteDropped(r.LineFlags, c, line, chunk);
    }
    // Every other character is dropped from a head line.
  }
}

void IncomingParser::StartLine(Run& run, ConnectionRecord& r, std::string_view line) {
  // The line may be the line buffer itself, so it is read before the buffer is emptied.
  const std::string& traceText = TraceText(run, line);
  std::string_view view = line;
  StartLineSpaces spaces = FindSpaces(line);
  if (line.data() == r.LineBuffer.data() || spaces.fold) {
    CollapseSpacesInto(line, startLine_);
    view = startLine_;
    if (spaces.fold) spaces = FindSpaces(view);
  }
  r.LineBuffer.clear();
  const std::size_t p1 = spaces.first;
  const std::size_t p2 = spaces.second;
  const std::size_t k = spaces.last;
  bool recognised = false;
  if (view.substr(0, 4) == "HTTP") {
    // A status line needs its version and code; the reason phrase may be missing.
    if (p1 != std::string_view::npos) {
      recognised = true;
      r.IsResponse = true;
      r.ProtocolVersion.assign(view.substr(0, p1));
      const std::string_view code =
          view.substr(p1 + 1, p2 == std::string_view::npos ? p2 : p2 - p1 - 1);
      const fieldvalues::LeadingNumber number = fieldvalues::ReadLeadingNumber(code);
      const bool fits = !number.Huge && number.Value >= std::numeric_limits<std::int16_t>::min() &&
                        number.Value <= std::numeric_limits<std::int16_t>::max();
      r.StatusCode = fits ? static_cast<std::int16_t>(number.Value) : 0;
      if (p2 == std::string_view::npos) {
        r.StatusDescription.clear();
      } else {
        r.StatusDescription.assign(view.substr(p2 + 1));
      }
    }
  } else if (k != std::string_view::npos && p1 < k && view.substr(k + 1, 4) == "HTTP") {
    // A request line: method, then everything up to the last space as the URL, then the
    // version.
    recognised = true;
    r.IsResponse = false;
    CopyInto(r.RequestMethod, view.substr(0, p1));
    CopyInto(r.RequestURL, view.substr(p1 + 1, k - p1 - 1));
    CopyInto(r.ProtocolVersion, view.substr(k + 1));
  }
  if (recognised) {
    // Only a new message empties the lists: a stray empty line between messages must not
    // wipe what the host is reading or has queued.
    r.State = ReceiveState::Header;
    r.BodyUntilClose = false;
    r.HeadSize = 0;
    r.InputHead.Restart();
    run.notes = HeadNotes{};
    run.notes.valid = true;
    r.InputBody.Clear();
    r.OutputHead.Clear();
    r.OutputBody.Clear();
  }
  RaiseTrace(run, traceText);
}

bool IncomingParser::ExtendLastLine(Run& run, ConnectionRecord& r, std::string_view value,
                                    const std::string& traceText) {
  // Before the first field line there is no line to extend; the text goes to the unseen
  // element 0.
  if (r.InputHead.Empty()) return true;
  const std::size_t added = 1 + value.size();
  if (r.HeadSize + added > kMaxHeadSize) {
    Fail(run, kHeadTooLarge, HeadLargerText(), traceText);
    return false;
  }
  std::string& last = r.InputHead.Last();
  last.push_back(' ');
  last.append(value);
  r.HeadSize += static_cast<std::uint32_t>(added);
  return true;
}

void IncomingParser::FailHeadTooLarge(Run& run, const std::string& traceText) {
  Fail(run, kHeadTooLarge, HeadTooLargeText(), traceText);
}

[[gnu::always_inline]] inline bool IncomingParser::StoreFieldLine(Run& run, ConnectionRecord& r,
                                                                  std::string_view name,
                                                                  std::string_view value,
                                                                  std::string_view storedForm,
                                                                  const std::string& traceText) {
  const std::size_t added = name.size() + 2 + value.size();
  if (r.InputHead.Count() >= kMaxHeadLines || r.HeadSize + added > kMaxHeadSize) {
    FailHeadTooLarge(run, traceText);
    return false;
  }
  // The line is written into the storage of a line of an earlier message where there is one.
  r.InputHead.AddMade([&](std::string& stored) {
    if (!storedForm.empty()) {
      stored.append(storedForm);
    } else {
      BuildFieldLine(stored, name, value);
    }
  });
  r.HeadSize += static_cast<std::uint32_t>(added);
  return true;
}

void IncomingParser::HeaderLine(Run& run, ConnectionRecord& r, std::string_view line,
                                std::size_t colon, std::uint8_t flags) {
  const std::string& traceText = TraceText(run, line);
  if (flags & kBareCr) {
    FailBareCr(run, traceText);
    return;
  }
  if (line.empty()) {
    EndOfHead(run, r, traceText);
    return;
  }
  std::string_view name;
  std::string_view value;
  if (line.front() == ' ') {
    value = CutLeadingSpaces(line);
    if (!ExtendLastLine(run, r, value, traceText)) return;
  } else if (colon != std::string_view::npos) {
    // A framing header must read the same to every parser: its line may have lost nothing
    // but white space, and its name may not end in a space before the colon.
    if (colon > 0 && ((flags & kDroppedByte) || line[colon - 1] == ' ') &&
        IsFramingName(CutSpaces(line.substr(0, colon)))) {
      FailFramingLine(run, CutSpaces(line.substr(0, colon)), traceText);
      return;
    }
    const FieldLine field = SplitFieldLine(line, colon);
    name = field.name;
    value = field.value;
    if (!StoreFieldLine(run, r, name, value, field.stored, traceText)) return;
    NoteFraming(run.notes, name, r.InputHead.Count());
  } else {
    // A line without a colon is traced and dropped.
    r.LineBuffer.clear();
    RaiseTrace(run, traceText);
    return;
  }
  const bool raise = WantsHeaders(run);
  if (raise) {
    CopyInto(run.texts.name, name);
    CopyInto(run.texts.value, value);
  }
  r.LineBuffer.clear();
  if (!RaiseTrace(run, traceText)) return;
  if (raise) {
    events_.Header(run.nCID, run.texts.name, run.texts.value);
    Check(run);
  }
}

// A sink is asked once per parse, and again only when a handler has replaced it.
inline bool IncomingParser::WantsHeaders(Run& run) {
  if (events_.Sink() != run.headerSink) {
    run.headerSink = events_.Sink();
    run.headerEvents = events_.WantsHeaders();
  }
  return run.headerEvents;
}

// The common header line: "Name: value" as it is stored, whole in the block, with nothing
// dropped from it, while no trace line is written. It is stored and raised as HeaderLine
// would, without the steps that only other lines need. No, with nothing done, for any other
// line and for one that would overfill the head (HeaderLine then refuses it).
[[gnu::always_inline]] inline IncomingParser::LineTaken IncomingParser::PlainFieldLine(
    Run& run, ConnectionRecord& r, std::string_view line, std::size_t colon) {
  // A name that ends in a space never reads as stored, so the framing rule is not needed.
  if (colon == std::string_view::npos || line.front() == ' ') return LineTaken::No;
  const FieldLine field = SplitFieldLine(line, colon);
  if (field.stored.empty()) return LineTaken::No;
  const std::size_t size = line.size();
  if (r.InputHead.Count() >= kMaxHeadLines || r.HeadSize + size > kMaxHeadSize) {
    return LineTaken::No;
  }
  r.InputHead.AddMade([&](std::string& stored) { stored.append(line); });
  r.HeadSize += static_cast<std::uint32_t>(size);
  NoteFraming(run.notes, field.name, r.InputHead.Count());
  if (!WantsHeaders(run)) return LineTaken::Quietly;
  RaiseHeader(run, field.name, field.value);
  return LineTaken::WithEvent;
}

void IncomingParser::RaiseHeader(Run& run, std::string_view name, std::string_view value) {
  CopyInto(run.texts.name, name);
  CopyInto(run.texts.value, value);
  events_.Header(run.nCID, run.texts.name, run.texts.value);
  Check(run);
}

void IncomingParser::FailBareCr(Run& run, const std::string& traceText) {
  Fail(run, errors::kAmbiguousHead, "Received head holds a carriage return inside a line",
       traceText);
}

void IncomingParser::FailFramingLine(Run& run, std::string_view name,
                                     const std::string& traceText) {
  Fail(run, errors::kAmbiguousHead,
       "Received " + std::string(name) + " header holds characters that its line may not hold",
       traceText);
}

void IncomingParser::EndOfHead(Run& run, ConnectionRecord& r, const std::string& traceText) {
  enum class Framing { None, Length, Chunked, UntilClose };
  Framing framing = Framing::None;
  std::int32_t length = 0;
  // A response without a body needs none of the framing headers.
  const bool noBody = HasNoBody(r);
  // The lines noted while they were stored are read when this run stored them all.
  const bool noted = run.notes.valid && run.notes.lines == r.InputHead.Count();
  ReceivedQueries::FramingValues values;
  if (!noBody) {
    values = noted ? FramingAt(r.InputHead, run.notes) : ReceivedQueries::LookupFraming(r);
  }
  if (noBody) {
    framing = Framing::None;
  } else if (values.coding && fieldvalues::LastCodingIsChunked(*values.coding)) {
    framing = Framing::Chunked;
  } else if (values.length) {
    const fieldvalues::LeadingNumber number = fieldvalues::ReadLeadingNumber(*values.length);
    if (!FitsInt32(number)) {
      Fail(run, errors::kBodyLengthOutOfRange, "Received Content-Length does not fit 32 bits",
           traceText);
      return;
    }
    length = static_cast<std::int32_t>(number.Value);
    framing = length > 0 ? Framing::Length : Framing::None;
  } else if (r.IsResponse) {
    // A response without length or chunked coding ends when the server closes.
    framing = Framing::UntilClose;
  }

  // A request framed one way that another parser may frame another is the last one read.
  if (run.nCID > 0 && !r.IsResponse && (values.coding || values.length) &&
      ReceivedQueries::FramingIsAmbiguous(r.InputHead)) {
    r.ReadNoMore = true;
  }

  bool expectContinue = false;
  if (!r.IsResponse && (framing == Framing::Length || framing == Framing::Chunked)) {
    const auto& expect = values.expect;
    expectContinue = expect && fieldvalues::EqualsIgnoreCase(*expect, "100-continue") &&
                     !fieldvalues::OlderThanHttp11(r.ProtocolVersion);
  }

  r.BodyLength = length;
  r.BodyReceived = 0;
  r.BodyUntilClose = framing == Framing::UntilClose;
  switch (framing) {
    case Framing::None:
      Complete(run, r);
      break;
    case Framing::Length:
    case Framing::UntilClose:
      r.State = ReceiveState::Body;
      break;
    case Framing::Chunked:
      r.State = ReceiveState::Chunk;
      break;
  }

  if (!RaiseTrace(run, traceText)) return;
  if (events_.Sink()) {
    events_.StartTransfer(run.nCID);
    if (!Check(run)) return;
  }
  if (expectContinue) {
    observer_.ContinueExpected(run.nCID);
    if (!Check(run)) return;
  }
  if (framing == Framing::None) RaiseCompletion(run);
}

void IncomingParser::ChunkSizeLine(Run& run, ConnectionRecord& r, std::string_view line,
                                   std::uint8_t flags) {
  const std::string& traceText = TraceText(run, line);
  // The line keeps only hex digits and ";", so the size part is all hex digits or empty;
  // an extension after ";" never changes the size.
  const fieldvalues::ChunkSize size = fieldvalues::ReadChunkSize(genlib::GetField(line, ";", 1));
  r.LineBuffer.clear();
  if (!size.Valid) {
    Fail(run, errors::kBadChunkSize, "Received chunk-size line holds no hex digit", traceText);
    return;
  }
  // A sign, a 0x, a blank in front or other bytes that the line dropped: another parser
  // may read a different size, or none.
  if (flags & (kSizeNotHex | kBareCr)) {
    Fail(run, errors::kBadChunkSize, "Received chunk size is not a plain hex number", traceText);
    return;
  }
  if (!size.Fits) {
    Fail(run, errors::kBodyLengthOutOfRange, "Received chunk size does not fit 32 bits", traceText);
    return;
  }
  if (size.Value > 0) {
    r.BodyLength = size.Value;
    r.BodyReceived = 0;
    r.State = ReceiveState::ChunkData;
  } else {
    r.State = ReceiveState::Footer;
  }
  RaiseTrace(run, traceText);
}

void IncomingParser::TrailerLine(Run& run, ConnectionRecord& r, std::string_view line,
                                 std::size_t colon) {
  const std::string& traceText = TraceText(run, line);
  if (line.empty()) {
    Complete(run, r);
    if (!RaiseTrace(run, traceText)) return;
    RaiseCompletion(run);
    return;
  }
  // Trailer lines are stored behind the header lines and raise no event.
  const std::string_view view(line);
  if (view.front() == ' ') {
    if (!ExtendLastLine(run, r, CutLeadingSpaces(view), traceText)) return;
  } else if (colon != std::string_view::npos) {
    const FieldLine field = SplitFieldLine(view, colon);
    if (!StoreFieldLine(run, r, field.name, field.value, field.stored, traceText)) return;
  }
  r.LineBuffer.clear();
  RaiseTrace(run, traceText);
}

void IncomingParser::FeedBody(Run& run, ConnectionRecord& r, std::string_view block,
                              std::size_t& pos) {
  MessageBody& body = r.InputBody;
  const bool untilClose = r.BodyUntilClose;
  // One run of bytes is taken at a time: up to the next line feed, the end of the body or
  // the 4096th character of the line, whichever comes first.
  const std::size_t open = body.Size() - body.OpenBegin();
  std::size_t take = std::min(block.size() - pos, open < kBodyPiece ? kBodyPiece - open : 0);
  if (!untilClose) {
    const std::int64_t remaining =
        static_cast<std::int64_t>(r.BodyLength) - static_cast<std::int64_t>(r.BodyReceived);
    take =
        std::min<std::size_t>(take, static_cast<std::size_t>(std::max<std::int64_t>(remaining, 0)));
  }
  const char* start = block.data() + pos;
  const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', take));
  const std::size_t count = lineFeed ? static_cast<std::size_t>(lineFeed - start) : take;
  body.Append(std::string_view(start, count));
  const std::size_t consumed = count + (lineFeed ? 1 : 0);
  pos += consumed;
  AddReceived(r, consumed);

  // The length test comes before the piece test: a line of exactly 4096 characters that
  // ends the body is delivered once, as a traced line.
  const bool complete = !untilClose && r.BodyReceived >= r.BodyLength;
  const bool piece = !lineFeed && !complete && body.Size() - body.OpenBegin() >= kBodyPiece;
  if (!lineFeed && !complete && !piece) return;

  // A piece of a long line is traced with the rest of its line, not on its own.
  if (piece) {
    run.texts.trace.clear();
  } else {
    TraceText(run, body.Open());
  }
  const std::string& traceText = run.texts.trace;
  std::string& data = run.texts.data;
  if (events_.Sink()) {
    CopyInto(data, body.Open());
  } else {
    data.clear();
  }
  if (lineFeed) {
    body.CloseLine();
  } else {
    body.CloseElement();
  }
  if (complete) Complete(run, r);
  if (!RaiseTrace(run, traceText)) return;
  if (!RaiseTransfer(run, data)) return;
  if (complete) RaiseCompletion(run);
}

void IncomingParser::FeedChunkData(Run& run, ConnectionRecord& r, std::string_view block,
                                   std::size_t& pos) {
  MessageBody& body = r.InputBody;
  if (r.BodyReceived < r.BodyLength) {
    // The chunk's data is taken whole, line feeds included.
    const std::size_t take = std::min<std::size_t>(
        block.size() - pos, static_cast<std::size_t>(r.BodyLength - r.BodyReceived));
    body.Append(block.substr(pos, take));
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
  const std::string& traceText = TraceText(run, body.Open());
  std::string& data = run.texts.data;
  if (events_.Sink()) {
    CopyInto(data, body.Open());
  } else {
    data.clear();
  }
  body.CloseElement();
  r.State = ReceiveState::Chunk;
  if (!RaiseTrace(run, traceText)) return;
  RaiseTransfer(run, data);
}

void IncomingParser::FinishAtClose(Run& run) {
  ConnectionRecord& r = table_[run.nCID];
  if (r.Failed || r.State != ReceiveState::Body || !r.BodyUntilClose) return;
  MessageBody& body = r.InputBody;
  // The bytes after the last line feed (or the last piece) are the body's last element;
  // a body that ended with its line feed has nothing more to deliver.
  const bool deliver = body.Size() > body.OpenBegin();
  std::string& traceText = run.texts.trace;
  std::string& data = run.texts.data;
  traceText.clear();
  data.clear();
  if (deliver) {
    TraceText(run, body.Open());
    if (events_.Sink()) CopyInto(data, body.Open());
    body.CloseElement();
  }
  Complete(run, r);
  if (deliver) {
    if (!RaiseTrace(run, traceText)) return;
    if (!RaiseTransfer(run, data)) return;
  }
  RaiseCompletion(run);
}

void IncomingParser::Complete(Run& run, ConnectionRecord& r) {
  r.State = ReceiveState::Idle;
  r.BodyUntilClose = false;
  // Until EndTransfer and Request are raised they are owed: a handler that throws before
  // them does not lose them, the next parse of the entry raises them first.
  r.CompletionOwed = run.nCID > 0 && events_.Sink() ? 2 : 0;
  if (r.ReadNoMore) {
    run.stopped = true;
    std::string().swap(r.PendingInput);
    r.InputEnded = false;
  }
  // Only the client's own response ends its wait, and an interim one does not.
  if (run.nCID == 0 && !IsInterim(r)) r.ResponseReceived = true;
  // The Request event names what the request line said, even if a handler of an event
  // raised before it changes the entry.
  if (run.nCID > 0 && events_.Sink()) {
    CopyInto(run.texts.method, r.RequestMethod);
    CopyInto(run.texts.url, r.RequestURL);
  } else {
    run.texts.method.clear();
    run.texts.url.clear();
  }
  if (r.LineBuffer.capacity() > kLineKeepCapacity) std::string().swap(r.LineBuffer);
}

void IncomingParser::RaiseCompletion(Run& run) {
  if (!events_.Sink()) return;
  if (run.nCID > 0) run.record.CompletionOwed = 1;
  events_.EndTransfer(run.nCID);
  if (!Check(run)) return;
  if (run.nCID > 0) {
    run.record.CompletionOwed = 0;
    events_.Request(run.nCID, run.texts.method, run.texts.url);
    Check(run);
  }
}

void IncomingParser::RaiseOwed(Run& run) {
  ConnectionRecord& r = run.record;
  if (r.CompletionOwed == 0) return;
  if (!events_.Sink() || run.nCID == 0) {
    r.CompletionOwed = 0;
    return;
  }
  // No start line has been read since: the entry still names the completed request.
  CopyInto(run.texts.method, r.RequestMethod);
  CopyInto(run.texts.url, r.RequestURL);
  if (r.CompletionOwed == 2) {
    r.CompletionOwed = 1;
    events_.EndTransfer(run.nCID);
    if (!Check(run)) return;
  }
  r.CompletionOwed = 0;
  events_.Request(run.nCID, run.texts.method, run.texts.url);
  Check(run);
}

bool IncomingParser::WriteTrace(Run& run, const std::string& traceText) {
  trace_.Write(run.nCID, traceText);
  return Check(run);
}

bool IncomingParser::RaiseTransfer(Run& run, const std::string& data) {
  if (!events_.Sink()) return true;
  events_.Transfer(run.nCID, data);
  return Check(run);
}

void IncomingParser::Fail(Run& run, int number, const std::string& description,
                          const std::string& traceText) {
  ConnectionRecord& r = table_[run.nCID];
  r.Failed = true;
  std::string().swap(r.LineBuffer);
  std::string().swap(r.PendingInput);
  r.InputEnded = false;
  run.stopped = true;
  auto sameConnection = [&] {
    const ConnectionRecord& after = table_[run.nCID];
    return after.Serial == run.serial && after.ConnectionId == run.connectionId;
  };
  if (!traceText.empty()) {
    try {
      trace_.Write(run.nCID, traceText);
    } catch (...) {
      // The owner must still drop the connection, or it would stay open taking nothing;
      // the trace handler's exception goes on to the host.
      if (sameConnection()) {
        try {
          observer_.Malformed(run.nCID, number, description);
        } catch (...) {
        }
      }
      throw;
    }
    // The trace handler may have let the connection go; its owner then knows already.
    if (!sameConnection()) return;
  }
  observer_.Malformed(run.nCID, number, description);
}

bool IncomingParser::CheckChanged(Run& run) {
  ConnectionRecord& r = run.record;
  if (r.Serial != run.serial) {
    run.blockDone = true;
    if (!r.Failed && (run.nCID == 0 || r.ConnectionId == run.nCID)) {
      // A new connection holds the entry; the text queued since it came is its own (taking
      // the entry dropped the old connection's), and the old connection's close is not.
      run.serial = r.Serial;
      run.connectionId = r.ConnectionId;
      r.InputEnded = false;
    } else {
      run.stopped = true;
      std::string().swap(r.PendingInput);
      r.InputEnded = false;
    }
    return false;
  }
  if (r.ConnectionId != run.connectionId || r.Failed) {
    run.stopped = true;
    std::string().swap(r.PendingInput);
    r.InputEnded = false;
    return false;
  }
  return true;
}

void IncomingParser::BuildTraceText(std::string_view line, std::string& text) {
  text.reserve(line.size() + 5);
  text.append("<-- ");
  text.append(line);
  text.push_back('\n');
}

}  // namespace netlace
