// Internal header: what the parser keeps about one connection's byte stream between blocks,
// and what it stores of the message it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "control/line_list.hpp"
#include "reception/message_body.hpp"

namespace netlace {

/// The receive state of a connection's parser. Unset is the state of entry 0 at creation,
/// the empty state word, which the parser handles exactly as Idle.
enum class ReceiveState : std::uint8_t { Unset, Idle, Header, Body, Chunk, ChunkData, Footer };

/// The state word of a receive state: "", "IDLE", "HEADER", "BODY", "CHUNK", "CHUNK-DATA",
/// "FOOTER".
const char* ReceiveStateWord(ReceiveState state) noexcept;

/// Where the framing headers of the head being read were stored, noted as its lines were
/// stored: valid once the parser read the head's start line, and so stored every line of it.
/// Positions are line indexes below the head's limit of lines, so 32 bits hold them.
struct HeadNotes {
  /// No such header line (yet).
  static constexpr std::uint32_t kNone = 0xffffffffu;
  bool valid = false;
  /// How many Content-Length and Transfer-Encoding lines were stored, up to 2 (more than one
  /// of them makes the framing ambiguous whatever they say).
  std::uint8_t lengths = 0;
  std::uint8_t codings = 0;
  std::uint32_t lines = 0;
  /// The index of the first line of each of these headers.
  std::uint32_t coding = kNone;
  std::uint32_t length = kNone;
  std::uint32_t expect = kNone;
  std::uint32_t connection = kNone;
};

/// Text that nearly every record goes without: it takes the room of a pointer, not of a
/// string, until it is first used.
class RareText {
 public:
  /// The text, made empty on first use.
  std::string& Get() {
    if (!text_) text_ = std::make_unique<std::string>();
    return *text_;
  }
  bool empty() const noexcept { return !text_ || text_->empty(); }
  std::size_t size() const noexcept { return text_ ? text_->size() : 0; }
  /// The text, empty while it was never used.
  std::string_view View() const noexcept {
    return text_ ? std::string_view(*text_) : std::string_view();
  }
  std::size_t capacity() const noexcept { return text_ ? text_->capacity() : 0; }
  /// Empties the text, keeping its storage.
  void clear() noexcept {
    if (text_) text_->clear();
  }
  /// Gives the text and its storage back.
  void Release() noexcept { text_.reset(); }
  /// The heap it takes, in bytes.
  std::size_t Footprint() const noexcept {
    return text_ ? sizeof(std::string) +
                       (text_->capacity() > std::string().capacity() ? text_->capacity() + 1 : 0)
                 : 0;
  }

 private:
  std::unique_ptr<std::string> text_;
};

/// The parser's state for one byte stream: a block may end anywhere, and the next block goes
/// on from here. Only the parser writes it, except where a field says otherwise.
struct ParseState {
  /// The head line being assembled; never holds a line feed (body data goes to the body).
  std::string LineBuffer;
  /// The element being assembled of a body that is not stored: a body line or piece of one,
  /// or a piece of a chunk's data (see IncomingParser::kDroppedChunkPiece).
  RareText BodyPiece;
  /// Where the framing headers of the current head were stored.
  HeadNotes Notes;
  /// The characters of the header and trailer lines stored for the current message; bounds
  /// the memory a head can take.
  std::uint32_t HeadSize = 0;
  /// The body or chunk length the parser expects. A stored body's length fits 32 bits; one
  /// that is not stored may be longer.
  std::int64_t BodyLength = 0;
  /// The body or chunk characters counted so far.
  std::int64_t BodyReceived = 0;
  /// The parser's state.
  ReceiveState State = ReceiveState::Unset;
  /// What the line being assembled has dropped so far that matters to its reading.
  std::uint8_t LineFlags = 0;
  /// Received input was malformed: the parser takes no more text of this stream.
  bool Failed : 1 = false;
  /// The current message began with a status line (a response).
  bool IsResponse : 1 = false;
  /// The body of the current response lasts until the peer closes the connection.
  bool BodyUntilClose : 1 = false;
  /// The request sent last was HEAD, so its response has no body (set by the client).
  bool ExpectNoBody : 1 = false;
  /// The current message's framing can be read more than one way (or, on the client, more
  /// came than the response): once it is complete, nothing more is read of the stream, and
  /// the connection is closed after it.
  bool ReadNoMore : 1 = false;
  /// The line that the last event showed is still in LineBuffer; the next step empties it.
  bool LineShown : 1 = false;
  /// The body of the current message is not stored: each element is reported and dropped,
  /// and the body limits do not apply. The input driver sets it once the host has seen the
  /// head (after StartTransfer); the next start line clears it.
  bool BodyDropped : 1 = false;
  /// The head of a body framed by its length has been reported, and the body is still to be
  /// held to its limit (IncomingParser::BodyStarts, or else the next step).
  bool LimitPending : 1 = false;

  /// Starts a new byte stream: nothing half-read of the old one is kept, and a line buffer
  /// that a long line grew gives its storage back.
  void Restart() noexcept;
};

/// What the parser stores of the message it reads: the start line's parts, the header and
/// trailer lines, the body. The host reads them through the queries.
struct ReceivedMessage {
  /// The version token of the last start line (in entry 0, of the last response).
  std::string ProtocolVersion;
  /// The method of the last request line.
  std::string RequestMethod;
  /// The URL of the last request line.
  std::string RequestURL;
  /// The reason phrase of the last status line.
  std::string StatusDescription;
  /// The body of the current or last message: exact bytes and the elements cut from them.
  MessageBody InputBody;
  /// The header and trailer lines of the current or last message.
  LineList InputHead;
  /// The status code of the last status line.
  std::int16_t StatusCode = 0;
};

}  // namespace netlace
