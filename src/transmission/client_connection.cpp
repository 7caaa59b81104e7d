// The client connection: bounded connect and close, and its notices as events on nCID 0.
#include "transmission/client_connection.hpp"

#include <algorithm>
#include <chrono>

#include "genlib/ascii.hpp"
#include "netlace/automation_error.hpp"

namespace netlace {

ClientConnection::HostCall::HostCall(ClientConnection& client) : client_(client) {
  if (client_.inHostCall_) {
    throw AutomationError(errors::kClientBusy,
                          "Client busy: another call on connection 0 is waiting further up the "
                          "stack (called from an event handler that its wait runs)");
  }
  client_.inHostCall_ = true;
}

ClientConnection::ClientConnection(MessageLoop& loop, ConnectionTable& table,
                                   const EventDispatch& events)
    : loop_(loop), table_(table), events_(events), socket_(loop, this, 0) {}

void ClientConnection::Connect() {
  // A connection to the old target is of no use for the new one.
  if (socket_.State() == kStateConnected && TargetChanged()) Close();
  std::int16_t state = socket_.State();
  if (state != kStateClosed && state != kStateConnected) Disconnect();
  if (socket_.State() == kStateConnected) return;

  // A new connection starts a new byte stream: nothing half-read on the old one may be
  // taken as the start of the next response.
  ConnectionRecord& entry = table_[0];
  entry.ParseState::Restart();
  entry.PendingInput.clear();

  failed_ = false;
  targetHost_ = socket_.RemoteHost();
  targetPort_ = socket_.RemotePort();
  targetSettings_ = socket_.TargetSettings();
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
  Close();
  loop_.WaitFor([this] { return socket_.State() == kStateClosed; },
                std::chrono::milliseconds(kWaitMs));
}

void ClientConnection::Close() {
  // Closing cancels every notice the socket still has queued, its Close among them: the end
  // is reported here instead.
  socket_.Close();
  // A request body in pieces ends with its connection.
  table_[0].Pieces = BodyInPieces();
  table_[0].Unsent = 0;
  ReportEnd();
}

void ClientConnection::CloseWithError(int number, const std::string& description) {
  socket_.Close();
  try {
    events_.Error(0, static_cast<std::int16_t>(number), description);
  } catch (...) {
    // The host must learn of the end even when its Error handler fails; the first exception
    // goes on to it.
    try {
      ReportEnd();
    } catch (...) {
    }
    throw;
  }
  ReportEnd();
}

bool ClientConnection::TargetChanged() const {
  // Nothing set since the connection was made: the target is the same.
  if (socket_.TargetSettings() == targetSettings_) return false;
  // The same name as it was given, the case of every request, is settled by one compare.
  const std::string& host = socket_.RemoteHost();
  return socket_.RemotePort() != targetPort_ ||
         (host != targetHost_ && !genlib::EqualsIgnoreCase(host, targetHost_));
}

void ClientConnection::ReportEnd() {
  if (!announced_) return;
  // Cleared first: a handler that throws, or calls back in, must not see it reported twice.
  announced_ = false;
  events_.Disconnected(0);
}

void ClientConnection::OnConnect(SocketControl& socket) {
  (void)socket;
  announced_ = true;
  events_.Connected(0);
}

bool ClientConnection::WantsSendProgress() const noexcept {
  // With nothing counted and no body in pieces, OnSendProgress would leave everything as
  // it is.
  const ConnectionRecord& entry = table_[0];
  return entry.Unsent > 0 || entry.Pieces.active;
}

void ClientConnection::OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                                      std::int32_t bytesRemaining) {
  (void)socket;
  (void)bytesRemaining;
  ConnectionRecord& entry = table_[0];
  const auto sent = static_cast<std::uint64_t>(std::max(bytesSent, 0));
  entry.Unsent = entry.Unsent > sent ? entry.Unsent - sent : 0;
  if (entry.Pieces.active && entry.Pieces.readyArmed && entry.Unsent < BodyInPieces::kRoom) {
    // The request body under way has room: the host's next piece is asked for.
    entry.Pieces.readyArmed = false;
    events_.SendReady(0);
  }
}

void ClientConnection::OnClose(SocketControl& socket) {
  (void)socket;
  ReportEnd();
}

void ClientConnection::OnError(SocketControl& socket, std::int16_t number,
                               const std::string& description) {
  (void)socket;
  failed_ = true;
  events_.Error(0, number, description);
}

}  // namespace netlace
