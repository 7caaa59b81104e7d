// Test helper: a socket notice sink that writes one line per notice and can run a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/socket_control.hpp"

namespace netlace::test {

/// Records every notice as a line ("DataArrival 1 5", "Error 0 10061") and keeps the figures
/// that tests compare; a hook per notice lets a test act inside it.
class NoticeLog : public SocketNotices {
 public:
  void OnConnectionRequest(SocketControl& socket, std::int32_t requestId) override;
  void OnConnect(SocketControl& socket) override;
  void OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) override;
  void OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                      std::int32_t bytesRemaining) override;
  void OnClose(SocketControl& socket) override;
  void OnError(SocketControl& socket, std::int16_t number, const std::string& description) override;

  /// How many lines start with prefix.
  int Count(const std::string& prefix) const;
  /// The lines joined by " | ", for failure messages.
  std::string Text() const;

  std::vector<std::string> lines;
  std::vector<std::int32_t> requestIds;
  std::int64_t bytesSent = 0;
  std::int32_t lastRemaining = -1;
  std::int16_t lastErrorNumber = 0;
  std::string lastErrorText;

  std::function<void(SocketControl&, std::int32_t)> onConnectionRequest;
  std::function<void(SocketControl&, std::int32_t)> onDataArrival;
  std::function<void(SocketControl&)> onClose;
};

}  // namespace netlace::test
