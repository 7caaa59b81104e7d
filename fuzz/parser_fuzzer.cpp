// libFuzzer target for the incoming message parser.
//
// The first bytes of an input choose the connection (server or client entry), tracing, a
// HEAD request on the client, strict reading, a small body limit, bodies not stored, how the
// text is cut into blocks and how the blocks arrive: one after the other, from inside event
// handlers (nested, as during SendResponse's wait), or with one handler throwing. Whatever the
// choice, the parser must not crash, must keep its invariants at every event, and must end with
// what one whole block gives: the same events, trace lines and stored lines (after a throw: the
// same stored lines).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "support/answering_events.hpp"

namespace {

using netlace::ConnectionRecord;
using netlace::ReceiveState;

// Stops the run with a message that names the broken invariant.
void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// What must hold of an entry between any two characters.
void CheckRecord(const ConnectionRecord& r) {
  Require(r.LineBuffer.find('\n') == std::string::npos, "line buffer holds a line feed");
  Require(r.LineBuffer.size() <= netlace::IncomingParser::kMaxHeadLine, "line buffer too long");
  switch (r.State) {
    case ReceiveState::Unset:
    case ReceiveState::Idle:
    case ReceiveState::Header:
    case ReceiveState::Body:
    case ReceiveState::Chunk:
    case ReceiveState::ChunkData:
    case ReceiveState::Footer:
      break;
    default:
      Require(false, "state is none of the six words");
  }
  const netlace::MessageBody& body = r.InputBody;
  Require(body.OpenBegin() <= body.Size(), "open element beyond the bytes");
  if (r.State == ReceiveState::Body) {
    Require(body.Size() - body.OpenBegin() < netlace::IncomingParser::kBodyPiece,
            "body line not cut at 4096");
    Require(r.BodyUntilClose || r.BodyReceived < r.BodyLength, "body counted past its length");
  }
  if (r.State == ReceiveState::ChunkData) {
    Require(r.BodyReceived <= r.BodyLength, "chunk counted past its size");
  }
  if (r.BodyDropped) {
    Require(body.Size() == 0 && body.Count() == 0, "a body not stored was stored");
    Require(r.BodyPiece.size() <= netlace::IncomingParser::kDroppedChunkPiece,
            "piece of a body not stored too large");
    if (r.State == ReceiveState::Body) {
      Require(r.BodyPiece.size() < netlace::IncomingParser::kBodyPiece,
              "line of a body not stored not cut at 4096");
    }
  }
  Require(r.InputHead.Count() <= netlace::IncomingParser::kMaxHeadLines, "too many head lines");
  Require(r.ParseDepth >= 0 && r.ParseDepth <= 1, "parse depth out of range");
}

// What must hold of the stored body once a run is over: every element a range of the bytes,
// in order, none overlapping.
void CheckBody(const netlace::MessageBody& body) {
  const char* begin = body.Bytes().data();
  const char* end = begin + body.Size();
  const char* previous = begin;
  const std::size_t stored = std::min(body.Count(), netlace::MessageBody::kMaxStoredElements);
  for (std::size_t i = 1; i <= stored; ++i) {
    const std::string_view element = body.Element(i);
    Require(element.data() >= previous && element.data() + element.size() <= end,
            "element outside the bytes");
    previous = element.data() + element.size();
  }
}

enum class Delivery { InTurn, Nested, Throwing };

// One loop for every run: the driver posts nothing when it is fed directly, so the loop only
// has to exist.
netlace::MessageLoop& Loop() {
  static netlace::MessageLoop loop;
  return loop;
}

// A sink that may decline Header events, as a host that reads no header does: the driver then
// reads most header lines without an event of their own.
struct FuzzEvents : netlace::testing::AnsweringEvents {
  bool headerEvents = true;
  bool WantsHeaderEvents() const override { return headerEvents; }
};

struct Rig {
  FuzzEvents sink;
  netlace::EventDispatch events;
  netlace::TraceWriter trace{events};
  netlace::ConnectionTable table;
  netlace::testing::RecordingObserver observer{&sink.log};
  netlace::InputDriver input{table, trace, events, observer, Loop()};
  std::int16_t nCID;

  Rig(bool server, bool tracing, bool headRequest, bool strict, std::uint32_t bodyLimit,
      bool headerEvents, bool storeBody) {
    sink.headerEvents = headerEvents;
    input.Strict(strict);
    sink.driver = &input;
    input.MaxBodySize(bodyLimit);
    input.MaxResponseBodySize(bodyLimit);
    events.SetSink(&sink);
    trace.SetClock([] { return 0.0; });
    trace.SetClient(tracing);
    trace.SetServer(tracing);
    const int entry = table.TakeEntry("127.0.0.1");
    nCID = static_cast<std::int16_t>(server ? entry : 0);
    table[0].ExpectNoBody = headRequest;
    input.StoreBody(nCID, storeBody);
  }

  std::vector<std::string> Stored() { return Stored(table[nCID]); }

  static std::vector<std::string> Stored(const ConnectionRecord& r) {
    std::vector<std::string> lines = r.InputHead.Lines();
    lines.push_back(std::string(netlace::ReceiveStateWord(r.State)) + "|" + r.LineBuffer + "|" +
                    r.ProtocolVersion + "|" + r.RequestMethod + "|" + r.RequestURL + "|" +
                    std::to_string(r.StatusCode) + "|" + r.StatusDescription + "|" +
                    std::to_string(r.BodyLength) + "|" + std::to_string(r.BodyReceived) + "|" +
                    (r.Failed ? "failed" : "") + (r.ResponseReceived ? "received" : "") +
                    (r.ReadNoMore ? "|no more" : "") + (r.BodyDropped ? "|dropped " : "") +
                    std::string(r.BodyPiece.View()));
    for (std::size_t i = 1; i <= r.InputBody.Count(); ++i) {
      lines.emplace_back(r.InputBody.Element(i));
    }
    lines.emplace_back(r.InputBody.Bytes());
    return lines;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const bool server = flags & 1;
  // Rarely, the text's last character is repeated until the line passes the 64 KiB limit
  // (in bulk, so this stays cheap; one input in a few hundred, and without trace lines).
  const bool grow = (flags & 0xC0) == 0xC0 && data[3] < 4;
  const bool tracing = (flags & 2) && !grow;
  // In one input of four, bodies may hold a few dozen bytes at most.
  const std::uint32_t bodyLimit =
      (flags & 0xC0) == 0x40 ? 1u + data[3] % 64u : netlace::ParseOptions::kDefaultMaxBody;
  const bool headRequest = flags & 4;
  const bool closeAtEnd = flags & 8;
  // Strict reading on every other input whose second cut byte is odd (it matters only for
  // server connections).
  const bool strict = (data[2] & 1) != 0;
  // Header events declined on every other input whose second cut byte has its second bit set.
  const bool headerEvents = (data[2] & 2) == 0;
  // Bodies are not stored on every other input whose first cut byte is odd.
  const bool storeBody = (data[1] & 1) == 0;
  const Delivery delivery = (flags & 0x30) == 0x10   ? Delivery::Nested
                            : (flags & 0x30) == 0x20 ? Delivery::Throwing
                                                     : Delivery::InTurn;
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  if (grow && !text.empty()) {
    const char last = text.back() == '\n' ? 'x' : text.back();
    text.append(netlace::IncomingParser::kMaxHeadLine + 1, last);
  }

  // Up to three cuts, each a fraction of the text given by one byte.
  std::vector<std::size_t> cuts;
  for (int i = 1; i <= 3; ++i) {
    cuts.push_back(text.size() * data[i] / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> blocks;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    blocks.push_back(std::string_view(text).substr(from, cut - from));
    from = cut;
  }
  blocks.push_back(std::string_view(text).substr(from));

  // The reference: the whole text in one block.
  Rig whole(server, tracing, headRequest, strict, bodyLimit, headerEvents, storeBody);
  whole.sink.onEvent = [&](const std::string&) { CheckRecord(whole.table[whole.nCID]); };
  whole.input.Receive(whole.nCID, text);
  if (closeAtEnd) whole.input.End(whole.nCID);
  CheckRecord(whole.table[whole.nCID]);
  CheckBody(whole.table[whole.nCID].InputBody);

  Rig split(server, tracing, headRequest, strict, bodyLimit, headerEvents, storeBody);
  std::size_t next = 0;
  std::size_t events = 0;
  const std::size_t throwAt = data[1] ^ data[2];
  bool thrown = false;
  split.sink.onEvent = [&](const std::string& line) {
    CheckRecord(split.table[split.nCID]);
    ++events;
    if (delivery == Delivery::Nested && next < blocks.size() && line.rfind("Trace", 0) != 0) {
      // More text arrives while the handler lets the loop run.
      split.input.Receive(split.nCID, blocks[next++]);
    }
    if (delivery == Delivery::Throwing && !thrown && events == throwAt) {
      thrown = true;
      throw std::runtime_error("handler failure");
    }
  };
  while (next < blocks.size()) {
    try {
      split.input.Receive(split.nCID, blocks[next++]);
    } catch (const std::runtime_error&) {
      Require(split.table[split.nCID].ParseDepth == 0, "parse depth kept after a throw");
      split.input.Receive(split.nCID, "");
    }
  }
  if (closeAtEnd) {
    try {
      split.input.End(split.nCID);
    } catch (const std::runtime_error&) {
      // The close was applied before its events; nothing of it is left to redo.
    }
  }
  CheckRecord(split.table[split.nCID]);
  CheckBody(split.table[split.nCID].InputBody);
  Require(split.table[split.nCID].PendingInput.empty(), "text left waiting");

  Require(split.Stored() == whole.Stored(), "blocks give other stored lines than one block");
  if (!thrown) Require(split.sink.log == whole.sink.log, "blocks give other events than one block");
  Require(whole.observer.MalformedCalls() <= 1, "malformed reported more than once");
  return 0;
}
