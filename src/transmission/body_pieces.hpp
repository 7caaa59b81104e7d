// Internal header: what the senders share for a body that the host hands over piece by
// piece: the host's own Content-Length, and the framing of each piece and of the end.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/connection_record.hpp"
#include "control/line_list.hpp"
#include "control/trace_writer.hpp"
#include "transport/socket_control.hpp"

namespace netlace {

/// What the host's own Content-Length lines among the queued head lines say.
struct HostLength {
  /// The host queued at least one.
  bool given = false;
  /// Each is one plain decimal number, and all say the same.
  bool plain = true;
  std::uint64_t value = 0;
};

/// Reads the Content-Length lines among head.
HostLength HostLengthOf(const LineList& head);

/// Hands one piece of the body under way on the entry to socket, framed as the entry's
/// pieces say (a chunk of its own under chunked coding, the bytes as they are otherwise), and
/// traces it as the peer gets it; counts it in the entry's Unsent and arms its SendReady.
/// Error 30010 when it would go past the length that the head stated; an empty piece sends
/// nothing.
void SendBodyPiece(ConnectionRecord& entry, SocketControl& socket, const TraceWriter& trace,
                   int nCID, std::string_view data);

/// Ends the body under way on the entry: under chunked coding the last chunk, the trailer
/// lines and the empty line. Error 30010 when a stated length was not reached; the caller
/// then closes the connection, on which the peer would wait for the rest.
void SendBodyEnd(ConnectionRecord& entry, SocketControl& socket, const TraceWriter& trace, int nCID,
                 const LineList& trailers);

/// Error 30011: what the call needs of a body in pieces on nCID does not hold (none is under
/// way, or one is when another message is to start).
[[noreturn]] void RefusePieces(int nCID, std::string_view what);

}  // namespace netlace
