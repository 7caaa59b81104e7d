// Internal header: the client's request and its wait for the response.
#pragma once

#include <cstdint>
#include <string>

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

  /// Sends the request line cMessage with the queued lines; 0 when sent, 1 without a
  /// connection.
  std::int16_t SendMessage(const std::string& cMessage);
  /// Waits for the response: until it is complete, the silence limit passes, the wait has
  /// lasted MaxTime in all, more than InputDriver::kMaxInterimResponses interim responses
  /// came, or the
  /// connection fails; then WaitTime returns to 10 seconds. Given up for MaxTime or for the
  /// interim responses, the wait closes the connection, on which the server is still
  /// sending.
  void WaitForResponse();

  /// The most seconds one wait for a response may last, whatever comes; 0: no limit.
  double MaxTime() const noexcept { return maxTime_; }
  void MaxTime(double seconds) noexcept { maxTime_ = seconds; }

  /// The MaxTime of a new instance: generous, so that only a server that never finishes
  /// (a byte a second, say) meets it.
  static constexpr double kDefaultMaxTime = 300.0;

 private:
  /// Sends the request line, the head lines, the computed Content-Length, the empty line and
  /// the body pieces, one socket call and one trace line each.
  void SendRequest(const std::string& cMessage, const LineList& head, const LineList& body);
  /// True when the response says the server closes the connection after it.
  static bool ResponseEndsConnection(const ConnectionRecord& entry);

  MessageLoop& loop_;
  ConnectionTable& table_;
  const TraceWriter& trace_;
  OutputBuffer& output_;
  ClientConnection& client_;
  InputDriver& input_;
  bool endedByCloseWithNothing_ = false;  // the last wait ended by a close before any byte
  double maxTime_ = kDefaultMaxTime;
};

}  // namespace netlace
