// Internal header: the client's request and its wait for the response.
#pragma once

#include <cstdint>
#include <string>

namespace netlace {

class Component;

/// Sends a request on connection 0 and waits, pumping the loop, until the response is
/// parsed or the connection stays silent for WaitTime seconds.
class ClientRequest {
 public:
  explicit ClientRequest(Component& component) : component_(component) {}

  /// Sends the request line cMessage with the queued lines; 0 when sent, 1 without a
  /// connection.
  std::int16_t SendMessage(const std::string& cMessage);
  /// Waits for the response: until it is complete, the silence limit passes or the
  /// connection fails; then WaitTime returns to 10 seconds.
  void WaitForResponse();

 private:
  Component& component_;
};

}  // namespace netlace
