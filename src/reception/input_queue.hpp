// Internal header: what the input driver keeps about one connection between notices.
#pragma once

#include <cstdint>
#include <string>

namespace netlace {

/// The input driver's record of one connection: the text that waits to be parsed, the parses
/// of it running inside one another, and the events it owes. Only the input driver writes
/// it, except that the response sender marks a request answered, the client's wait starts
/// its count of interim responses afresh and the host sets StoreBody.
struct InputQueue {
  /// Text that arrived while a parse of this connection was running further up the stack, or
  /// while a complete request waited for its answer; it is parsed in order of arrival.
  std::string PendingInput;
  /// How many parses of this connection are running inside one another.
  int ParseDepth = 0;
  /// The events still owed for the message completed last (a handler threw before they were
  /// raised): 2 for EndTransfer and Request, 1 for Request, 0 for none.
  std::uint8_t CompletionOwed = 0;
  /// The interim (1xx) responses read on the client connection since its wait began; past
  /// InputDriver::kMaxInterimResponses nothing more is read and the wait gives up.
  std::uint8_t InterimResponses = 0;
  /// The peer closed while a parse of this connection was running further up the stack; the
  /// outermost parse applies the close once the queued text is in.
  bool InputEnded : 1 = false;
  /// A complete request waits for its answer: no further request of the connection is read
  /// until SendResponse has answered it, so that answers leave in request order.
  bool AwaitingAnswer : 1 = false;
  /// The request being read was answered before it was complete (from StartTransfer, say).
  bool Answered : 1 = false;
  /// A 100 Continue has gone to the current request; no second one is sent for it.
  bool Continued : 1 = false;
  /// The host's setting: the bodies of the connection's messages are stored. Each message
  /// takes it once its head is seen (ParseState::BodyDropped).
  bool StoreBody : 1 = true;

  /// Forgets everything of the connection that had the entry before.
  void Restart() noexcept {
    std::string().swap(PendingInput);
    CompletionOwed = 0;
    InputEnded = false;
    AwaitingAnswer = false;
    Answered = false;
    Continued = false;
    StoreBody = true;
  }
};

}  // namespace netlace
