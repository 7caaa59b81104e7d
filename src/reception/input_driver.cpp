// The input driver: received text to the parser, the parser's events to the host, and the
// rules of re-entry between them.
#include "reception/input_driver.hpp"

#include <exception>
#include <new>
#include <span>
#include <utility>

namespace netlace {
namespace {

// Texts longer than this are not kept for the next event once a parse is done.
constexpr std::size_t kTextKeepCapacity = 16 * 1024;

void Shrink(std::string& text) noexcept {
  if (text.capacity() > kTextKeepCapacity) std::string().swap(text);
}

// Makes to a copy of from, in the storage to has.
inline void CopyInto(std::string& to, std::string_view from) {
  to.clear();
  to.append(from);
}

// A line read is traced as "<-- ", its text and a line feed, which shows escaped.
constexpr std::string_view kReadPrefix = "<-- ";
constexpr std::string_view kReadSuffix = "[10]";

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

}  // namespace

// One level of parsing: claims the texts of its depth for as long as it runs, also when a
// host handler throws through it.
class InputDriver::Frame {
 public:
  explicit Frame(InputDriver& driver) : driver_(driver) {
    if (driver_.texts_.size() <= driver_.depth_)
      driver_.texts_.push_back(std::make_unique<Texts>());
    texts_ = driver_.texts_[driver_.depth_].get();
    ++driver_.depth_;
  }
  ~Frame() {
    --driver_.depth_;
    // A long line or a large chunk is not kept in memory after the parse that needed it.
    Shrink(texts_->name);
    Shrink(texts_->value);
    Shrink(texts_->data);
    Shrink(texts_->method);
    Shrink(texts_->url);
    Shrink(texts_->block);
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Texts& texts() const noexcept { return *texts_; }

 private:
  InputDriver& driver_;
  Texts* texts_;
};

// One outermost parse of an entry: which connection it feeds and whether to go on.
struct InputDriver::Run {
  std::int16_t nCID;
  std::uint32_t serial;
  std::int16_t connectionId;
  // The entry, looked up once: the table never moves an entry, and whose connection it
  // carries is told by serial and connectionId after every host call.
  ConnectionRecord& record;
  // The texts this parse raises its events with.
  Texts& texts;
  // The text being walked belongs to a connection that no longer holds the entry.
  bool blockDone = false;
  // Nothing more is to be parsed in this run.
  bool stopped = false;
  // The sink last asked whether it wants Header and Transfer events, and its answers.
  const NetlaceEvents* headerSink = nullptr;
  bool headerEvents = false;
  bool transferEvents = false;
};

InputDriver::InputDriver(ConnectionTable& table, const TraceWriter& trace,
                         const EventDispatch& events, InputOwner& owner, MessageLoop& loop)
    : table_(table), trace_(trace), events_(events), owner_(owner), loop_(loop) {}

InputDriver::~InputDriver() = default;

// A handler may have let the loop run: the text being walked is only fed on while the entry
// still carries the connection it came from.
inline bool InputDriver::Check(Run& run) {
  const ConnectionRecord& r = run.record;
  if (r.Serial == run.serial && r.ConnectionId == run.connectionId && !r.Failed) return true;
  return CheckChanged(run);
}

bool InputDriver::CheckChanged(Run& run) {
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
      Stop(run);
    }
    return false;
  }
  if (r.ConnectionId != run.connectionId || r.Failed) {
    Stop(run);
    return false;
  }
  return true;
}

void InputDriver::Stop(Run& run) {
  run.stopped = true;
  std::string().swap(run.record.PendingInput);
  run.record.InputEnded = false;
}

// A sink is asked once per parse, and again only when a handler has replaced it.
inline bool InputDriver::WantsHeaders(Run& run) {
  if (events_.Sink() != run.headerSink) {
    run.headerSink = events_.Sink();
    run.headerEvents = events_.WantsHeaders();
    run.transferEvents = events_.WantsTransfers();
  }
  return run.headerEvents;
}

// What the parser is to report is read again before every step: a handler may have switched
// tracing or replaced the sink.
inline ParseOptions InputDriver::Options(Run& run) {
  ParseOptions options;
  options.client = run.nCID == 0;
  options.trace = trace_.On(run.nCID);
  options.headerEvents = WantsHeaders(run);
  options.bodyEvents = options.trace || run.transferEvents;
  options.strict = strict_;
  options.maxBody = run.nCID == 0 ? maxResponseBody_ : maxRequestBody_;
  return options;
}

void InputDriver::Receive(std::int16_t nCID, std::string_view data) {
  if (!table_.Contains(nCID)) return;
  ConnectionRecord& record = table_[nCID];
  if (record.Failed) return;
  if (nCID == 0 && record.ResponseReceived && !data.empty()) {
    // Text after the response the client waited for: nobody asked for it. The connection is
    // out of step and is not used again.
    record.ReadNoMore = true;
    return;
  }
  // After a message whose framing can be read more than one way, nothing is read: what
  // follows it may be what another parser took for its body.
  if (record.ReadNoMore && record.State == ReceiveState::Idle) data = {};
  if (record.ParseDepth > 0 || (record.AwaitingAnswer && record.CompletionOwed == 0)) {
    // A handler further up is still walking an earlier block of this connection, or the
    // request before waits for its answer: the text waits its turn, so the stream is read in
    // the order it arrived. (The events owed for that request come first: the host answers
    // on its Request event.)
    try {
      record.PendingInput.append(data);
    } catch (const std::bad_alloc&) {
      OutOfMemory(nCID);
    }
    return;
  }
  if (data.empty() && record.PendingInput.empty() && record.CompletionOwed == 0 &&
      !record.LimitPending) {
    return;
  }
  Parse(record, nCID, [&](Run& run) {
    if (record.PendingInput.empty() && record.CompletionOwed == 0) {
      Walk(run, data);
    } else {
      // Text left by a parse that a handler interrupted comes first, and before it the
      // events of the message that parse completed.
      try {
        record.PendingInput.append(data);
      } catch (const std::bad_alloc&) {
        OutOfMemory(run);
        return;
      }
      RaiseOwed(run);
    }
    Drain(run);
  });
}

void InputDriver::End(std::int16_t nCID) {
  if (!table_.Contains(nCID)) return;
  ConnectionRecord& record = table_[nCID];
  if (record.Failed) return;
  record.InputEnded = true;
  // Inside a parse of this entry the close waits until the text queued before it is in.
  if (record.ParseDepth > 0) return;
  Parse(record, nCID, [&](Run& run) {
    RaiseOwed(run);
    Drain(run);
  });
}

// One outermost parse of an entry: its texts, its depth and its run, also when a handler
// throws through it (the close it was to apply is then forgotten with the rest of the run).
template <typename Body>
void InputDriver::Parse(ConnectionRecord& record, std::int16_t nCID, Body body) {
  Frame frame(*this);
  DepthGuard depth(record);
  Run run{nCID, record.Serial, record.ConnectionId, record, frame.texts()};
  try {
    body(run);
  } catch (...) {
    table_[nCID].InputEnded = false;
    throw;
  }
}

void InputDriver::DataArrived(std::int16_t nCID) {
  if (!table_.Contains(nCID)) return;
  // A local text: a nested notice of another connection must not overwrite the block that an
  // outer parse is still walking.
  Frame frame(*this);
  std::string& received = frame.texts().block;
  for (;;) {
    const ConnectionRecord& entry = table_[nCID];
    // While a handler of this connection waits further up (SendResponse from its Request
    // event, say), or its request waits for a late answer, what arrives is queued in the
    // entry. A peer that goes on sending would grow that queue without end, so past a bound
    // the bytes stay in the socket: it stops reading and the peer is held back. They are
    // taken once the entry's turn comes again.
    if ((entry.ParseDepth > 0 || entry.AwaitingAnswer) &&
        entry.PendingInput.size() >= kMaxQueuedInput) {
      return;
    }
    const std::uint32_t serial = entry.Serial;
    try {
      owner_.TakeInput(nCID, received);
    } catch (const std::bad_alloc&) {
      OutOfMemory(nCID);
      return;
    }
    try {
      Receive(nCID, received);
    } catch (...) {
      ResumeLater(nCID, serial);
      throw;
    }
    // Bytes that notices inside the parse left in the source (of this connection, or of one
    // that took the entry meanwhile) are taken now, unless this call is itself nested in a
    // parse of the entry, which will take them when it is done.
    if (table_[nCID].ParseDepth > 0) return;
    try {
      ReadInPlace(nCID);
    } catch (...) {
      ResumeLater(nCID, serial);
      throw;
    }
    if (table_[nCID].ParseDepth > 0) return;
    owner_.InputDrained(nCID);
    if (nCID > 0 && table_[nCID].ConnectionId != nCID) return;
    if (owner_.InputWaiting(nCID) == 0) return;
  }
}

// A stored body framed by its length whose elements nobody is shown goes from the source
// straight into its storage, a large read at a time, instead of through the read-ahead and
// a block. The parser reads the bytes where they were written, so the elements, the limits
// and the events are those of Step; only the copies are saved. A parse of the entry that
// runs, text that waits, a request that waits for its answer or events still owed leave the
// bytes to the usual way, which keeps their order.
void InputDriver::ReadInPlace(std::int16_t nCID) {
  ConnectionRecord& record = table_[nCID];
  if (record.State != ReceiveState::Body || record.Failed || record.ParseDepth > 0 ||
      !record.PendingInput.empty() || record.AwaitingAnswer || record.CompletionOwed != 0 ||
      record.InputEnded) {
    return;
  }
  Parse(record, nCID, [&](Run& run) {
    std::size_t read = 0;
    // A peer that sends fast does not keep the loop from the other connections: past
    // kMaxReadInPlace the rest waits for the socket's next turn.
    while (!run.stopped && !run.blockDone && read < kMaxReadInPlace) {
      const ParseOptions options = Options(run);
      std::size_t written = 0;
      try {
        const std::span<char> room = parser_.BodyRoom(record, record, options);
        if (room.empty()) break;
        written = owner_.ReadInput(nCID, room.data(), room.size());
      } catch (const std::bad_alloc&) {
        OutOfMemory(run);
        return;
      }
      if (written == 0) break;
      read += written;
      ParseEvent event = parser_.BodyWritten(record, record, written, options);
      if (event.kind != ParseEventKind::NeedMore) Raise(run, event, false);
    }
    Drain(run);
  });
}

void InputDriver::Answered(std::int16_t nCID) {
  if (!table_.Contains(nCID)) return;
  ConnectionRecord& r = table_[nCID];
  if (!r.AwaitingAnswer) {
    // An answer to a request still being read (from StartTransfer, say) counts for it.
    if (r.State != ReceiveState::Idle && r.State != ReceiveState::Unset) r.Answered = true;
    return;
  }
  r.AwaitingAnswer = false;
  // Inside a parse of the entry (the answer came from a handler), that parse reads on. A
  // late answer lets the next request be read on the next turn of the loop, not inside the
  // host's call.
  if (r.ParseDepth == 0) ResumeLater(nCID, r.Serial);
}

bool InputDriver::WaitsForAnswer(std::int16_t nCID) const {
  if (nCID < 1 || !table_.Contains(nCID)) return false;
  const ConnectionRecord& r = table_[nCID];
  if (r.AwaitingAnswer) return true;
  // A request still being read: its start line is in, its answer has not gone.
  return !r.Answered && r.State != ReceiveState::Idle && r.State != ReceiveState::Unset;
}

void InputDriver::MarkContinued(std::int16_t nCID) {
  if (table_.Contains(nCID)) table_[nCID].Continued = true;
}

bool InputDriver::Continued(std::int16_t nCID) const {
  return table_.Contains(nCID) && table_[nCID].Continued;
}

void InputDriver::StoreBody(std::int16_t nCID, bool on) {
  table_.At(nCID).StoreBody = on;
}

bool InputDriver::BodyStored(std::int16_t nCID) const {
  return table_.Contains(nCID) && !table_[nCID].BodyDropped;
}

void InputDriver::LatchStoring(ConnectionRecord& record) noexcept {
  record.BodyDropped = !record.StoreBody;
}

bool InputDriver::Parsing(std::int16_t nCID) const {
  return table_.Contains(nCID) && table_[nCID].ParseDepth > 0;
}

void InputDriver::ResumeLater(std::int16_t nCID, std::uint32_t serial) {
  if (nCID == 0) return;  // the client's wait takes its own text
  loop_.Post([this, alive = std::weak_ptr<char>(alive_), nCID, serial] {
    if (alive.expired() || !table_.Contains(nCID)) return;
    const ConnectionRecord& r = table_[nCID];
    if (r.Serial != serial || r.ConnectionId != nCID) return;
    if (r.ParseDepth > 0) return;  // an outer parse will take it
    Receive(nCID, std::string_view());
    if (table_[nCID].Serial == serial && table_[nCID].ConnectionId == nCID &&
        table_[nCID].ParseDepth == 0) {
      if (owner_.InputWaiting(nCID) > 0) {
        DataArrived(nCID);
      } else {
        owner_.InputDrained(nCID);
      }
    }
  });
}

void InputDriver::Drain(Run& run) {
  ConnectionRecord& r = run.record;
  for (;;) {
    if (run.stopped) return;
    run.blockDone = false;
    if (r.PendingInput.empty() || r.AwaitingAnswer) break;
    std::string block;
    block.swap(r.PendingInput);
    Walk(run, block);
  }
  if (r.InputEnded && !r.AwaitingAnswer) {
    r.InputEnded = false;
    FinishAtClose(run);
  }
}

// The event is made in place (a step of a header line is on the short path of every
// request); an allocation that fails in the parser stops the run, and the step reads as
// NeedMore.
inline ParseEvent InputDriver::Step(Run& run, std::string_view block, std::size_t& pos) {
  try {
    return parser_.Step(run.record, run.record, block, pos, Options(run));
  } catch (const std::bad_alloc&) {
    OutOfMemory(run);
    return ParseEvent{};
  }
}

void InputDriver::Walk(Run& run, std::string_view block) {
  std::size_t pos = 0;
  try {
    while (!run.stopped && !run.blockDone) {
      ConnectionRecord& r = run.record;
      if (r.AwaitingAnswer) {
        // The next request waits until the one before has its answer; what is left of the
        // block goes in front of any text queued meanwhile.
        if (pos < block.size()) {
          try {
            r.PendingInput.insert(0, block.substr(pos));
          } catch (const std::bad_alloc&) {
            OutOfMemory(run);
          }
        }
        return;
      }
      ParseEvent event = Step(run, block, pos);
      if (event.kind == ParseEventKind::NeedMore) return;
      // A traced start line or header line without a Header event: the lines that follow are
      // likely to need no event of their own either.
      const bool quiet =
          event.traced && ((event.kind == ParseEventKind::HeaderLine && !event.header) ||
                           event.kind == ParseEventKind::StartLine);
      Raise(run, event, pos < block.size());
      if (quiet) TraceQuietLines(run, block, pos);
    }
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

// A head whose lines only the trace shows (the sink takes no Header events) is read line by
// line without an event for each: every line is stored, then traced, and the entry checked,
// in the order the events would have taken, until a line needs Step.
void InputDriver::TraceQuietLines(Run& run, std::string_view block, std::size_t& pos) {
  std::string_view line;
  while (!run.stopped && !run.blockDone && !run.record.AwaitingAnswer) {
    const ParseOptions options = Options(run);
    if (!options.trace) return;
    try {
      if (!parser_.StepQuietHeaderLine(run.record, run.record, block, pos, options, line)) return;
    } catch (const std::bad_alloc&) {
      OutOfMemory(run);
      return;
    }
    trace_.WritePrintable(run.nCID, kReadPrefix, line, kReadSuffix);
    if (!Check(run)) return;
  }
}

void InputDriver::Raise(Run& run, ParseEvent& event, bool moreFollows) {
  ConnectionRecord& r = run.record;
  Texts& t = run.texts;
  const bool sink = events_.Sink() != nullptr;
  // Everything the event shows is copied before the first handler runs: a handler may parse
  // again, and the event's views are the parser's. The trace line is built from the view
  // before its handler, the first to run, is called.
  try {
    switch (event.kind) {
      case ParseEventKind::StartLine:
        // A new message: what was queued for the answer to the one before is gone, and the
        // new one has no answer yet.
        r.OutputHead.Clear();
        r.OutputBody.Clear();
        r.Answered = false;
        r.Continued = false;
        break;
      case ParseEventKind::HeaderLine:
        if (event.header) {
          CopyInto(t.name, event.name);
          CopyInto(t.value, event.value);
        }
        break;
      case ParseEventKind::BodyElement:
        if (sink && run.transferEvents) {
          CopyInto(t.data, event.data);
        } else {
          t.data.clear();
        }
        break;
      default:
        break;
    }
    if (event.complete && run.nCID > 0 && sink) {
      // The Request event names what the request line said, even if a handler of an event
      // raised before it changes the entry.
      CopyInto(t.method, r.RequestMethod);
      CopyInto(t.url, r.RequestURL);
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory(run);
    return;
  }
  if (event.kind == ParseEventKind::Malformed) {
    RaiseMalformed(run, event);
    return;
  }
  if (event.complete) {
    // Until EndTransfer and Request are raised they are owed: a handler that throws before
    // them does not lose them, the next parse of the entry raises them first.
    r.CompletionOwed = run.nCID > 0 && sink ? 2 : 0;
    if (run.nCID > 0) {
      // The next request is read once this one has its answer.
      if (sink) r.AwaitingAnswer = !r.Answered;
      r.Answered = false;
      if (r.ReadNoMore) Stop(run);
    } else if (!IncomingParser::IsInterim(r, r)) {
      // Only the client's own response ends its wait, and an interim one does not. Nothing
      // after it is read (RFC 9112, section 6.3): a server that sends more than it was asked
      // for is out of step, and the connection is not used again.
      r.ResponseReceived = true;
      if (moreFollows || !r.PendingInput.empty()) r.ReadNoMore = true;
      Stop(run);
    } else if (++r.InterimResponses > kMaxInterimResponses) {
      // A server that sends interim response after interim response may never send the
      // final one; past the bound nothing more is read, and the client's wait gives up.
      r.ReadNoMore = true;
      Stop(run);
    }
  }

  // The host's setting as the head ends holds, unless StartTransfer changes it, also when a
  // handler throws before that: the body is then read on as set.
  if (event.kind == ParseEventKind::HeadEnd) LatchStoring(r);
  if (event.traced) {
    trace_.Write(run.nCID, kReadPrefix, event.text, kReadSuffix);
    if (!Check(run)) return;
  }
  switch (event.kind) {
    case ParseEventKind::HeaderLine:
      if (event.header) {
        events_.Header(run.nCID, t.name, t.value);
        if (!Check(run)) return;
      }
      break;
    case ParseEventKind::HeadEnd:
      if (sink) {
        try {
          events_.StartTransfer(run.nCID);
        } catch (...) {
          // The body is read on later as the host had set it when its handler gave up.
          if (r.Serial == run.serial && r.ConnectionId == run.connectionId) LatchStoring(r);
          throw;
        }
        if (!Check(run)) return;
        // The host has seen the head: whether this message's body is stored is settled
        // now, and a call during the body applies from the next message on.
        LatchStoring(r);
      }
      if (!BodyStarts(run)) return;
      // The client waits for a 100 before it sends the body, unless it has had its answer
      // already (a 413 from StartTransfer) or the host sent the 100 itself: after a final
      // answer, a 100 would be read as the start of the next response.
      if (event.expectContinue && !r.Answered && !r.Continued) {
        owner_.ContinueExpected(run.nCID);
        if (!Check(run)) return;
      }
      break;
    case ParseEventKind::BodyElement:
      if (sink && run.transferEvents) {
        events_.Transfer(run.nCID, t.data);
        if (!Check(run)) return;
      }
      break;
    default:
      break;
  }
  if (event.complete) RaiseCompletion(run);
}

// A body that is to be stored is held to its limit before a byte of it is read (and before
// a 100 Continue asks for it); false when it is refused.
bool InputDriver::BodyStarts(Run& run) {
  ParseEvent refusal;
  try {
    refusal = parser_.BodyStarts(run.record, run.record, Options(run));
  } catch (const std::bad_alloc&) {
    OutOfMemory(run);
    return false;
  }
  if (refusal.kind != ParseEventKind::Malformed) return true;
  RaiseMalformed(run, refusal);
  return false;
}

void InputDriver::RaiseMalformed(Run& run, const ParseEvent& event) {
  Stop(run);
  auto sameConnection = [&] {
    const ConnectionRecord& after = table_[run.nCID];
    return after.Serial == run.serial && after.ConnectionId == run.connectionId;
  };
  const auto number = event.error;
  // The parser's text may be written over by a parse inside the trace handler.
  std::string& description = run.texts.value;
  CopyInto(description, event.description);
  const std::int16_t status = event.refusal;
  if (event.traced) {
    try {
      trace_.Write(run.nCID, kReadPrefix, event.text, kReadSuffix);
    } catch (...) {
      // The owner must still drop the connection, or it would stay open taking nothing;
      // the trace handler's exception goes on to the host.
      if (sameConnection()) {
        try {
          owner_.Malformed(run.nCID, number, description, status);
        } catch (...) {
        }
      }
      throw;
    }
    // The trace handler may have let the connection go; its owner then knows already.
    if (!sameConnection()) return;
  }
  owner_.Malformed(run.nCID, number, description, status);
}

void InputDriver::RaiseCompletion(Run& run) {
  if (!events_.Sink()) return;
  if (run.nCID > 0) run.record.CompletionOwed = 1;
  events_.EndTransfer(run.nCID);
  if (!Check(run)) return;
  if (run.nCID > 0) {
    run.record.CompletionOwed = 0;
    RaiseRequest(run);
  }
}

void InputDriver::RaiseRequest(Run& run) {
  try {
    events_.Request(run.nCID, run.texts.method, run.texts.url);
  } catch (...) {
    // A handler that failed will not answer: the requests behind this one are not held
    // back for an answer that never comes.
    if (run.record.Serial == run.serial) run.record.AwaitingAnswer = false;
    throw;
  }
  Check(run);
}

void InputDriver::RaiseOwed(Run& run) {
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
  RaiseRequest(run);
}

void InputDriver::FinishAtClose(Run& run) {
  ParseEvent event = [&] {
    try {
      return parser_.Close(run.record, run.record, Options(run));
    } catch (const std::bad_alloc&) {
      OutOfMemory(run);
      return ParseEvent{};
    }
  }();
  if (event.kind != ParseEventKind::NeedMore) Raise(run, event, false);
}

void InputDriver::OutOfMemory(Run& run) {
  Stop(run);
  OutOfMemory(run.nCID);
}

void InputDriver::OutOfMemory(std::int16_t nCID) {
  ConnectionRecord& r = table_[nCID];
  // The parser may have stopped anywhere: nothing more of the stream is read, and what the
  // entry holds is given back first, so that the answer and the events have room.
  r.Failed = true;
  r.InputEnded = false;
  std::string().swap(r.PendingInput);
  std::string().swap(r.LineBuffer);
  r.BodyPiece.Release();
  r.InputBody.Clear();
  r.InputHead.Clear();
  // The owner drops the connection; an exception of the host's handlers goes on to the host.
  owner_.Malformed(nCID, errors::kOutOfMemory,
                   "Out of memory while reading the input of connection " + std::to_string(nCID) +
                       "; the connection is closed",
                   503);
}

}  // namespace netlace
