// Internal header: the server side's sockets and their notices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/socket_control.hpp"

namespace netlace {

class Component;

/// Owns the server sockets: element 0 listens; element n carries server connection n. It
/// handles their notices: a connection request takes the lowest free entry and accepts into
/// it, received data goes to the parser, send progress marks the entry's send complete, a
/// close frees the entry, an error becomes the Error event.
class ServerListener : public SocketNotices {
 public:
  explicit ServerListener(Component& component);
  ~ServerListener() override;

  /// The listener (element 0).
  SocketControl& Listener() noexcept { return *elements_[0]; }
  const SocketControl& Listener() const noexcept { return *elements_[0]; }
  /// Element n, or nullptr when it is not loaded.
  SocketControl* Element(int n) noexcept;
  /// Closes and unloads element n (n of 1 or more); nothing happens when it is not loaded.
  void Unload(int n);
  /// Ends connection n from our side: closes and unloads its element, frees the entry and
  /// raises Disconnected(n). Used after a response that closes and for malformed input.
  void Drop(int n);

  void OnConnectionRequest(SocketControl& socket, std::int32_t requestId) override;
  void OnConnect(SocketControl& socket) override;
  void OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) override;
  void OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                      std::int32_t bytesRemaining) override;
  void OnClose(SocketControl& socket) override;
  void OnError(SocketControl& socket, std::int16_t number, const std::string& description) override;

 private:
  // Unloaded elements wait here until no notice handler of theirs can still be running
  // further up the stack; a connection is often unloaded from inside its own notice.
  void Bury(std::unique_ptr<SocketControl> element);
  void EmptyGraveyard() noexcept;

  Component& component_;
  std::vector<std::unique_ptr<SocketControl>> elements_;
  std::vector<std::unique_ptr<SocketControl>> graveyard_;
};

}  // namespace netlace
