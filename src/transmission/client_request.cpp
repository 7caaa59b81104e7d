// The client's request cycle: connect if needed, send piece by piece, wait for the response.
#include "transmission/client_request.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "genlib/ascii.hpp"
#include "genlib/delimited_fields.hpp"
#include "genlib/http_version.hpp"
#include "netlace/automation_error.hpp"
#include "reception/received_queries.hpp"
#include "transmission/body_pieces.hpp"

namespace netlace {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kLineEnd = "\r\n";

// Hands one piece of the request to the socket, counted in unsent until it has left.
void SendRequestPiece(const TraceWriter& trace, SocketControl& socket, const std::string& piece,
                      std::uint64_t& unsent) {
  socket.SendData(piece);
  unsent += piece.size();
  trace.Write(0, "--> ", piece, {});
}

// The request line's method.
std::string_view MethodOf(std::string_view cMessage) {
  return cMessage.substr(0, cMessage.find(' '));
}

// True when the host queued a Host line itself (its name in any case).
bool QueuesHost(const LineList& head) {
  for (const std::string& line : head.Lines()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (genlib::EqualsIgnoreCase(genlib::TrimBlanks(name), "Host")) return true;
  }
  return false;
}

}  // namespace

std::int16_t ClientRequest::SendMessage(const std::string& cMessage) {
  OutputBuffer::RefuseLineEnds(cMessage, "SendMessage's request line");
  // Called from a handler that another call's wait on connection 0 runs, it is refused: the
  // connection, its record and its flags are that call's. Only the lines queued now are
  // discarded; they were meant for the refused request (the outer call took its own when it
  // began) and must not ride on the next one.
  if (client_.InHostCall()) output_.ClearOutput(0);
  ClientConnection::HostCall call(client_);
  RefuseWhileInPieces();
  // The request is what the host had set when it called. Handlers run inside the waits below
  // (and trace handlers between the pieces sent); the lines they queue and a WaitTime they set
  // belong to the next request.
  LineList head = std::move(table_[0].OutputHead);
  LineList body = std::move(table_[0].OutputBody);
  output_.ClearOutput(0);
  const float waitSeconds = std::exchange(table_[0].WaitTime, 10.0f);
  const std::string version = version_;

  trace_.Write(0, "Netlace:SendMessage:Start");
  std::int16_t result = 0;
  table_[0].ResponseReceived = false;
  table_[0].ResponseTimeout = false;

  SocketControl& socket = client_.Socket();
  const bool reused = ConnectForRequest(Idempotent(cMessage));
  if (socket.State() != kStateConnected) {
    result = 1;
  } else {
    SendRequest(cMessage, version, head, body);
  }
  // A connection attempt that failed outright has nothing to wait for.
  if (result == 1 && client_.Failed()) table_[0].ResponseTimeout = true;
  WaitForResponse(waitSeconds);
  if (result == 0 && reused && endedByCloseWithNothing_ && Idempotent(cMessage)) {
    // The server closed the kept-alive connection before any byte of an answer (its idle
    // timeout crossed our send, most likely), so no answer can come on it. Like other
    // clients, we send the request once more on a new connection; but only when sending it
    // twice is harmless, since the server may have acted on it before it closed
    // (RFC 9112, section 9.3.1). Any other request ends as a wait that failed.
    table_[0].ResponseReceived = false;
    table_[0].ResponseTimeout = false;
    client_.Connect();
    if (socket.State() == kStateConnected) {
      SendRequest(cMessage, version, head, body);
    } else {
      result = 1;
      if (client_.Failed()) table_[0].ResponseTimeout = true;
    }
    WaitForResponse(waitSeconds);
  }
  CloseIfResponseEnds(version);
  trace_.Write(0, "Netlace:SendMessage:End");
  // Their storage serves the lines of the next request: it goes back to the queues the host
  // fills, unless the host has queued lines there meanwhile (then through the store).
  head.RestartInto(table_[0].OutputHead);
  body.RestartInto(table_[0].OutputBody);
  return result;
}

bool ClientRequest::ConnectForRequest(bool mayResend) {
  SocketControl& socket = client_.Socket();
  // A kept-alive connection may have been closed by the server while we were idle; the
  // notice of that may still wait in the loop, or the end still wait in the kernel, so the
  // loop takes them in before the state is read. Only a request that SendMessage sends once
  // more on a new connection, should this one turn out to have ended before any answer,
  // goes without that pass, and only right after an answer whose read left the socket with
  // nothing unaccounted for (QuietSinceRead): an end that came with the answer was reported
  // with it, and an end that came since has had no more time to come than the request's own
  // trip to the server gives it anyway.
  const bool justAnswered = mayResend && socket.QuietSinceRead() &&
                            MessageLoop::Clock::now() <= answeredAt_ + kUncheckedReuse;
  if (!justAnswered) loop_.DoEvents();
  // A connection on which the server sent more than it was asked for is out of step: where
  // the next response would start is unknown, so it is not used again. Nor is one to another
  // server than RemoteHost and RemotePort now name.
  if (socket.State() == kStateConnected &&
      (table_[0].ReadNoMore || socket.BytesReceived() > 0 || client_.TargetChanged())) {
    client_.Close();
  }
  // A connection kept now goes to the target, as was just checked.
  const bool reused = socket.State() == kStateConnected;
  if (!reused) client_.Connect();
  return reused;
}

void ClientRequest::CloseIfResponseEnds(const std::string& version) {
  if (table_[0].ResponseReceived &&
      (ResponseEndsConnection(table_[0], version) || table_[0].ReadNoMore)) {
    // The server said it closes after this response (Connection: close, or HTTP/1.0 on
    // either side without keep-alive), or its framing could be read more than one way, or
    // more came than the response: the next request goes on a new connection.
    client_.Close();
  }
}

void ClientRequest::RefuseWhileInPieces() const {
  if (table_[0].Pieces.active) {
    RefusePieces(0,
                 "A request body begun with StartMessage is under way (EndMessage ends it); "
                 "nothing was sent");
  }
}

std::int16_t ClientRequest::StartMessage(const std::string& cMessage) {
  OutputBuffer::RefuseLineEnds(cMessage, "StartMessage's request line");
  if (client_.InHostCall()) output_.ClearOutput(0);
  ClientConnection::HostCall call(client_);
  RefuseWhileInPieces();
  const HostLength stated = HostLengthOf(table_[0].OutputHead);
  if (stated.given && !stated.plain) {
    throw AutomationError(errors::kLengthMismatch,
                          "The queued Content-Length is not one plain decimal number; nothing "
                          "was sent");
  }
  if (!stated.given && genlib::OlderThanHttp11(version_)) {
    throw AutomationError(errors::kLengthMismatch,
                          "A request body in pieces sent as " + version_ +
                              " needs a queued Content-Length: chunked coding is HTTP/1.1's; "
                              "nothing was sent");
  }
  LineList head = std::move(table_[0].OutputHead);
  LineList body = std::move(table_[0].OutputBody);
  output_.ClearOutput(0);
  piecesWait_ = std::exchange(table_[0].WaitTime, 10.0f);
  piecesVersion_ = version_;
  trace_.Write(0, "Netlace:StartMessage:Start");
  table_[0].ResponseReceived = false;
  table_[0].ResponseTimeout = false;
  ConnectForRequest(false);
  SocketControl& socket = client_.Socket();
  if (socket.State() != kStateConnected) {
    if (client_.Failed()) table_[0].ResponseTimeout = true;
    trace_.Write(0, "Netlace:StartMessage:End");
    return 1;
  }
  SendRequest(cMessage, piecesVersion_, head, body,
              stated.given ? Framing::kStated : Framing::kChunked);
  BodyInPieces& pieces = table_[0].Pieces;
  pieces = BodyInPieces();
  pieces.active = true;
  pieces.sendsBody = true;
  pieces.chunked = !stated.given;
  pieces.counted = stated.given;
  pieces.left = stated.value;
  // The head's leaving asks for the first piece.
  pieces.readyArmed = true;
  for (const std::string& piece : body.Lines())
    SendBodyPiece(table_[0], socket, trace_, 0, piece);
  trace_.Write(0, "Netlace:StartMessage:End");
  return 0;
}

void ClientRequest::SendPiece(std::string_view data) {
  if (!table_[0].Pieces.active) {
    RefusePieces(0,
                 "SendPiece needs a request body begun with StartMessage, and none is under "
                 "way");
  }
  SendBodyPiece(table_[0], client_.Socket(), trace_, 0, data);
}

std::int16_t ClientRequest::EndMessage() {
  ClientConnection::HostCall call(client_);
  if (!table_[0].Pieces.active) {
    RefusePieces(0,
                 "EndMessage needs a request body begun with StartMessage, and none is "
                 "under way");
  }
  LineList trailers = std::move(table_[0].OutputHead);
  LineList last = std::move(table_[0].OutputBody);
  output_.ClearOutput(0);
  trace_.Write(0, "Netlace:EndMessage:Start");
  SocketControl& socket = client_.Socket();
  if (socket.State() == kStateConnected || socket.State() == kStateClosing) {
    try {
      for (const std::string& piece : last.Lines())
        SendBodyPiece(table_[0], socket, trace_, 0, piece);
      SendBodyEnd(table_[0], socket, trace_, 0, trailers);
    } catch (const AutomationError&) {
      // The server would wait for the rest of a body that does not come.
      client_.Close();
      throw;
    }
  } else {
    // The server closed while the body went out; what it answered before is read below.
    table_[0].Pieces = BodyInPieces();
  }
  WaitForResponse(piecesWait_);
  CloseIfResponseEnds(piecesVersion_);
  trace_.Write(0, "Netlace:EndMessage:End");
  return 0;
}

void ClientRequest::SendRequest(const std::string& cMessage, const std::string& version,
                                const LineList& head, const LineList& body, Framing framing) {
  SocketControl& socket = client_.Socket();
  ConnectionRecord& entry = table_[0];
  std::size_t bodyLength = 0;
  for (const std::string& piece : body.Lines())
    bodyLength += piece.size();
  // The answer to HEAD has no body whatever its Content-Length says.
  entry.ExpectNoBody = MethodOf(cMessage) == "HEAD";
  // Counted from the request's start, for the SendReady of a body in pieces; a request sent
  // whole counts nothing, and so has no progress to be told of.
  entry.Unsent = 0;
  std::uint64_t uncounted = 0;
  std::uint64_t& unsent = framing == Framing::kComputed ? uncounted : entry.Unsent;
  // Traced, every piece is handed over with its own trace line, whose handler may run host
  // code between the pieces. Untraced, nothing runs between them, so the head is gathered
  // in storage kept from request to request and handed over as one text: the socket sends
  // the same bytes in the same one write at the turn's end.
  const bool traced = trace_.On(0);
  std::string piece;
  if (traced) piece.reserve(128);  // one allocation for every piece of the request
  std::string& out = traced ? piece : headText_;
  out.clear();
  // The piece just written behind out is handed over with its trace line.
  const auto pieceDone = [&] {
    if (!traced) return;
    SendRequestPiece(trace_, socket, piece, unsent);
    piece.clear();
  };
  // The literals are appended as views: their length is known, and no strlen runs.
  out.append(cMessage).append(" "sv).append(version).append(kLineEnd);
  pieceDone();
  // HTTP/1.1 servers must refuse a request without Host (RFC 9112, section 3.2), and RFC 9110
  // asks for it first among the fields.
  if (!QueuesHost(head)) {
    AppendHostLine(out, client_.TargetHost(), client_.TargetPort(),
                   socket.Tls() != nullptr ? 443 : 80);
    pieceDone();
  }
  for (const std::string& line : head.Lines()) {
    out.append(line).append(kLineEnd);
    pieceDone();
  }
  if (framing == Framing::kComputed) {
    // The whole line is made in place and appended at once.
    constexpr std::string_view kName = "Content-Length: ";
    char text[48];
    kName.copy(text, kName.size());
    char* end = std::to_chars(text + kName.size(), text + sizeof text - 2, bodyLength).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(text, end);
    pieceDone();
  } else if (framing == Framing::kChunked) {
    out.append("Transfer-Encoding: chunked\r\n"sv);
    pieceDone();
  }
  out.append(kLineEnd);
  pieceDone();
  if (!traced) SendRequestPiece(trace_, socket, headText_, unsent);
  if (framing != Framing::kComputed) return;  // the body follows in pieces
  for (const std::string& part : body.Lines())
    SendRequestPiece(trace_, socket, part, unsent);
}

void ClientRequest::MakeHostLine(std::string& piece, const std::string& host, std::int32_t port,
                                 std::int32_t defaultPort) {
  piece.clear();
  AppendHostLine(piece, host, port, defaultPort);
}

void ClientRequest::AppendHostLine(std::string& out, const std::string& host, std::int32_t port,
                                   std::int32_t defaultPort) {
  out.append("Host: ");
  if (host.find(':') != std::string::npos && host.front() != '[') {
    // A zone (fe80::1%eth0) names an interface of this machine and means nothing to the
    // server, so it is left out.
    out.append("[").append(host, 0, host.find('%')).append("]");
  } else {
    out.append(host);
  }
  if (port != defaultPort) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    out.append(":").append(digits, end);
  }
  out.append("\r\n");
}

bool ClientRequest::Idempotent(std::string_view cMessage) {
  const std::string_view method = cMessage.substr(0, cMessage.find(' '));
  // RFC 9110, section 9.2.2; method names are case-sensitive.
  for (const std::string_view safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == safe) return true;
  }
  return false;
}

bool ClientRequest::ResponseEndsConnection(const ConnectionRecord& entry,
                                           const std::string& version) {
  const std::string_view connection = ReceivedQueries::ConnectionHeader(entry);
  if (genlib::HasToken(connection, "close")) return true;
  // Below HTTP/1.1, or with a version we cannot read, only keep-alive keeps it open. That
  // holds for the request as well: an HTTP/1.1 server closes after answering an HTTP/1.0
  // request, often without saying so.
  return (genlib::OlderThanHttp11(entry.ProtocolVersion) || genlib::OlderThanHttp11(version)) &&
         !genlib::HasToken(connection, "keep-alive");
}

namespace {

// A number of seconds as a duration of milliseconds; error 6 when it does not fit.
std::chrono::milliseconds Milliseconds(double seconds, const char* name) {
  const double ms = std::nearbyint(seconds * 1000.0);
  if (!(ms >= -2147483648.0 && ms <= 2147483647.0)) {
    throw AutomationError(errors::kOverflow, std::string("Overflow: ") + name + " is too long");
  }
  return std::chrono::milliseconds(static_cast<std::int32_t>(ms));
}

}  // namespace

std::size_t ClientRequest::ReadStraight(SocketControl& socket) {
  if (!straight_) {
    // Not value-initialised: the reads write every byte that the parser is shown. Without
    // the memory for it, the response comes through the read-ahead as a small one does.
    try {
      straight_ = std::make_unique_for_overwrite<char[]>(kStraightRead);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  return socket.ReadInto(straight_.get(), kStraightRead);
}

void ClientRequest::WaitForResponse(float seconds) {
  SocketControl& socket = client_.Socket();
  const auto limit = Milliseconds(static_cast<double>(seconds), "WaitTime");
  auto start = MessageLoop::Clock::now();
  // The clock is read again only after a wait: right after a read, start is the time.
  auto now = start;
  bool waited = false;
  // However the server sends (a byte at a time, interim response after interim response),
  // the wait as a whole ends at this point.
  const MessageLoop::Clock::time_point end = maxTime_ > 0
                                                 ? start + Milliseconds(maxTime_, "MaxTime")
                                                 : MessageLoop::Clock::time_point::max();
  // The storage of the texts taken goes back to the socket at the next GetData, which reads
  // into it: kept from wait to wait, it saves the socket an allocation per response.
  std::string& received = received_;
  bool readOn = false;          // the last read suggests that more waits in the kernel
  std::size_t straightRun = 0;  // bytes read straight since the loop last had a turn
  std::size_t bytes = 0;
  std::string givenUp;  // the trace line of a wait given up before its time
  endedByCloseWithNothing_ = false;
  answeredAt_ = MessageLoop::Clock::time_point::min();
  table_[0].InterimResponses = 0;
  for (;;) {
    if (table_[0].ResponseReceived || table_[0].ResponseTimeout) break;
    if (table_[0].InterimResponses > InputDriver::kMaxInterimResponses) {
      givenUp = "<-- MORE THAN " + std::to_string(InputDriver::kMaxInterimResponses) +
                " INTERIM RESPONSES\n";
      table_[0].ResponseTimeout = true;
      continue;
    }
    if (socket.BytesReceived() > 0) {
      socket.GetData(received);
      // A full read-ahead stopped before the kernel's queue was empty: a large response is
      // on its way, and the rest is read straight into the parser's block.
      readOn = received.size() >= SocketControl::kReadAheadLimit && !socket.Tls();
      straightRun = 0;
      bytes += received.size();
      input_.Receive(0, received);
      start = now = MessageLoop::Clock::now();
      waited = false;
      continue;
    }
    if (readOn && socket.State() == kStateConnected && !table_[0].Failed) {
      const std::size_t got = ReadStraight(socket);
      straightRun += got;
      // A read that filled the block most likely left more behind; one that did not has
      // emptied the queue, and the next bytes come with the socket's readiness. A server
      // that sends fast does not keep the loop from its other work (the server's
      // connections, the host's tasks) nor the wait from its time limit: past
      // kMaxReadInPlace bytes in a row the loop has a turn.
      readOn = got == kStraightRead && straightRun < InputDriver::kMaxReadInPlace;
      if (got > 0) {
        bytes += got;
        input_.Receive(0, std::string_view(straight_.get(), got));
        start = now = MessageLoop::Clock::now();
        waited = false;
      }
      continue;
    }
    if (table_[0].Failed) {
      // Malformed input: the connection has been dropped and no response will come.
      table_[0].ResponseTimeout = true;
      continue;
    }
    if (socket.State() != kStateConnected) {
      // The peer closed (every byte before the close has been parsed): a body that lasts
      // until the close is complete now; anything else will never be. A TLS stream that
      // ended without the server's close_notify may have been cut short, so such a body is
      // not complete then either.
      if (!socket.Truncated()) {
        input_.End(0);
      } else if (table_[0].BodyUntilClose && trace_.On(0)) {
        trace_.Write(0, "<-- TLS STREAM CUT (no close_notify): the body is incomplete");
      }
      if (!table_[0].ResponseReceived) {
        table_[0].ResponseTimeout = true;
        endedByCloseWithNothing_ = bytes == 0;
      }
      continue;
    }
    if (waited) now = MessageLoop::Clock::now();
    if (now >= end) {
      givenUp = "<-- MAXTIME PASSED\n";
      table_[0].ResponseTimeout = true;
      continue;
    }
    const auto deadline = std::min(start + limit, end);
    if (now >= deadline) {
      table_[0].ResponseTimeout = true;
      continue;
    }
    socket.WaitUntil(
        [&] {
          return socket.BytesReceived() > 0 || socket.State() != kStateConnected ||
                 table_[0].ResponseReceived || table_[0].Failed;
        },
        deadline);
    waited = true;
  }
  // A client between requests holds no block for straight reads, and a large response's
  // storage is not kept beside the connection.
  straight_.reset();
  if (received.capacity() > kKeptReceived) std::string().swap(received);
  if (!givenUp.empty()) {
    // The server is still sending: what comes next on the connection would be read as the
    // start of the next response.
    socket.Close();
    trace_.Write(0, givenUp);
  }
  // start is when the response's last bytes were read.
  if (table_[0].ResponseReceived) answeredAt_ = start;
  if (table_[0].ResponseReceived) trace_.Write(0, "<-- RESPONSE RECEIVED\n");
  if (table_[0].ResponseTimeout) trace_.Write(0, "<-- RESPONSE TIMEOUT\n");
}

}  // namespace netlace
