// Internal header: the client side's socket, its bounded connect and close, its notices.
#pragma once

#include <cstdint>
#include <string>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "netlace/message_loop.hpp"
#include "transport/socket_control.hpp"

namespace netlace {

/// The client connection: one socket to RemoteHost:RemotePort, opened and closed with
/// bounded waits; its notices become events with nCID 0. Every connection that Connected(0)
/// announced ends with exactly one Disconnected(0), whoever ends it.
class ClientConnection : public SocketNotices {
 public:
  ClientConnection(MessageLoop& loop, ConnectionTable& table, const EventDispatch& events);

  /// Opens the connection unless it is open to RemoteHost:RemotePort, waiting up to 10
  /// seconds or until it fails; one open to another target is closed first.
  void Connect();
  /// Closes the connection, waiting up to 10 seconds for the socket to be closed.
  void Disconnect();
  /// Closes the connection at once, raising Disconnected(0) when it had been announced.
  void Close();
  /// Closes the connection because of what arrived on it: Error(0) with number and
  /// description, then Disconnected(0) as Close() does, also when the Error handler throws.
  void CloseWithError(int number, const std::string& description);
  /// True when the connection open now goes to another host or port than RemoteHost and
  /// RemotePort say (a host name compared without regard to case).
  bool TargetChanged() const;
  /// The host name or address that the connection open now was made to.
  const std::string& TargetHost() const noexcept { return targetHost_; }
  /// The port that the connection open now was made to.
  std::int32_t TargetPort() const noexcept { return targetPort_; }
  /// The client socket.
  SocketControl& Socket() noexcept { return socket_; }
  const SocketControl& Socket() const noexcept { return socket_; }
  /// True once the socket reported a failure since the last Connect() began.
  bool Failed() const noexcept { return failed_; }

  /// How long Connect and Disconnect wait.
  static constexpr int kWaitMs = 10000;

  /// True while a host's call on connection 0 runs (a HostCall is held).
  bool InHostCall() const noexcept { return inHostCall_; }

  /// Held by each of the host's calls on connection 0 (Connect, Disconnect, SendMessage,
  /// StartMessage, EndMessage)
  /// while it runs. Those calls wait, and the handlers that their waits run may call into the
  /// component again; a second such call would share the one connection and its record with
  /// the first, so it is refused with error 30007 before it changes anything.
  class HostCall {
   public:
    /// Marks the call as running; error 30007 when another one runs further up the stack.
    explicit HostCall(ClientConnection& client);
    ~HostCall() { client_.inHostCall_ = false; }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    ClientConnection& client_;
  };

  void OnConnect(SocketControl& socket) override;
  /// The client reads what its wait finds on the socket; a DataArrival would tell it nothing.
  bool WantsDataArrival() const noexcept override { return false; }
  /// Progress matters only to a body in pieces, whose bytes Unsent counts.
  bool WantsSendProgress() const noexcept override;
  void OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                      std::int32_t bytesRemaining) override;
  void OnClose(SocketControl& socket) override;
  void OnError(SocketControl& socket, std::int16_t number, const std::string& description) override;

 private:
  /// Raises Disconnected(0) if the connection was announced and its end was not yet.
  void ReportEnd();

  MessageLoop& loop_;
  ConnectionTable& table_;
  const EventDispatch& events_;
  SocketControl socket_;
  std::string targetHost_;
  std::int32_t targetPort_ = 0;
  std::uint64_t targetSettings_ = 0;  // the socket's TargetSettings() then
  bool failed_ = false;
  bool announced_ = false;   // Connected(0) was raised and Disconnected(0) not yet
  bool inHostCall_ = false;  // a host's call on connection 0 is running
};

}  // namespace netlace
