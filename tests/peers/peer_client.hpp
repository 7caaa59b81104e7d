// Real-peer test support: the component's client in the test process, one request at a time.
#pragma once

#include <cstdint>
#include <string>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"

namespace netlace::peers {

/// A Netlace instance used only as a client of one server on 127.0.0.1, with a log of its
/// events (Count("Connected 0") tells how many connections it opened).
class PeerClient {
 public:
  /// What one request brought back.
  struct Response {
    std::int16_t sent = -1;         ///< SendMessage's result
    bool received = false;          ///< ResponseReceived
    bool timeout = false;           ///< ResponseTimeout
    std::string status;             ///< StatusCode
    std::string reason;             ///< StatusDescription
    std::string version;            ///< ResponseVersion
    std::string body;               ///< MessageBody(0)
    std::string content_type;       ///< the Content-Type header of the response
    std::string transfer_encoding;  ///< the Transfer-Encoding header of the response
  };

  /// A client of 127.0.0.1:port.
  explicit PeerClient(int port);

  /// Sends "method target" with extra header lines (each ended by "\n") and a body, waiting
  /// at most wait_seconds of silence; the Host header is the component's own.
  Response Fetch(const std::string& method, const std::string& target, const std::string& body = {},
                 const std::string& headers = {}, double wait_seconds = 10);

  /// The instance itself.
  Netlace& Component() noexcept { return netlace_; }
  /// The events it raised so far.
  const testing::EventLog& Log() const noexcept { return log_; }

 private:
  MessageLoop loop_;
  testing::EventLog log_;
  Netlace netlace_;
};

}  // namespace netlace::peers
