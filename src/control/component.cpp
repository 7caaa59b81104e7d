// The instance behind the public class: construction of the parts and the parser's calls.
#include "control/component.hpp"

#include "netlace/automation_error.hpp"

namespace netlace {

Component::Component(MessageLoop& loopRef, NetlaceEvents* sink)
    : loop(loopRef),
      trace(events),
      parser(table, trace, events, *this),
      queries(table),
      output(table),
      server(*this),
      sender(*this),
      client(*this),
      request(*this) {
  events.SetSink(sink);
}

Component::~Component() = default;

void Component::AssignLocalPort(std::int32_t port) {
  SocketControl& listener = server.Listener();
  if (listener.LocalPort() != 0) return;
  listener.LocalPort(port);
  listener.Listen();
}

void Component::ContinueExpected(std::int16_t nCID) {
  sender.SendContinue(nCID);
}

void Component::Malformed(std::int16_t nCID, int number, const std::string& description) {
  if (nCID == 0) {
    // The client's wait sees the failed entry and ends at once; the connection is of no
    // further use, since where the next response would start is unknown.
    client.Socket().Close();
    events.Error(0, static_cast<std::int16_t>(number), description);
    return;
  }
  server.DropWithError(nCID, number, description);
}

}  // namespace netlace
