// Internal header: sends the answer to a request on a server connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/connection_table.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "netlace/variant.hpp"
#include "reception/input_driver.hpp"
#include "transmission/body_pieces.hpp"
#include "transmission/output_buffer.hpp"
#include "transport/server_listener.hpp"

namespace netlace {

/// Builds a response (status line, Date, the host's lines, Connection: close when the
/// connection ends after it, Content-Length, the body), traces it, hands it to the
/// connection's socket in one piece, waits up to five seconds for it to leave, empties the
/// queues and closes the connection when the request asked so (Connection: close, a version
/// older than HTTP/1.1) or is the last one read on it.
class ResponseSender {
 public:
  ResponseSender(MessageLoop& loop, ConnectionTable& table, const TraceWriter& trace,
                 OutputBuffer& output, ServerListener& server, InputDriver& input)
      : loop_(loop),
        table_(table),
        trace_(trace),
        output_(output),
        server_(server),
        input_(input) {}

  /// Answers the request last received on nCID; returns 0.
  std::int16_t SendResponse(std::int16_t nCID, const Variant& cStatus);
  /// Starts the answer to the request last received on nCID whose body the host then hands
  /// over piece by piece: checks as SendResponse does, sends the head (with the host's
  /// Content-Length, or else chunked coding; for a peer older than HTTP/1.1 a body that ends
  /// with the connection) and the queued body pieces, and returns without waiting: 0. An
  /// answer that carries no body (HEAD, 204, 304) is whole with its head: 1, and no body is
  /// under way. Error 30011 while another body in pieces is under way.
  std::int16_t StartResponse(std::int16_t nCID, const Variant& cStatus);
  /// Hands one piece of the body under way on nCID to its socket; never waits. Error 30011
  /// when none is under way, 30010 past the stated length, 340 once the connection is closed.
  void SendPiece(std::int16_t nCID, std::string_view data);
  /// Ends the body under way on nCID (the queued body pieces, the last chunk and the header
  /// lines queued since StartResponse as trailer lines), lets the next request be read, and
  /// closes the connection when the answer ends it. Error 30010, and the connection closed,
  /// when the stated length was not reached.
  std::int16_t EndResponse(std::int16_t nCID);
  /// Sends the interim "100 Continue" response on nCID, traced like every send, and notes it:
  /// a 100 the host sends for the same request afterwards is not sent.
  void SendContinue(std::int16_t nCID);
  /// Sends the component's own answer to input that it does not take on nCID: status 400,
  /// 408, 413, 431, 503 or 505 with its reason phrase, Date, Connection: close, a text/plain body
  /// of the reason phrase and a line end; traced like every send. Neither waits nor closes (the
  /// caller closes the connection next); does nothing on a connection that is gone, and a
  /// send that fails raises nothing.
  void SendRefusal(std::int16_t nCID, int status);

  /// How long SendResponse waits for the send to be reported complete.
  static constexpr int kSendWaitMs = 5000;
  /// How far behind in taking its responses a peer may fall once a wait has passed without
  /// its response leaving; a request beyond that ends the connection.
  static constexpr std::uint64_t kMaxBacklog = 16 * 1024 * 1024;

  /// The most storage a built response leaves behind for the next one, in characters.
  static constexpr std::size_t kSpareCapacity = 4096;

 private:
  /// What an answer is to be, decided before anything of it is built.
  struct Answer {
    /// The status text that the status line carries.
    std::string code;
    /// Its number; -1 when it is not three digits.
    int status = -1;
    /// The length of the queued body.
    std::size_t bodyLength = 0;
    /// A 1xx other than 101: the request waits on for its final answer.
    bool interim = false;
    /// The connection ends after the answer.
    bool closes = false;
    /// The queued body goes out (not after 1xx, 204, 304 or for HEAD).
    bool sendsBody = false;
    /// The computed Content-Length goes out (the host gave none; the status allows one).
    bool statesLength = false;
    /// The body follows the head in pieces (StartResponse).
    bool inPieces = false;
    /// The pieces go as chunks (no length given, a peer of HTTP/1.1).
    bool chunked = false;
    /// The host's Content-Length, for a body in pieces.
    HostLength stated;
  };
  /// Checks SendResponse's or StartResponse's (inPieces) call (the connection, the status, a
  /// request that waits, no body in pieces under way, the host's Content-Length) and decides
  /// the answer; raises what the call got wrong.
  Answer Decide(std::int16_t nCID, const Variant& cStatus, bool inPieces);
  /// Builds the answer's head (and, outside a body in pieces, its body) and hands it to the
  /// socket; returns the entry.
  ConnectionRecord& HandOver(std::int16_t nCID, const Answer& answer);
  /// Lets go of a connection whose peer stopped taking its responses; true when it did.
  bool LetGoOfLaggard(std::int16_t nCID);
  /// The socket of server connection nCID; error 340 when it is closed.
  SocketControl& LiveSocket(std::int16_t nCID);
  /// The socket of nCID for call, which needs a body in pieces under way (error 30011).
  SocketControl& PiecesSocket(std::int16_t nCID, std::string_view call);
  /// The large body pieces of an answer, taken from the queue, each with the place in the
  /// built bytes where it goes.
  using TakenPieces = std::vector<std::pair<std::size_t, std::string>>;
  /// Builds and traces the answer into response, piece by piece; large body pieces go into
  /// taken instead of being copied.
  void Build(std::int16_t nCID, const Answer& answer, std::string& response, TakenPieces& taken);
  /// Waits for the answer handed to the socket to leave, then empties the queues and closes
  /// the connection when the answer ends it.
  void AwaitSent(std::int16_t nCID, bool closes);
  /// Hands a built interim or refusal answer to nCID's socket if it is still there.
  void SendWithoutWaiting(std::int16_t nCID, const std::string& response);

  MessageLoop& loop_;
  ConnectionTable& table_;
  const TraceWriter& trace_;
  OutputBuffer& output_;
  ServerListener& server_;
  InputDriver& input_;
  // The storage of the last response built, for the next one; a response built while
  // another one is being built (from a trace handler) gets storage of its own.
  std::string spare_;
};

}  // namespace netlace
