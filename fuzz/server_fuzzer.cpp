// libFuzzer target for a whole server instance, driven through its notice handlers.
//
// An input is a script: connections accepted into the lowest free entry, blocks of text
// arriving on them, closes, resets, send progress, and what the host does from inside its
// event handlers (answer, let the loop run so that other notices arrive in the middle of a
// handler, throw, end the connection). No socket is opened: the script plays the socket
// layer, calling the listener's notice handlers and the input driver as the listener's own
// data path does, so every run is the same for the same input.
//
// Checks: no crash and no sanitizer report; no event on an entry that no connection holds
// (Error and Disconnected of the connection being dropped aside, and Disconnected at most
// once per connection); every EndTransfer of a request is followed by its Request and every
// Request has its EndTransfer; the requests a connection raised are those its text gives
// when parsed alone in one block, in order, each once (all of them when nothing of its text
// was left unparsed when it ended); between notices, the entries held are exactly the open
// connections, no parse is left running and no connection with malformed input is kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/internals.hpp"

namespace {

// Stops the run with a message that names the broken rule.
void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "rule broken: %s\n", what);
    std::abort();
  }
}

// With NETLACE_FUZZ_LOG set, a replayed input prints what it does, one line per notice,
// event and host action, indented by nesting.
bool Logging() {
  static const bool on = std::getenv("NETLACE_FUZZ_LOG") != nullptr;
  return on;
}

void Log(int depth, const std::string& line) {
  if (Logging()) std::fprintf(stderr, "%*s%s\n", 2 * depth, "", line.c_str());
}

// A text with its control bytes and bytes above 126 shown as [code].
std::string Shown(const std::string& text) {
  std::string shown;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 32 && byte <= 126) {
      shown += ch;
    } else {
      shown += "[" + std::to_string(byte) + "]";
    }
  }
  return shown;
}

// Gives a variable a value for as long as it lives, also when a handler throws.
class Scoped {
 public:
  Scoped(int& variable, int value) : variable_(variable), outer_(variable) { variable = value; }
  ~Scoped() { variable_ = outer_; }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  int& variable_;
  int outer_;
};

// What a host handler throws on purpose; anything else that reaches the script is a fault.
struct HostFailure {};

// The events a host action in the script is meant for (bits 4 to 6 of its op byte).
enum EventKind {
  kRequest,
  kEndTransfer,
  kHeader,
  kTransfer,
  kStartTransfer,
  kDisconnected,
  kError,
  kOther,  // Connected and TraceServer
};

// The op codes: the low four bits of an op byte.
enum Op {
  kAccept = 0,      // a connection into the lowest free entry
  kData = 1,        // a block of text on an open connection (also 12 and 13)
  kClose = 2,       // the peer closes
  kReset = 3,       // the socket reports an error, then the close
  kProgress = 4,    // send progress: bytes sent, bytes remaining
  kArrival = 5,     // a DataArrival notice with no bytes behind it
  kTrace = 6,       // server tracing on or off
  kLateAnswer = 7,  // the host acts on a connection outside any handler
  kAnswer = 8,      // in a handler: query, queue and send
  kPump = 9,        // in a handler: the loop runs, delivering the next notice(s)
  kThrow = 10,      // in a handler: throw
  kEnd = 11,        // in a handler: end the connection, as an answer that closes does
};

constexpr int kMaxConnections = 12;
constexpr int kMaxNesting = 6;

// The bytes of an input, read front to back; past the end every byte reads as 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  std::uint8_t Peek() const { return AtEnd() ? 0 : data_[pos_]; }
  std::uint8_t Byte() { return AtEnd() ? 0 : data_[pos_++]; }
  std::string Text(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One accepted connection as the script knows it.
struct Connection {
  int entry = 0;
  std::uint32_t serial = 0;
  bool open = true;
  // Everything handed to the parser for it, in order.
  std::string fed;
  // What the socket holds back while the entry's queue is full.
  std::string inSocket;
  // The requests raised, "METHOD url".
  std::vector<std::string> requests;
  bool awaitingRequest = false;
  // When it ended: nothing of its text was waiting or being parsed.
  bool parsedAll = true;
};

netlace::MessageLoop& Loop() {
  static netlace::MessageLoop loop;
  return loop;
}

// The requests the text gives when a parser of its own takes it in one block, each answered
// as it is raised.
class RequestList : public netlace::NetlaceEvents {
 public:
  std::vector<std::string> requests;
  netlace::InputDriver* driver = nullptr;
  void Request(std::int16_t nCID, const std::string& method, const std::string& url) override {
    driver->Answered(nCID);
    requests.push_back(method + " " + url);
  }
};

// The requests that text gives to a parser and a connection table of its own.
std::vector<std::string> RequestsOf(const std::string& text) {
  RequestList sink;
  netlace::EventDispatch events;
  events.SetSink(&sink);
  netlace::TraceWriter trace{events};
  netlace::ConnectionTable table;
  netlace::InputOwner owner;
  netlace::InputDriver input{table, trace, events, owner, Loop()};
  sink.driver = &input;
  const int n = table.TakeEntry("127.0.0.1");
  input.Receive(static_cast<std::int16_t>(n), text);
  return sink.requests;
}

class Harness : public netlace::NetlaceEvents {
 public:
  Harness(const std::uint8_t* data, std::size_t size)
      : script_(data, size), endpoint_(Loop(), this), c_(netlace::testing::Internals(endpoint_)) {}

  void Run() {
    while (!script_.AtEnd()) {
      Step();
      RunPosted();
      CheckTable();
    }
    // The peers close; past the end of the script no handler acts any more.
    for (int n = 1; n < static_cast<int>(current_.size()); ++n) {
      if (Loaded(n)) Close(n);
    }
    CheckTable();
    for (const Connection& conn : connections_)
      CheckRequests(conn);
  }

  // NetlaceEvents
  void TraceServer(std::int16_t nCID, const std::string&) override {
    if (Logging()) Log(depth_, "TraceServer " + std::to_string(nCID));
    Held(nCID);
    HostActs(kOther, nCID);
  }
  void Connected(std::int16_t nCID) override {
    if (Logging()) Log(depth_, "Connected " + std::to_string(nCID));
    Held(nCID);
    HostActs(kOther, nCID);
  }
  void Disconnected(std::int16_t nCID) override {
    if (Logging()) Log(depth_, "Disconnected " + std::to_string(nCID));
    Connection& conn = Open(nCID);
    const netlace::ConnectionRecord& r = c_.table[nCID];
    Require(!(r.ConnectionId == nCID && r.Serial != conn.serial),
            "Disconnected raised after the entry went to a new connection");
    Require(r.ConnectionId != nCID, "Disconnected raised while the entry is still held");
    conn.open = false;
    conn.awaitingRequest = false;
    conn.parsedAll = r.ParseDepth == 0 && r.PendingInput.empty() && conn.inSocket.empty() &&
                     r.CompletionOwed == 0;
    current_[static_cast<std::size_t>(nCID)] = -1;
    HostActs(kDisconnected, nCID);
  }
  void Header(std::int16_t nCID, const std::string&, const std::string&) override {
    if (Logging()) Log(depth_, "Header " + std::to_string(nCID));
    Parsed(nCID);
    HostActs(kHeader, nCID);
  }
  void Transfer(std::int16_t nCID, const std::string&) override {
    if (Logging()) Log(depth_, "Transfer " + std::to_string(nCID));
    Parsed(nCID);
    HostActs(kTransfer, nCID);
  }
  void StartTransfer(std::int16_t nCID) override {
    if (Logging()) Log(depth_, "StartTransfer " + std::to_string(nCID));
    Parsed(nCID);
    HostActs(kStartTransfer, nCID);
  }
  void EndTransfer(std::int16_t nCID) override {
    if (Logging()) Log(depth_, "EndTransfer " + std::to_string(nCID));
    Parsed(nCID).awaitingRequest = true;
    HostActs(kEndTransfer, nCID);
  }
  void Request(std::int16_t nCID, const std::string& method, const std::string& url) override {
    if (Logging()) Log(depth_, "Request " + std::to_string(nCID) + " " + method + " " + url);
    Connection& conn = Held(nCID);
    Require(conn.awaitingRequest, "Request without its EndTransfer");
    conn.awaitingRequest = false;
    conn.requests.push_back(method + " " + url);
    HostActs(kRequest, nCID);
  }
  void Error(std::int16_t nCID, std::int16_t number, const std::string& description) override {
    if (Logging())
      Log(depth_,
          "Error " + std::to_string(nCID) + " " + std::to_string(number) + " " + description);
    Open(nCID);
    HostActs(kError, nCID);
  }

 private:
  // The open connection on entry nCID; every event must name one.
  Connection& Open(int nCID) {
    Require(nCID > 0 && nCID < static_cast<int>(current_.size()) &&
                current_[static_cast<std::size_t>(nCID)] >= 0,
            "event on an entry without a connection");
    return connections_[static_cast<std::size_t>(current_[static_cast<std::size_t>(nCID)])];
  }
  // As Open, and the entry is still held by that connection.
  Connection& Held(int nCID) {
    Connection& conn = Open(nCID);
    const netlace::ConnectionRecord& r = c_.table[nCID];
    Require(r.ConnectionId == nCID && r.Serial == conn.serial, "event on a freed entry");
    return conn;
  }
  // As Held, for the parser's events, which never come between an EndTransfer and its
  // Request.
  Connection& Parsed(int nCID) {
    Connection& conn = Held(nCID);
    Require(!conn.awaitingRequest, "EndTransfer without its Request");
    return conn;
  }

  netlace::SocketControl& Socket(int n) {
    if (static_cast<std::size_t>(n) >= sockets_.size()) sockets_.resize(n + 1);
    std::unique_ptr<netlace::SocketControl>& socket = sockets_[static_cast<std::size_t>(n)];
    if (!socket) {
      socket = std::make_unique<netlace::SocketControl>(Loop(), &c_.server,
                                                        static_cast<std::int16_t>(n));
    }
    return *socket;
  }

  // True when entry n carries the open connection the script gave it. Only then does its
  // socket exist: every path that frees an entry unloads its socket first or right after,
  // and an unloaded socket raises no notice.
  bool Loaded(int n) const {
    if (n < 1 || n >= static_cast<int>(current_.size())) return false;
    const int index = current_[static_cast<std::size_t>(n)];
    return index >= 0 && c_.table[n].ConnectionId == n &&
           c_.table[n].Serial == connections_[static_cast<std::size_t>(index)].serial;
  }

  // The peer closes connection n.
  void Close(int n) { c_.server.OnClose(Socket(n)); }

  // The open connection that a parameter picks, or 0 when none is open.
  int Target(int param) const {
    std::vector<int> open;
    for (int n = 1; n < static_cast<int>(current_.size()); ++n) {
      if (Loaded(n)) open.push_back(n);
    }
    if (open.empty()) return 0;
    return open[static_cast<std::size_t>(param) % open.size()];
  }

  // One notice or host action of the script, caught where the loop would catch it.
  void Step() {
    if (script_.AtEnd()) return;
    const std::uint8_t b = script_.Byte();
    const int param = b >> 4;
    int resume = 0;
    if (Logging()) Log(depth_, "op " + std::to_string(b & 15) + " param " + std::to_string(param));
    ++depth_;
    try {
      switch (b & 15) {
        case kAccept:
          Accept();
          break;
        case kData:
        case 12:
        case 13: {
          std::size_t length = script_.Byte();
          if (b & 0x80) length = length * 256 + script_.Byte();
          const std::string text = script_.Text(length);
          resume = Target(param & 7);
          if (Logging()) Log(depth_, "text for " + std::to_string(resume) + ": " + Shown(text));
          if (resume > 0) Arrive(resume, text);
          break;
        }
        case kClose:
          if (const int n = Target(param)) Close(n);
          break;
        case kReset:
          if (const int n = Target(param)) {
            c_.server.OnError(Socket(n), 10054, "Connection reset by peer");
            if (Loaded(n)) Close(n);
          }
          break;
        case kProgress: {
          const int sent = script_.Byte();
          const int remaining = script_.Byte() & 0x0f;
          if (const int n = Target(param)) c_.server.OnSendProgress(Socket(n), sent, remaining);
          break;
        }
        case kArrival:
          resume = Target(param);
          if (resume > 0) c_.server.OnDataArrival(Socket(resume), 0);
          break;
        case kTrace:
          endpoint_.TraceServer(param & 1);
          break;
        case kLateAnswer: {
          const std::uint8_t flags = script_.Byte();
          if (const int n = Target(param)) Answer(n, flags);
          break;
        }
        default:
          // Host actions outside a handler, and the spare codes, do nothing.
          break;
      }
    } catch (const HostFailure&) {
      // As the listener does after a throw: the text behind it is parsed by a posted task.
      if (resume > 0 && current_[static_cast<std::size_t>(resume)] >= 0) {
        AfterThrow(resume);
        posted_.push_back(current_[static_cast<std::size_t>(resume)]);
      }
    }
    --depth_;
  }

  void Accept() {
    int open = 0;
    for (const int index : current_)
      open += index >= 0 ? 1 : 0;
    if (open >= kMaxConnections) return;
    const int n = c_.table.TakeEntry("127.0.0.1");
    if (static_cast<std::size_t>(n) >= current_.size()) current_.resize(n + 1, -1);
    Require(current_[static_cast<std::size_t>(n)] < 0,
            "an entry went to a new connection before the old one's Disconnected");
    Connection conn;
    conn.entry = n;
    conn.serial = c_.table[n].Serial;
    current_[static_cast<std::size_t>(n)] = static_cast<int>(connections_.size());
    connections_.push_back(conn);
    c_.events.Connected(static_cast<std::int16_t>(n));
  }

  // Text arrives on connection n: what the listener's data path does with a socket that
  // holds it (the queue bound, the parse, the end once the peer is gone, the bytes that came
  // meanwhile).
  void Arrive(int n, const std::string& text) {
    connections_[static_cast<std::size_t>(current_[static_cast<std::size_t>(n)])].inSocket += text;
    for (;;) {
      const int index = current_[static_cast<std::size_t>(n)];
      if (index < 0) return;
      Connection& conn = connections_[static_cast<std::size_t>(index)];
      const netlace::ConnectionRecord& r = c_.table[n];
      if (conn.inSocket.empty()) return;
      if ((r.ParseDepth > 0 || r.AwaitingAnswer) &&
          r.PendingInput.size() >= netlace::InputDriver::kMaxQueuedInput) {
        return;
      }
      std::string block;
      block.swap(conn.inSocket);
      conn.fed += block;
      c_.input.Receive(static_cast<std::int16_t>(n), block);
      if (c_.table[n].ParseDepth > 0) return;
      c_.server.FinishIfEnded(n);
    }
  }

  void RunPosted() {
    while (!posted_.empty()) {
      const Connection conn = connections_[static_cast<std::size_t>(posted_.front())];
      const int index = posted_.front();
      posted_.erase(posted_.begin());
      if (!conn.open || c_.table[conn.entry].Serial != conn.serial) continue;
      ++depth_;
      try {
        c_.server.OnDataArrival(Socket(conn.entry), 0);
      } catch (const HostFailure&) {
        if (connections_[static_cast<std::size_t>(index)].open) {
          AfterThrow(conn.entry);
          posted_.push_back(index);
        }
      }
      --depth_;
    }
  }

  // A handler threw out of a parse of entry n. Every request that the text parsed so far
  // holds has been raised, or its completion is owed: the next parse of the entry (the posted
  // one) raises it before anything else.
  void AfterThrow(int n) {
    Connection& conn =
        connections_[static_cast<std::size_t>(current_[static_cast<std::size_t>(n)])];
    const netlace::ConnectionRecord& r = c_.table[n];
    // An EndTransfer whose handler threw is followed by its Request later.
    conn.awaitingRequest = conn.awaitingRequest && r.CompletionOwed == 1;
    if (r.Failed || r.Serial != conn.serial || r.PendingInput.size() > conn.fed.size()) return;
    const std::size_t parsed = conn.fed.size() - r.PendingInput.size();
    const std::size_t complete = RequestsOf(conn.fed.substr(0, parsed)).size();
    const std::size_t owed = r.CompletionOwed != 0 ? 1 : 0;
    Require(conn.requests.size() + owed >= complete,
            "a request is lost when a handler throws during its completion");
  }

  // What the host does in a handler of an event of this kind: every host action that
  // follows in the script and is meant for it.
  void HostActs(EventKind kind, int nCID) {
    // Handlers inside handlers (an answer's trace lines, say) act only so deep.
    if (acting_ >= kMaxNesting) return;
    const Scoped acting(acting_, acting_ + 1);
    for (;;) {
      const std::uint8_t b = script_.Peek();
      const int op = b & 15;
      if (op < kAnswer || op > kEnd || ((b >> 4) & 7) != kind) return;
      script_.Byte();
      if (Logging())
        Log(depth_, "host action " + std::to_string(op) + " on " + std::to_string(nCID));
      switch (op) {
        case kAnswer:
          Answer(nCID, script_.Byte());
          break;
        case kPump:
          // A wait lets the loop deliver the notices that come meanwhile.
          if (depth_ < kMaxNesting) {
            Step();
            if (b & 0x80) Step();
          }
          break;
        case kThrow:
          throw HostFailure{};
        case kEnd:
          // The host's own close, which does nothing for a connection that has gone already.
          if (nCID > 0 && current_[static_cast<std::size_t>(nCID)] >= 0)
            endpoint_.CloseConnection(nCID);
          break;
      }
      if (nCID >= static_cast<int>(current_.size()) ||
          current_[static_cast<std::size_t>(nCID)] < 0) {
        // The connection has ended; what follows is for others.
        if (kind != kDisconnected && kind != kError) return;
      }
    }
  }

  // The host reads what came, queues an answer and sends it. Without a socket the send is
  // refused (error 340) after the response is built; the host catches that as it would for a
  // connection that closed meanwhile.
  void Answer(int n, std::uint8_t flags) {
    const auto nCID = static_cast<std::int16_t>(n);
    try {
      if (flags & 0x08) {
        const std::int16_t lines = endpoint_.HeadCount(nCID);
        for (std::int16_t i = 0; i <= lines && i < 8; ++i)
          (void)endpoint_.HeadLine(nCID, i);
        const std::int16_t elements = endpoint_.BodyCount(nCID);
        for (std::int16_t i = 0; i <= elements && i < 8; ++i) {
          (void)endpoint_.MessageLine(nCID, i);
        }
        (void)endpoint_.Header(nCID, "Content-Length");
        (void)endpoint_.Header(nCID, "host");
        (void)endpoint_.RequestVersion(nCID);
        (void)endpoint_.RemoteHostIP(nCID);
        if (c_.table[n].ConnectionId == n) endpoint_.WriteTraceMsg(nCID, "host\r\nline");
      }
      if (flags & 0x01) endpoint_.AddHeader(nCID, "X-Answer: 1");
      if (flags & 0x02) {
        endpoint_.AddHeader(nCID, (flags & 0x20) ? "Connection: close" : "Content-Length: 2");
      }
      if (flags & 0x04) endpoint_.AddMessage(nCID, endpoint_.MessageBody(nCID));
      if (flags & 0x80) endpoint_.ClearOutput(nCID);
      if (flags & 0x10) {
        switch (flags >> 6) {
          case 0:
            endpoint_.SendResponse(nCID);
            break;
          case 1:
            endpoint_.SendResponse(nCID, "404");
            break;
          case 2:
            endpoint_.SendResponse(nCID, std::int16_t{500});
            break;
          default:
            endpoint_.SendResponse(nCID, "999");
            break;
        }
      }
    } catch (const netlace::AutomationError&) {
      // 340 for the send without a socket; 9 for an entry outside the table.
    }
  }

  // Between notices: the held entries are exactly the open connections, none mid-parse.
  void CheckTable() {
    const int upper = c_.table.UpperBound();
    if (upper >= static_cast<int>(current_.size())) current_.resize(upper + 1, -1);
    for (int n = 1; n <= upper; ++n) {
      const netlace::ConnectionRecord& r = c_.table[n];
      const int index = current_[static_cast<std::size_t>(n)];
      Require((r.ConnectionId == n) == (index >= 0), "held entries are not the open connections");
      if (index >= 0) {
        Require(r.Serial == connections_[static_cast<std::size_t>(index)].serial,
                "an open connection's entry carries another");
        Require(!connections_[static_cast<std::size_t>(index)].awaitingRequest,
                "EndTransfer without its Request");
      }
      Require(r.ParseDepth == 0, "a parse is left running");
      Require(index < 0 || !r.Failed, "a connection with malformed input is kept");
    }
  }

  static void CheckRequests(const Connection& conn) {
    Require(!conn.open, "a connection outlived the script");
    const std::vector<std::string> alone = RequestsOf(conn.fed);
    if (Logging()) {
      Log(0, "connection on " + std::to_string(conn.entry) + ", text " + Shown(conn.fed));
      for (const std::string& request : conn.requests)
        Log(1, "raised " + Shown(request));
      for (const std::string& request : alone)
        Log(1, "the text alone gives " + Shown(request));
    }
    Require(conn.requests.size() <= alone.size(), "more requests than the text holds");
    for (std::size_t i = 0; i < conn.requests.size(); ++i) {
      Require(conn.requests[i] == alone[i], "requests other than the text holds, or out of order");
    }
    if (conn.parsedAll) {
      Require(conn.requests.size() == alone.size(), "a request of the text was not raised");
    }
  }

  Script script_;
  netlace::Netlace endpoint_;
  netlace::Component& c_;
  std::vector<Connection> connections_;
  // For each entry, its open connection (an index into connections_), or -1.
  std::vector<int> current_ = std::vector<int>(1, -1);
  // Connections whose text waits for a posted parse after a handler threw.
  std::vector<int> posted_;
  int depth_ = 0;
  // How many handlers of the script's host act inside one another.
  int acting_ = 0;
  // Declared last, so that they go before the instance whose listener they name.
  std::vector<std::unique_ptr<netlace::SocketControl>> sockets_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness harness(data, size);
  harness.Run();
  return 0;
}
