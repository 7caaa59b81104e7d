// The instance behind the public class: construction of the parts and the input driver's
// reports.
#include "control/component.hpp"

#include <new>

#include "netlace/automation_error.hpp"

namespace netlace {

Component::Component(MessageLoop& loopRef, NetlaceEvents* sink)
    : loop(loopRef),
      trace(events),
      input(table, trace, events, *this, loopRef),
      queries(table),
      output(table),
      timeouts(loopRef, table, *this),
      server(loopRef, table, trace, events, input, timeouts),
      sender(loopRef, table, trace, output, server, input),
      client(loopRef, table, events),
      request(loopRef, table, trace, output, client, input),
      tls(server.Listener(), client.Socket(), trace) {
  events.SetSink(sink);
}

Component::~Component() = default;

void Component::Orphan() {
  events.SetSink(nullptr);
  // At the moment the last call returns, code of the instance may still be on the stack
  // below it (the parse that raised the event, the notice that began the parse); none of it
  // pumps the loop once no call runs, so a task of the loop's finds them all returned.
  events.Calls().WhenIdle([this] { loop.Post([this] { delete this; }); });
}

void Component::AssignLocalPort(std::int32_t port) {
  SocketControl& listener = server.Listener();
  if (listener.LocalPort() != 0) return;
  tls.BeforeListen();
  listener.LocalPort(port);
  listener.Listen();
}

void Component::AssignLocalAddress(const std::string& address) {
  SocketControl& listener = server.Listener();
  if (listener.State() != kStateClosed) {
    throw AutomationError(errors::kWrongState,
                          "LocalAddress: the listener listens already; assign it before LocalPort");
  }
  listener.LocalAddress(address);
}

void Component::AssignReusePort(bool on) {
  SocketControl& listener = server.Listener();
  if (listener.State() != kStateClosed) {
    throw AutomationError(errors::kWrongState,
                          "ReusePort: the listener listens already; assign it before LocalPort");
  }
  listener.ReusePort(on);
}

std::int32_t Component::InputWaiting(std::int16_t nCID) {
  if (nCID == 0) return client.Socket().BytesReceived();
  return server.BytesWaiting(nCID);
}

void Component::TakeInput(std::int16_t nCID, std::string& text) {
  if (nCID == 0) {
    client.Socket().GetData(text);
  } else {
    server.TakeBytes(nCID, text);
  }
}

std::size_t Component::ReadInput(std::int16_t nCID, char* at, std::size_t room) {
  // The client reads its responses through its own wait.
  if (nCID == 0) return 0;
  return server.ReadBytesInto(nCID, at, room);
}

void Component::ContinueExpected(std::int16_t nCID) {
  sender.SendContinue(nCID);
}

void Component::Malformed(std::int16_t nCID, int number, const std::string& description,
                          std::int16_t status) {
  if (nCID == 0) {
    // The client's wait sees the failed entry and ends at once; the connection is of no
    // further use, since where the next response would start is unknown.
    client.CloseWithError(number, description);
    return;
  }
  // The peer is told why before the connection closes (RFC 9112 expects a 400), then the
  // host learns of it as of any drop. The answer is a courtesy: one that finds no memory to
  // be built in is not sent.
  try {
    sender.SendRefusal(nCID, status);
  } catch (const std::bad_alloc&) {
  }
  server.DropWithError(nCID, number, description);
}

void Component::InputDrained(std::int16_t nCID) {
  if (nCID == 0) return;
  server.FinishIfEnded(nCID);
  // A connection that ended while its parse ran was not trimmed then.
  server.TrimIfFree(nCID);
}

void Component::Lapsed(std::int16_t nCID, ConnectionTimeouts::Lapse lapse,
                       const std::string& description) {
  using Lapse = ConnectionTimeouts::Lapse;
  switch (lapse) {
    case Lapse::kIdle:
      // The normal end of a kept-alive connection that its peer no longer uses.
      server.Drop(nCID);
      return;
    case Lapse::kHead:
    case Lapse::kBody:
      // A request was begun: the peer learns why it gets no answer (RFC 9110, 15.5.9).
      sender.SendRefusal(nCID, 408);
      break;
    case Lapse::kSilent:
    case Lapse::kStalled:
    case Lapse::kNone:
      break;
  }
  server.DropWithError(nCID, errors::kTimedOut, description);
}

}  // namespace netlace
