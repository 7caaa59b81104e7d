// The client's request cycle: connect if needed, send piece by piece, wait for the response.
#include "transmission/client_request.hpp"

#include <chrono>
#include <cmath>
#include <string_view>

#include "control/component.hpp"
#include "netlace/automation_error.hpp"

namespace netlace {
namespace {

void SendPiece(Component& c, SocketControl& socket, const std::string& piece) {
  socket.SendData(piece);
  if (c.trace.On(0)) c.trace.Write(0, "--> " + piece);
}

}  // namespace

std::int16_t ClientRequest::SendMessage(const std::string& cMessage) {
  Component& c = component_;
  c.trace.Write(0, "Netlace:SendMessage:Start");
  std::int16_t result = 0;
  c.table[0].ResponseReceived = false;
  c.table[0].ResponseTimeout = false;

  c.client.Connect();
  SocketControl& socket = c.client.Socket();
  if (socket.State() != kStateConnected) {
    result = 1;
  } else {
    ConnectionRecord& entry = c.table[0];
    std::size_t bodyLength = 0;
    for (const std::string& piece : entry.OutputBody.Lines())
      bodyLength += piece.size();
    if (entry.ProtocolVersion.empty()) entry.ProtocolVersion = "HTTP/1.1";
    // The answer to HEAD has no body whatever its Content-Length says.
    const std::string_view method = std::string_view(cMessage).substr(0, cMessage.find(' '));
    entry.ExpectNoBody = method == "HEAD";

    // Copies: trace handlers run between the pieces and may queue or clear lines.
    const LineList head = entry.OutputHead;
    const LineList body = entry.OutputBody;
    SendPiece(c, socket, cMessage + " " + entry.ProtocolVersion + "\r\n");
    for (const std::string& line : head.Lines())
      SendPiece(c, socket, line + "\r\n");
    SendPiece(c, socket, "Content-Length: " + std::to_string(bodyLength) + "\r\n");
    SendPiece(c, socket, "\r\n");
    for (const std::string& piece : body.Lines())
      SendPiece(c, socket, piece);
  }
  c.output.ClearOutput(0);
  // A connection attempt that failed outright has nothing to wait for.
  if (result == 1 && c.client.Failed()) c.table[0].ResponseTimeout = true;
  WaitForResponse();
  c.trace.Write(0, "Netlace:SendMessage:End");
  return result;
}

void ClientRequest::WaitForResponse() {
  Component& c = component_;
  SocketControl& socket = c.client.Socket();
  const double limitMs = std::nearbyint(static_cast<double>(c.table[0].WaitTime) * 1000.0);
  if (!(limitMs >= -2147483648.0 && limitMs <= 2147483647.0)) {
    throw AutomationError(errors::kOverflow, "Overflow: WaitTime is too long");
  }
  const auto limit = std::chrono::milliseconds(static_cast<std::int32_t>(limitMs));
  auto start = MessageLoop::Clock::now();
  std::string received;
  for (;;) {
    if (c.table[0].ResponseReceived || c.table[0].ResponseTimeout) break;
    if (socket.BytesReceived() > 0) {
      socket.GetData(received);
      c.parser.ParseIncoming(0, received);
      start = MessageLoop::Clock::now();
      continue;
    }
    if (c.table[0].Failed) {
      // Malformed input: the connection has been dropped and no response will come.
      c.table[0].ResponseTimeout = true;
      continue;
    }
    if (socket.State() != kStateConnected) {
      // The peer closed (every byte before the close has been parsed): a body that lasts
      // until the close is complete now; anything else will never be.
      c.parser.EndOfInput(0);
      if (!c.table[0].ResponseReceived) c.table[0].ResponseTimeout = true;
      continue;
    }
    const auto deadline = start + limit;
    if (MessageLoop::Clock::now() >= deadline) {
      c.table[0].ResponseTimeout = true;
      continue;
    }
    c.loop.WaitUntil(
        [&] {
          return socket.BytesReceived() > 0 || socket.State() != kStateConnected ||
                 c.table[0].ResponseReceived || c.table[0].Failed;
        },
        deadline);
  }
  if (c.table[0].ResponseReceived) c.trace.Write(0, "<-- RESPONSE RECEIVED\n");
  if (c.table[0].ResponseTimeout) c.trace.Write(0, "<-- RESPONSE TIMEOUT\n");
  c.table[0].WaitTime = 10.0f;
}

}  // namespace netlace
