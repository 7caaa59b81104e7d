// Stress test support: one Netlace server on a port the system picks, a host that answers
// every request with its URL, and a way to run peer threads while the test thread pumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"

namespace netlace::stress {

/// The host of the stress tests. By default it answers each request with 200 and the URL as
/// the body, so a client can tell that the answer it got is the one to its own request.
/// Tests replace onRequest to answer otherwise (or throw, or not answer at all).
class StressServer : public NetlaceEvents {
 public:
  StressServer();
  /// A TLS server with the certificate and key files given.
  StressServer(const std::string& certificate, const std::string& key);
  ~StressServer() override;
  StressServer(const StressServer&) = delete;
  StressServer& operator=(const StressServer&) = delete;

  /// The port the server listens on (127.0.0.1 and ::1).
  int Port() const noexcept { return port_; }

  /// Runs body(i) on threads i = 0 to count - 1 while this thread pumps the loop, until all
  /// have returned or the limit passes (the threads are joined in either case, so a body
  /// must end by itself); true when all returned in time.
  bool RunPeers(int count, const std::function<void(int)>& body, std::chrono::seconds limit);
  /// Pumps the loop until done() holds or the limit passes; returns done().
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// How many server connections the component holds now.
  int OpenConnections();
  /// The connection table's upper bound: the most connections that were open at once.
  int TableEntries();
  /// Answers one request as the default host does: 200 with the URL as the body.
  void Answer(std::int16_t nCID, const std::string& url);

  /// The host's answer to a request; Answer() when not set.
  std::function<void(std::int16_t nCID, const std::string& method, const std::string& url)>
      onRequest;
  /// Called from the Connected event, when set.
  std::function<void(std::int16_t nCID)> onConnected;
  /// Called from the Disconnected event, when set.
  std::function<void(std::int16_t nCID)> onDisconnected;
  /// Called from the Error event, when set.
  std::function<void(std::int16_t nCID, std::int16_t number)> onError;

  long requests = 0;      ///< Request events raised
  long connected = 0;     ///< Connected events raised
  long disconnected = 0;  ///< Disconnected events raised
  /// The Error events, "nCID number description".
  std::vector<std::string> errors;
  /// The Request events, "nCID method url", when keepRequestLog is set.
  std::vector<std::string> requestLog;
  /// Keeps every Request event in requestLog (off for the long runs).
  bool keepRequestLog = false;

  MessageLoop loop;
  Netlace endpoint;

  void Connected(std::int16_t nCID) override;
  void Disconnected(std::int16_t nCID) override;
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;

 private:
  int port_ = 0;
};

/// True when response is a 200 whose body is exactly body.
bool IsAnswer(const std::string& response, const std::string& body);

}  // namespace netlace::stress
