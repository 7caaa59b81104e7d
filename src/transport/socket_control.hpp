// Internal header: one TCP socket object with the operations, properties and notices that
// the component needs of a socket control.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "netlace/message_loop.hpp"
#include "transport/target_ref.hpp"

namespace netlace {

class SocketControl;
class TlsContext;

/// The State values of a socket. The component relies on Closed (0) and Connected (7);
/// Closing means the peer has closed its side and the socket waits for Close(); Error that a
/// connection failed (after its Error notice). A client goes Closed, ResolvingHost,
/// Connecting, Connected; Open, ConnectionPending and HostResolved are never reported. State
/// changes that go with a notice happen as the notice is delivered.
enum SocketState : std::int16_t {
  kStateClosed = 0,
  kStateOpen = 1,
  kStateListening = 2,
  kStateConnectionPending = 3,
  kStateResolvingHost = 4,
  kStateHostResolved = 5,
  kStateConnecting = 6,
  kStateConnected = 7,
  kStateClosing = 8,
  kStateError = 9,
};

/// The notices of a socket, delivered only through the MessageLoop (never from inside a
/// call into the socket), each with the socket that raised it.
class SocketNotices {
 public:
  virtual ~SocketNotices() = default;
  /// A listening socket has a connection waiting; Accept(requestId) on a new socket takes it.
  /// During this notice the listener's RemoteHostIP() is the waiting peer's address.
  virtual void OnConnectionRequest(SocketControl& socket, std::int32_t requestId) {
    (void)socket;
    (void)requestId;
  }
  /// A connection asked for by Connect() is established.
  virtual void OnConnect(SocketControl& socket) { (void)socket; }
  /// Received bytes wait for GetData(); bytesTotal is how many wait now.
  virtual void OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) {
    (void)socket;
    (void)bytesTotal;
  }
  /// Whether DataArrival notices are wanted at all. An owner that takes the bytes as its own
  /// wait finds them (BytesReceived) has no use for them, and the notice it would never act
  /// on costs the loop a pass.
  virtual bool WantsDataArrival() const noexcept { return true; }
  /// Whether a SendProgress notice of what leaves now is wanted: false only when its handler
  /// would change nothing, as the notice would be delivered.
  virtual bool WantsSendProgress() const noexcept { return true; }
  /// Part of what SendData() was given has left: bytesSent since the last notice, and what
  /// remains of everything given.
  virtual void OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                              std::int32_t bytesRemaining) {
    (void)socket;
    (void)bytesSent;
    (void)bytesRemaining;
  }
  /// The peer closed the connection (after every byte that came before the close could be
  /// fetched); State() is no longer Connected.
  virtual void OnClose(SocketControl& socket) { (void)socket; }
  /// An operation that runs in the background failed (connect, resolve, send, receive; a
  /// broken connection's Close notice follows). State() is then Error, except on a listener
  /// whose accept failed: it goes on listening. Numbers above 32767 arrive wrapped.
  virtual void OnError(SocketControl& socket, std::int16_t number, const std::string& description) {
    (void)socket;
    (void)number;
    (void)description;
  }
};

/// One TCP socket on a MessageLoop: a listener, an accepted connection or a client
/// connection. Text is bytes: one character per byte. Received bytes stay in the socket
/// (a read-ahead of at most 64 KiB, then back-pressure on the peer) until GetData() takes
/// them; at most one DataArrival notice waits at a time. The peer's close is noticed also
/// while nobody reads, after the DataArrival of the bytes before it; but when the read-ahead
/// is full, the close behind it is seen only once GetData() has made room.
/// What SendData() is given within one turn of the loop leaves in one write; Nagle's
/// algorithm is off. Destroying the socket closes it as Close() does and cancels its notices,
/// also from inside one of its own notice handlers. Failing operations throw AutomationError with a
/// socket error number (netlace::errors).
class SocketControl {
 public:
  /// Texts of at least this length that SendBuffer() is given are taken, not copied.
  static constexpr std::size_t kTakeFrom = 4096;
  /// The most received bytes that wait for GetData(): a read-ahead this full stopped before
  /// the kernel's queue was empty, so a reader may well find more there with ReadInto().
  static constexpr std::size_t kReadAheadLimit = 64 * 1024;

  /// Makes a closed socket whose notices go to notices (may be nullptr), with an index that
  /// the owner uses to tell its sockets apart.
  SocketControl(MessageLoop& loop, SocketNotices* notices, std::int16_t index = 0);
  ~SocketControl();
  SocketControl(const SocketControl&) = delete;
  SocketControl& operator=(const SocketControl&) = delete;

  /// The owner's index for this socket.
  std::int16_t Index() const noexcept;
  /// The local port: as assigned before Listen(), the bound port after it (also when 0 was
  /// assigned and the system picked one), the local end's port of a connection.
  std::int32_t LocalPort() const;
  /// Assigns the port that Listen() binds (0 to 65535; error 10022 otherwise; error 30006
  /// unless the socket is closed).
  void LocalPort(std::int32_t port);
  /// The local address that Listen() binds, as assigned; empty for every interface.
  const std::string& LocalAddress() const noexcept;
  /// Assigns the address that Listen() binds: an IPv4 or IPv6 literal (brackets allowed
  /// around IPv6), or empty for every interface. Error 10022 when it is no address, 30006
  /// unless the socket is closed.
  void LocalAddress(const std::string& address);
  /// Whether Listen() shares the port with other sockets that ask for it (SO_REUSEPORT).
  bool ReusePort() const noexcept;
  /// Makes Listen() set SO_REUSEPORT (error 30006 unless the socket is closed).
  void ReusePort(bool on);
  /// The host name or address that Connect() goes to.
  const std::string& RemoteHost() const noexcept;
  void RemoteHost(const std::string& host);
  /// The port that Connect() goes to (0 to 65535; error 10022 otherwise); the peer's port of
  /// an accepted connection.
  std::int32_t RemotePort() const noexcept;
  void RemotePort(std::int32_t port);
  /// Counts the calls that set RemoteHost or RemotePort: while it stands still, the target
  /// is the one it was when the count was read.
  std::uint64_t TargetSettings() const noexcept { return targetSettings_; }
  /// The peer's address: of the connection carried, or on a listener during a connection
  /// request the waiting peer's.
  std::string RemoteHostIP() const;
  /// The state (SocketState).
  std::int16_t State() const noexcept;
  /// How many received bytes wait for GetData().
  std::int32_t BytesReceived() const noexcept;

  /// Makes the connections of this socket TLS (nullptr: plain TCP): a client's next
  /// Connect() runs the handshake before its Connect notice, a listener's connections
  /// accepted from now on run it before their first DataArrival. Sent and received bytes
  /// stay plaintext for the owner; a failed handshake is an Error notice.
  void Tls(std::shared_ptr<const TlsContext> context);
  /// The TLS settings given to Tls(), or nullptr.
  const std::shared_ptr<const TlsContext>& Tls() const noexcept;
  /// True when a TLS connection's stream ended (or broke) without the peer's close_notify:
  /// what came last may have been cut short.
  bool Truncated() const noexcept;
  /// True while nothing is known to have come since a read left the connection empty: it
  /// found nothing, or it took all that a readiness report announced which told of no end of
  /// stream, and the readiness wait queued after it has had no report; and the loop holds no
  /// notice but one that announces nothing. Only what came after that read is unknown then,
  /// and the kernel tells of it at the loop's next poll (plain TCP on Asio's epoll reactor;
  /// false otherwise).
  bool QuietSinceRead() const noexcept;

  /// Listens on LocalPort() with SO_REUSEADDR, on LocalAddress() or, when none is set, on
  /// every interface: IPv6 and IPv4 on one socket where the system allows it, otherwise
  /// IPv4 only. An IPv6 address binds IPv6 alone. Error 10048 if taken.
  void Listen();
  /// Carries the connection that the connection request requestId announced (from the
  /// listener of the same loop); error 10022 when no such connection waits. A connection
  /// that nobody accepts during its ConnectionRequest notice is closed after the notice.
  void Accept(std::int32_t requestId);
  /// Resolves RemoteHost() and connects to RemotePort() in the background; returns at once.
  /// Connect or Error follows as a notice.
  void Connect();
  /// Closes the socket (State() becomes Closed at once); no notice follows, not even one
  /// already queued. Ports and remote host are kept. A connection that has not failed ends
  /// gracefully on the loop, without this object: every byte that SendData() was given
  /// still leaves, then the sending side is shut down, and what the peer still sends is read
  /// and thrown away until it closes too (2 seconds and 1 MiB at most); only then is the
  /// descriptor closed, so that unread input cannot make the kernel reset the connection
  /// under the answer. Destroying the loop closes what still lingers.
  void Close();
  /// Queues bytes to send, in call order; error 10057 unless Connected or Closing (the peer's
  /// half-close still lets bytes out). SendProgress notices follow through the loop.
  void SendData(std::string_view data);
  /// Queues data as SendData() does, taking its storage instead of copying when it is large
  /// (data is left empty): the write then gathers it as it is, beside the other bytes.
  void SendBuffer(std::string&& data);
  /// Moves every waiting received byte into data (replacing its content).
  void GetData(std::string& data);
  /// Moves up to room received bytes to at and returns how many: first those that wait, then
  /// on a plain TCP connection what the kernel holds, read straight to at (a TLS connection
  /// gives what it has decrypted). Large reads into the reader's own storage save the copy
  /// through the read-ahead. The end of the stream or a failure met on the way is noticed as
  /// the socket's own reads notice it (Close, Error).
  std::size_t ReadInto(char* at, std::size_t room);
  /// Pumps the loop as MessageLoop::WaitUntil does, for this socket: also when the wait is
  /// nested MessageLoop::kMaxNesting deep, this socket's notices are delivered.
  bool WaitUntil(const std::function<bool()>& done, MessageLoop::Clock::time_point deadline);

  class Impl;

 private:
  TargetRef<Impl> impl_;
  std::uint64_t targetSettings_ = 0;  // see TargetSettings()
};

}  // namespace netlace
