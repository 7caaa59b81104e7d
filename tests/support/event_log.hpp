// Test support: a sink that logs the component's connection events one line each and lets a
// test answer requests from inside the Request event, as a host does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "netlace/netlace_events.hpp"

namespace netlace::testing {

/// Logs Connected, Disconnected, StartTransfer, EndTransfer, Request, Error and SendReady as lines
/// such as "Request 1 GET /x"; trace, Header and Transfer events go to their own lists.
class EventLog : public NetlaceEvents {
 public:
  /// Called from the Request event (the host's answer), when set.
  std::function<void(std::int16_t nCID, const std::string& method, const std::string& url)>
      onRequest;
  /// Called from the Transfer event, when set.
  std::function<void(std::int16_t nCID, const std::string& data)> onTransfer;
  /// Called from the SendReady event, when set.
  std::function<void(std::int16_t nCID)> onSendReady;
  /// Called from the Disconnected event, when set.
  std::function<void(std::int16_t nCID)> onDisconnected;

  std::vector<std::string> events;
  std::vector<std::string> traces;
  std::vector<std::string> headers;
  std::vector<std::string> transfers;

  /// How many logged events begin with the given text.
  int Count(const std::string& prefix) const;
  /// The logged events of one connection, in order.
  std::vector<std::string> Of(int nCID) const;

  void TraceClient(const std::string& cTrace) override;
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override;
  void Connected(std::int16_t nCID) override;
  void Disconnected(std::int16_t nCID) override;
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) override;
  void Transfer(std::int16_t nCID, const std::string& cData) override;
  void StartTransfer(std::int16_t nCID) override;
  void EndTransfer(std::int16_t nCID) override;
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;
  void SendReady(std::int16_t nCID) override;
};

}  // namespace netlace::testing
