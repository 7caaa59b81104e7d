// Internal header: the client's request and its wait for the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "control/connection_table.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "transmission/client_connection.hpp"
#include "transmission/output_buffer.hpp"

namespace netlace {

/// Sends a request on connection 0 and waits, pumping the loop, until the response is
/// parsed, the connection stays silent for WaitTime seconds, or the wait has lasted MaxTime
/// seconds in all.
class ClientRequest {
 public:
  ClientRequest(MessageLoop& loop, ConnectionTable& table, const TraceWriter& trace,
                OutputBuffer& output, ClientConnection& client, InputDriver& input)
      : loop_(loop),
        table_(table),
        trace_(trace),
        output_(output),
        client_(client),
        input_(input) {}

  /// True when the request line cMessage names a method that may be sent twice with the
  /// effect of once (GET, HEAD, OPTIONS, TRACE, PUT, DELETE).
  static bool Idempotent(std::string_view cMessage);
  /// Writes the Host line (with its line end) for a connection to host:port into piece: an
  /// IPv6 literal in brackets, as in a URL, and the port unless it is 80.
  static void MakeHostLine(std::string& piece, const std::string& host, std::int32_t port,
                           std::int32_t defaultPort = 80);
  /// Sends the request line cMessage with the queued lines and waits with the WaitTime set,
  /// which returns to 10 seconds; 0 when sent, 1 without a connection. Error 30007 when
  /// another call on connection 0 is running further up the stack.
  std::int16_t SendMessage(const std::string& cMessage);
  /// Starts a request whose body the host hands over piece by piece: connects if needed,
  /// sends the head (chunked coding unless the host queued a Content-Length) and the queued
  /// body pieces, and returns; 0 when sent, 1 without a connection. Error 30007 inside
  /// another call on connection 0, 30011 while a body is under way, 30010 for a queued
  /// Content-Length that is no plain number or none with a Version older than HTTP/1.1.
  std::int16_t StartMessage(const std::string& cMessage);
  /// Hands one piece of the request body under way to the socket; never waits. Error 30011
  /// when none is under way, 30010 past the stated length, 10057 once the connection ended.
  void SendPiece(std::string_view data);
  /// Ends the request body under way and waits for the response as SendMessage does, with
  /// the WaitTime and Version of StartMessage's time.
  std::int16_t EndMessage();
  /// The version that the next request line carries.
  const std::string& Version() const noexcept { return version_; }
  /// Sets the version that the next request line carries.
  void Version(std::string version) { version_ = std::move(version); }

  /// The most seconds one wait for a response may last, whatever comes; 0: no limit.
  double MaxTime() const noexcept { return maxTime_; }
  void MaxTime(double seconds) noexcept { maxTime_ = seconds; }

  /// The MaxTime of a new instance: generous, so that only a server that never finishes
  /// (a byte a second, say) meets it.
  static constexpr double kDefaultMaxTime = 300.0;

 private:
  /// Sends the request line with version, a Host line unless the host queued one, the head lines,
  /// the computed Content-Length, the empty line and the body pieces, one socket call and one trace
  /// line each.
  /// How the head frames the body: with the Content-Length of the queued pieces (and the
  /// pieces after the head), with the host's own Content-Length among its lines, or chunked;
  /// the last two send the head alone.
  enum class Framing : std::uint8_t { kComputed, kStated, kChunked };
  void SendRequest(const std::string& cMessage, const std::string& version, const LineList& head,
                   const LineList& body, Framing framing = Framing::kComputed);
  /// Appends the Host line that MakeHostLine makes to out.
  static void AppendHostLine(std::string& out, const std::string& host, std::int32_t port,
                             std::int32_t defaultPort);
  /// Closes a connection that is out of step or goes to another target, then connects if
  /// needed; true when the connection open before was kept. mayResend: the request is sent
  /// once more should the kept connection end before any answer.
  bool ConnectForRequest(bool mayResend);
  /// How long after an answer's read a request that may be sent once more goes on its
  /// connection without the loop's pass first (see ConnectForRequest): about a loopback
  /// request's trip to its server.
  static constexpr std::chrono::microseconds kUncheckedReuse{100};
  /// Closes the connection when the response received says it ends (or is out of step).
  void CloseIfResponseEnds(const std::string& version);
  /// Error 30011 while a request body in pieces is under way.
  void RefuseWhileInPieces() const;
  /// Waits for the response: until it is complete, the connection stays silent for seconds,
  /// the wait has lasted MaxTime in all, more than InputDriver::kMaxInterimResponses interim
  /// responses came, or the connection fails. Given up for MaxTime or for the interim
  /// responses, the wait closes the connection, on which the server is still sending.
  void WaitForResponse(float seconds);
  /// Reads up to kStraightRead bytes of the response from the socket into straight_ (made
  /// on the wait's first use, let go when it ends); returns how many (none when straight_
  /// cannot be made).
  std::size_t ReadStraight(SocketControl& socket);
  /// True when the server closes the connection after its response to a request of
  /// version, by what the response says or what the versions imply.
  static bool ResponseEndsConnection(const ConnectionRecord& entry, const std::string& version);

  MessageLoop& loop_;
  ConnectionTable& table_;
  const TraceWriter& trace_;
  OutputBuffer& output_;
  ClientConnection& client_;
  InputDriver& input_;
  // The version of the requests; the response's own version is in entry 0 (ProtocolVersion).
  std::string version_ = "HTTP/1.1";
  // The untraced request's head, gathered before it is handed to the socket; its storage
  // serves every request.
  std::string headText_;
  bool endedByCloseWithNothing_ = false;  // the last wait ended by a close before any byte
  // What the last wait took from the socket (see WaitForResponse), at most kKeptReceived
  // of storage once the wait is over.
  std::string received_;
  static constexpr std::size_t kKeptReceived = 16 * 1024;
  // When the bytes that completed the last response were read; min() when none did.
  MessageLoop::Clock::time_point answeredAt_ = MessageLoop::Clock::time_point::min();
  double maxTime_ = kDefaultMaxTime;
  // The block that the rest of a large response is read into past the socket's read-ahead,
  // without a copy on the way. Only one wait runs on connection 0 at a time (error 30007),
  // so the block is the wait's alone; a parse that is interrupted queues what it had not
  // read.
  static constexpr std::size_t kStraightRead = 128 * 1024;
  std::unique_ptr<char[]> straight_;
  // The WaitTime and version of the request whose body is under way in pieces.
  float piecesWait_ = 10.0f;
  std::string piecesVersion_;
};

}  // namespace netlace
