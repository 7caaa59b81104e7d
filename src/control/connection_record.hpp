// Internal header: everything the component keeps about one connection.
#pragma once

#include <cstdint>
#include <string>

#include "control/line_list.hpp"
#include "reception/input_queue.hpp"
#include "reception/parse_state.hpp"

namespace netlace {

/// A body that the host hands over piece by piece (StartResponse or StartMessage until
/// EndResponse or EndMessage).
struct BodyInPieces {
  /// Under way fewer bytes than this wait to leave, SendReady asks for the next piece.
  static constexpr std::uint64_t kRoom = 64 * 1024;
  /// The bytes that the stated Content-Length still allows.
  std::uint64_t left = 0;
  /// A body is under way.
  bool active : 1 = false;
  /// Each piece goes as a chunk of its own.
  bool chunked : 1 = false;
  /// The head stated the length (the host's Content-Length).
  bool counted : 1 = false;
  /// The pieces go out (not for HEAD, 204 or 304).
  bool sendsBody : 1 = false;
  /// The connection ends after the body.
  bool closes : 1 = false;
  /// A piece was handed over since the last SendReady: the next one is owed once the bytes
  /// waiting fall below kRoom.
  bool readyArmed : 1 = false;
};

/// One entry of the connection table. Entry 0 is the client side; entries 1 and up belong
/// to accepted server connections while their ConnectionId equals their index. Each part that
/// writes the entry has its own share: the parser the ParseState and the ReceivedMessage, the
/// input driver the InputQueue; the fields below belong to the table, the sockets' owners
/// and the senders.
struct ConnectionRecord : ParseState, ReceivedMessage, InputQueue {
  // The fields are ordered by size, widest first, and the flags are single bits, so that the
  // record carries little padding: every idle connection keeps one, and thousands of them may
  // be open.

  /// The peer address of the accepted connection.
  std::string RemoteIP;
  /// Header lines queued for the next message sent.
  LineList OutputHead;
  /// Body pieces queued for the next message sent.
  LineList OutputBody;
  /// Bytes handed to the socket that it has not reported sent yet.
  std::uint64_t Unsent = 0;
  /// The body in pieces being sent, if any.
  BodyInPieces Pieces;

  /// Seconds of silence the client's next response wait accepts (entry 0 only).
  float WaitTime = 0.0f;
  /// Counts the connections accepted into this entry; a wait compares it to tell whether
  /// the entry still carries the connection it started with.
  std::uint32_t Serial = 0;
  /// The server's clock of the connection, in sweeps of its time limits (see
  /// ConnectionTimeouts): when its peer's last bytes arrived, when the request being read
  /// began (its first byte; the connection's start for its first request), when the last
  /// bytes left, and when a sweep last found the connection waiting for the host.
  std::uint32_t InputTick = 0;
  std::uint32_t HeadTick = 0;
  std::uint32_t OutputTick = 0;
  std::uint32_t BusyTick = 0;

  /// The entry's own index while a server connection holds it; 0 while free (always 0 in 0).
  std::int16_t ConnectionId = 0;

  /// The client's last wait ended with a complete response (entry 0 only).
  bool ResponseReceived : 1 = false;
  /// The client's last wait gave up (entry 0 only).
  bool ResponseTimeout : 1 = false;
  /// The socket reported the last send as complete.
  bool SendComplete : 1 = false;

  /// The entry is free but its end is still being reported (the Error of a dropped
  /// connection): it is not given to a new connection until that is over.
  bool Dropping : 1 = false;
  /// The socket reported bytes sent since the last response was handed to it.
  bool SendProgressed : 1 = false;
  /// The last response's wait ended before the socket reported it sent.
  bool SendLagging : 1 = false;
  /// The peer closed its sending side while an answer to it was still going out or its
  /// text was still being parsed; the connection ends once both are done.
  bool PeerEnded : 1 = false;
  /// HeadTick holds the first byte of the request being read.
  bool HeadNoted : 1 = false;
  /// An answer has left whole since the connection began: between requests, the idle
  /// limit runs instead of the limit of a first request.
  bool AnswerLeft : 1 = false;
};

}  // namespace netlace
