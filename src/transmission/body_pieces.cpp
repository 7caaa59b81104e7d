// The framing of a body that the host hands over piece by piece.
#include "transmission/body_pieces.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "genlib/ascii.hpp"
#include "netlace/automation_error.hpp"
#include "reception/received_queries.hpp"

namespace netlace {
namespace {

// Framing bytes count in Unsent like data; ClientConnection::OnSendProgress takes sent bytes off
// again and raises SendReady only below kRoom.
void Send(SocketControl& socket, const TraceWriter& trace, int nCID, ConnectionRecord& entry,
          std::string_view bytes) {
  socket.SendData(bytes);
  entry.Unsent += bytes.size();
  if (trace.On(nCID)) trace.Write(nCID, "--> ", bytes, {});
}

}  // namespace

HostLength HostLengthOf(const LineList& head) {
  HostLength length;
  for (const std::string& line : head.Lines()) {
    const std::optional<std::string_view> found =
        ReceivedQueries::MatchHeader(line, "Content-Length");
    if (!found) continue;
    const std::string_view text = genlib::TrimBlanks(*found);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "12, 12" stops at the comma, so end falls short, and a number
    // beyond 64 bits sets error.
    const bool number = !text.empty() && error == std::errc() && end == text.data() + text.size();
    if (!number || (length.given && value != length.value)) length.plain = false;
    length.given = true;
    length.value = value;
  }
  return length;
}

void SendBodyPiece(ConnectionRecord& entry, SocketControl& socket, const TraceWriter& trace,
                   int nCID, std::string_view data) {
  BodyInPieces& pieces = entry.Pieces;
  // Under chunked coding an empty piece would be framed as size 0, which the peer reads as the end
  // of the body.
  if (data.empty() || !pieces.sendsBody) return;
  if (pieces.counted) {
    // Checked before the subtraction, which would wrap below zero. With 10 left, a piece of 12
    // throws and left stays 10.
    if (data.size() > pieces.left) {
      throw AutomationError(errors::kLengthMismatch,
                            "The piece of " + std::to_string(data.size()) +
                                " bytes goes past the stated Content-Length (" +
                                std::to_string(pieces.left) + " bytes are left); nothing was sent");
    }
    pieces.left -= data.size();
  }
  pieces.readyArmed = true;
  if (!pieces.chunked) {
    Send(socket, trace, nCID, entry, data);
    return;
  }
  // Sixteen hex digits hold any 64-bit size, and the line end makes 18 characters; 26 bytes of
  // data give "1a" and the line end.
  char size[24];
  char* end = std::to_chars(size, size + 16, data.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  Send(socket, trace, nCID, entry, std::string_view(size, static_cast<std::size_t>(end - size)));
  Send(socket, trace, nCID, entry, data);
  Send(socket, trace, nCID, entry, "\r\n");
}

void SendBodyEnd(ConnectionRecord& entry, SocketControl& socket, const TraceWriter& trace, int nCID,
                 const LineList& trailers) {
  const BodyInPieces pieces = entry.Pieces;
  // Reset before the checks, so the entry has no body under way even when the length error is
  // thrown.
  entry.Pieces = BodyInPieces();
  // Without sendsBody, SendBodyPiece returns before it counts, so left says nothing about a
  // shortfall.
  if (pieces.counted && pieces.left > 0 && pieces.sendsBody) {
    throw AutomationError(errors::kLengthMismatch,
                          "The body ended " + std::to_string(pieces.left) +
                              " bytes short of the stated Content-Length; the connection is "
                              "closed, since the peer would wait for the rest");
  }
  if (!pieces.chunked || !pieces.sendsBody) return;
  Send(socket, trace, nCID, entry, "0\r\n");
  std::string line;
  for (const std::string& trailer : trailers.Lines()) {
    line.assign(trailer).append("\r\n");
    Send(socket, trace, nCID, entry, line);
  }
  // This empty line ends the trailers, and is needed even when there are none.
  Send(socket, trace, nCID, entry, "\r\n");
}

void RefusePieces(int nCID, std::string_view what) {
  throw AutomationError(errors::kPiecesOutOfStep,
                        std::string(what) + " on connection " + std::to_string(nCID));
}

}  // namespace netlace
