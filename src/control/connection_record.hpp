// Internal header: everything the component keeps about one connection.
#pragma once

#include <cstdint>
#include <string>

#include "control/line_list.hpp"
#include "reception/message_body.hpp"

namespace netlace {

/// The receive state of a connection's parser. Unset is the state of entry 0 at creation,
/// the empty state word, which the parser handles exactly as Idle.
enum class ReceiveState : std::uint8_t { Unset, Idle, Header, Body, Chunk, ChunkData, Footer };

/// The state word of a receive state: "", "IDLE", "HEADER", "BODY", "CHUNK", "CHUNK-DATA",
/// "FOOTER".
const char* ReceiveStateWord(ReceiveState state) noexcept;

/// One entry of the connection table. Entry 0 is the client side; entries 1 and up belong
/// to accepted server connections while their ConnectionId equals their index.
struct ConnectionRecord {
  // The fields are ordered by size, widest first, and the flags are single bits, so that the
  // record carries no padding: every idle connection keeps one, and thousands of them may
  // be open.

  /// The peer address of the accepted connection.
  std::string RemoteIP;
  /// The head line being assembled; never holds a line feed (body data is assembled in
  /// InputBody directly).
  std::string LineBuffer;
  /// The version token of the last start line (and, in entry 0, of the next request).
  std::string ProtocolVersion;
  /// The method of the last request line.
  std::string RequestMethod;
  /// The URL of the last request line.
  std::string RequestURL;
  /// The reason phrase of the last status line.
  std::string StatusDescription;
  /// Text that arrived while a parse of this entry was running further up the stack; the
  /// outermost parse takes it in order of arrival.
  std::string PendingInput;
  /// The body of the current or last message: exact bytes and the elements cut from them.
  MessageBody InputBody;
  /// The header and trailer lines of the current or last message.
  LineList InputHead;
  /// Header lines queued for the next message sent.
  LineList OutputHead;
  /// Body pieces queued for the next message sent.
  LineList OutputBody;
  /// Bytes handed to the socket that it has not reported sent yet.
  std::uint64_t Unsent = 0;

  /// The body or chunk length the parser expects.
  std::int32_t BodyLength = 0;
  /// The body or chunk characters counted so far.
  std::int32_t BodyReceived = 0;
  /// Seconds of silence the client's next response wait accepts (entry 0 only).
  float WaitTime = 0.0f;
  /// Counts the connections accepted into this entry; a wait compares it to tell whether
  /// the entry still carries the connection it started with.
  std::uint32_t Serial = 0;
  /// How many calls of the parser for this entry are running inside one another.
  int ParseDepth = 0;
  /// The characters of the header and trailer lines stored for the current message; bounds
  /// the memory a head can take.
  std::uint32_t HeadSize = 0;

  /// The entry's own index while a server connection holds it; 0 while free (always 0 in 0).
  std::int16_t ConnectionId = 0;
  /// The status code of the last status line.
  std::int16_t StatusCode = 0;

  /// The parser's state.
  ReceiveState State = ReceiveState::Unset;
  /// What the line being assembled has dropped so far that matters to its reading
  /// (IncomingParser's line flags).
  std::uint8_t LineFlags = 0;
  /// The events still owed for the message the parser completed last (a handler threw
  /// before they were raised): 2 for EndTransfer and Request, 1 for Request, 0 for none.
  std::uint8_t CompletionOwed = 0;
  /// The client's last wait ended with a complete response (entry 0 only).
  bool ResponseReceived : 1 = false;
  /// The client's last wait gave up (entry 0 only).
  bool ResponseTimeout : 1 = false;
  /// The socket reported the last send as complete.
  bool SendComplete : 1 = false;

  /// Set when received input was malformed: the parser takes no more text of this
  /// connection until the entry is given to a new one.
  bool Failed : 1 = false;
  /// The current message began with a status line (a response).
  bool IsResponse : 1 = false;
  /// The body of the current response lasts until the peer closes the connection.
  bool BodyUntilClose : 1 = false;
  /// The last request sent on this connection was HEAD, so its response has no body.
  bool ExpectNoBody : 1 = false;
  /// The peer closed while a parse of this entry was running further up the stack; the
  /// outermost parse applies the close once the queued text is in.
  bool InputEnded : 1 = false;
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
  /// The current request's framing can be read more than one way: once it is complete,
  /// nothing more is read on the connection, and it is closed after its answer.
  bool ReadNoMore : 1 = false;
};

}  // namespace netlace
