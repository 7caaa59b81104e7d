// The client connection: bounded connect and close, and its notices as events on nCID 0.
#include "transmission/client_connection.hpp"

#include <chrono>

namespace netlace {

ClientConnection::ClientConnection(MessageLoop& loop, ConnectionTable& table,
                                   const EventDispatch& events)
    : loop_(loop), table_(table), events_(events), socket_(loop, this, 0) {}

void ClientConnection::Connect() {
  std::int16_t state = socket_.State();
  if (state != kStateClosed && state != kStateConnected) Disconnect();
  if (socket_.State() == kStateConnected) return;

  // A new connection starts a new byte stream: nothing half-read on the old one may be
  // taken as the start of the next response.
  ConnectionRecord& entry = table_[0];
  entry.ParseState::Restart();
  entry.PendingInput.clear();

  failed_ = false;
  socket_.Connect();
  // The wait ends when the connection is made, and also as soon as the attempt fails
  // (refused, name not found): there is nothing left to wait for then.
  loop_.WaitFor(
      [this] {
        const std::int16_t s = socket_.State();
        return s == kStateConnected || failed_ || s == kStateClosed || s == kStateError;
      },
      std::chrono::milliseconds(kWaitMs));
}

void ClientConnection::Disconnect() {
  if (socket_.State() == kStateClosed) return;
  socket_.Close();
  loop_.WaitFor([this] { return socket_.State() == kStateClosed; },
                std::chrono::milliseconds(kWaitMs));
}

void ClientConnection::OnConnect(SocketControl& socket) {
  (void)socket;
  events_.Connected(0);
}

void ClientConnection::OnClose(SocketControl& socket) {
  (void)socket;
  events_.Disconnected(0);
}

void ClientConnection::OnError(SocketControl& socket, std::int16_t number,
                               const std::string& description) {
  (void)socket;
  failed_ = true;
  events_.Error(0, number, description);
}

}  // namespace netlace
