// The client connection: bounded connect and close, and its notices as events on nCID 0.
#include "transmission/client_connection.hpp"

#include <chrono>

#include "control/component.hpp"

namespace netlace {

ClientConnection::ClientConnection(Component& component)
    : component_(component), socket_(component.loop, this, 0) {}

void ClientConnection::Connect() {
  std::int16_t state = socket_.State();
  if (state != kStateClosed && state != kStateConnected) Disconnect();
  if (socket_.State() == kStateConnected) return;

  // A new connection starts a new byte stream: nothing half-read on the old one may be
  // taken as the start of the next response.
  ConnectionRecord& entry = component_.table[0];
  entry.LineBuffer.clear();
  entry.PendingInput.clear();
  entry.LineFlags = 0;
  entry.Failed = false;
  entry.BodyUntilClose = false;
  if (entry.State != ReceiveState::Unset) entry.State = ReceiveState::Idle;

  failed_ = false;
  socket_.Connect();
  // The wait ends when the connection is made, and also as soon as the attempt fails
  // (refused, name not found): there is nothing left to wait for then.
  component_.loop.WaitFor(
      [this] {
        const std::int16_t s = socket_.State();
        return s == kStateConnected || failed_ || s == kStateClosed || s == kStateError;
      },
      std::chrono::milliseconds(kWaitMs));
}

void ClientConnection::Disconnect() {
  if (socket_.State() == kStateClosed) return;
  socket_.Close();
  component_.loop.WaitFor([this] { return socket_.State() == kStateClosed; },
                          std::chrono::milliseconds(kWaitMs));
}

void ClientConnection::OnConnect(SocketControl& socket) {
  (void)socket;
  component_.events.Connected(0);
}

void ClientConnection::OnClose(SocketControl& socket) {
  (void)socket;
  component_.events.Disconnected(0);
}

void ClientConnection::OnError(SocketControl& socket, std::int16_t number,
                               const std::string& description) {
  (void)socket;
  failed_ = true;
  component_.events.Error(0, number, description);
}

}  // namespace netlace
