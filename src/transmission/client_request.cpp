// The client's request cycle: connect if needed, send piece by piece, wait for the response.
#include "transmission/client_request.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "genlib/ascii.hpp"
#include "genlib/delimited_fields.hpp"
#include "genlib/http_version.hpp"
#include "netlace/automation_error.hpp"
#include "reception/received_queries.hpp"

namespace netlace {
namespace {

void SendPiece(const TraceWriter& trace, SocketControl& socket, const std::string& piece) {
  socket.SendData(piece);
  trace.Write(0, "--> ", piece, {});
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
  // A kept-alive connection may have been closed by the server while we were idle; the
  // notice of that may still wait in the loop, so it is taken in before the state is read.
  loop_.DoEvents();
  // A connection on which the server sent more than it was asked for is out of step: where
  // the next response would start is unknown, so it is not used again. Nor is one to another
  // server than RemoteHost and RemotePort now name.
  if (socket.State() == kStateConnected &&
      (table_[0].ReadNoMore || socket.BytesReceived() > 0 || client_.TargetChanged())) {
    client_.Close();
  }
  const bool reused = socket.State() == kStateConnected;
  client_.Connect();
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
  if (table_[0].ResponseReceived &&
      (ResponseEndsConnection(table_[0], version) || table_[0].ReadNoMore)) {
    // The server said it closes after this response (Connection: close, or HTTP/1.0 on
    // either side without keep-alive), or its framing could be read more than one way, or
    // more came than the response: the next request goes on a new connection.
    client_.Close();
  }
  trace_.Write(0, "Netlace:SendMessage:End");
  // Their storage serves the lines of the next request.
  head.Clear();
  body.Clear();
  return result;
}

void ClientRequest::SendRequest(const std::string& cMessage, const std::string& version,
                                const LineList& head, const LineList& body) {
  SocketControl& socket = client_.Socket();
  ConnectionRecord& entry = table_[0];
  std::size_t bodyLength = 0;
  for (const std::string& piece : body.Lines())
    bodyLength += piece.size();
  // The answer to HEAD has no body whatever its Content-Length says.
  const std::string_view method = std::string_view(cMessage).substr(0, cMessage.find(' '));
  entry.ExpectNoBody = method == "HEAD";
  // The pieces are built in one string, which then allocates once for the whole request.
  std::string piece;
  piece.reserve(128);
  piece.assign(cMessage).append(" ").append(version).append("\r\n");
  SendPiece(trace_, socket, piece);
  // HTTP/1.1 servers must refuse a request without Host (RFC 9112, section 3.2), and RFC 9110
  // asks for it first among the fields.
  if (!QueuesHost(head)) {
    MakeHostLine(piece, client_.TargetHost(), client_.TargetPort(),
                 socket.Tls() != nullptr ? 443 : 80);
    SendPiece(trace_, socket, piece);
  }
  for (const std::string& line : head.Lines()) {
    piece.assign(line).append("\r\n");
    SendPiece(trace_, socket, piece);
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bodyLength).ptr;
  piece.assign("Content-Length: ").append(digits, end).append("\r\n");
  SendPiece(trace_, socket, piece);
  piece.assign("\r\n");
  SendPiece(trace_, socket, piece);
  for (const std::string& part : body.Lines())
    SendPiece(trace_, socket, part);
}

void ClientRequest::MakeHostLine(std::string& piece, const std::string& host, std::int32_t port,
                                 std::int32_t defaultPort) {
  piece.assign("Host: ");
  if (host.find(':') != std::string::npos && host.front() != '[') {
    // A zone (fe80::1%eth0) names an interface of this machine and means nothing to the
    // server, so it is left out.
    piece.append("[").append(host, 0, host.find('%')).append("]");
  } else {
    piece.append(host);
  }
  if (port != defaultPort) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    piece.append(":").append(digits, end);
  }
  piece.append("\r\n");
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
  const std::string_view connection = ReceivedQueries::FindHeader(entry, "Connection");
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

void ClientRequest::WaitForResponse(float seconds) {
  SocketControl& socket = client_.Socket();
  const auto limit = Milliseconds(static_cast<double>(seconds), "WaitTime");
  auto start = MessageLoop::Clock::now();
  // However the server sends (a byte at a time, interim response after interim response),
  // the wait as a whole ends at this point.
  const MessageLoop::Clock::time_point end = maxTime_ > 0
                                                 ? start + Milliseconds(maxTime_, "MaxTime")
                                                 : MessageLoop::Clock::time_point::max();
  std::string received;
  std::size_t bytes = 0;
  std::string givenUp;  // the trace line of a wait given up before its time
  endedByCloseWithNothing_ = false;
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
      bytes += received.size();
      input_.Receive(0, received);
      start = MessageLoop::Clock::now();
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
    const auto now = MessageLoop::Clock::now();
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
  }
  if (!givenUp.empty()) {
    // The server is still sending: what comes next on the connection would be read as the
    // start of the next response.
    socket.Close();
    trace_.Write(0, givenUp);
  }
  if (table_[0].ResponseReceived) trace_.Write(0, "<-- RESPONSE RECEIVED\n");
  if (table_[0].ResponseTimeout) trace_.Write(0, "<-- RESPONSE TIMEOUT\n");
}

}  // namespace netlace
