// Internal header: the inside of a SocketControl, one TCP socket on a MessageLoop's io_context.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "transport/message_loop_impl.hpp"
#include "transport/notice.hpp"
#include "transport/socket_control.hpp"
#include "transport/socket_error.hpp"
#include "transport/tls_stream.hpp"

namespace netlace {

class TlsContext;

/// One socket's state, buffers and Asio operations. Asio's handlers hold a TargetRef to it, so
/// it lives until the last of them has run; the SocketControl detaches from it when it is
/// closed or destroyed, and from then on no handler and no queued notice reaches the owner.
class SocketControl::Impl : public NoticeTarget {
 public:
  /// Received bytes that may wait for GetData(); reading stops there and the kernel's window
  /// then holds the peer back.
  static constexpr std::size_t kReadAheadLimit = SocketControl::kReadAheadLimit;
  /// Connection requests of one listener that may wait for delivery before it stops
  /// accepting (the kernel's backlog holds the rest); also the most connections that one
  /// turn of the loop takes in.
  static constexpr int kMaxWaitingRequests = 64;
  /// The most connections that one turn of a TLS listener takes in. Each costs the server
  /// a handshake of about 200 microseconds, which runs as soon as its ClientHello is read:
  /// 64 at once would hold up every other connection's handshake and request for 13 ms, and
  /// they would stay in step after that. Two a turn keep those waits short; the kernel's
  /// backlog holds the rest, and each turn comes back for more.
  static constexpr int kTlsRequestsPerTurn = 2;
  /// The most reads that arm their wait at once after ReadSoon() calls that found nothing.
  static constexpr std::uint8_t kSkipReadSoon = 16;

  Impl(MessageLoop::Impl& loop, SocketControl* owner, SocketNotices* notices, std::int16_t index);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// The loop that the socket belongs to.
  MessageLoop::Impl& Loop() const noexcept { return loop_; }
  /// Takes the properties that outlive Close() (ports and remote host) from an older socket.
  void Inherit(const Impl& older);
  /// Cuts the socket from its owner and closes everything; no notice reaches the owner after.
  /// A connection is handed to the loop to be closed gracefully (HandOver).
  void Detach() noexcept;

  std::int16_t Index() const noexcept { return index_; }
  SocketNotices* Notices() const noexcept { return notices_; }
  std::int32_t LocalPort() const noexcept { return localPort_; }
  void LocalPort(std::int32_t port);
  const std::string& LocalAddress() const noexcept;
  void LocalAddress(const std::string& address);
  bool ReusePort() const noexcept { return role_ && role_->reusePort; }
  void ReusePort(bool on);
  const std::string& RemoteHost() const noexcept;
  void RemoteHost(const std::string& host);
  std::int32_t RemotePort() const noexcept { return remotePort_; }
  void RemotePort(std::int32_t port);
  std::string RemoteHostIP() const;
  std::int16_t State() const noexcept { return state_; }
  std::int32_t BytesReceived() const noexcept {
    return static_cast<std::int32_t>(received_.size());
  }
  void Tls(std::shared_ptr<const TlsContext> context);
  const std::shared_ptr<const TlsContext>& Tls() const noexcept;
  bool Truncated() const noexcept { return tls_ && tls_->truncated; }
  bool QuietSinceRead() const noexcept {
    // The loop may still hold this socket's DataArrival notice of bytes taken since, which
    // announces nothing, and nothing else.
    return connected_ && state_ == kStateConnected && reading_ && armedDrained_ &&
           readReport_.unreported && !tls_ && received_.empty() && !closeQueued_ && !peerClosed_ &&
           !failed_ && loop_.NoticesWaiting() == (dataQueued_ ? 1u : 0u);
  }

  void Listen();
  void Accept(std::int32_t requestId);
  void Connect();
  void SendData(std::string_view data);
  void SendBuffer(std::string&& data);
  void GetData(std::string& data);
  std::size_t ReadInto(char* at, std::size_t room);

  /// A reference that keeps this socket's inside alive, for a handler or a notice.
  TargetRef<Impl> Self() noexcept { return TargetRef<Impl>(this); }

  void Deliver(Notice& notice) override;
  /// Writes what SendData() was given in the turn that ended.
  void Flush() override;

 private:
  /// What only a listener or a client needs, made on first use: an accepted connection, of
  /// which a server holds thousands, does without.
  struct Role {
    std::unique_ptr<MessageLoop::Impl::TcpSocket> acceptor;    // listeners: the listening socket
    std::unique_ptr<MessageLoop::Impl::TcpResolver> resolver;  // clients
    std::unique_ptr<MessageLoop::Impl::Timer> retry;           // a listener short of descriptors
    std::string remoteHost;
    std::string localAddress;               // as assigned; empty: every interface
    asio::ip::address localBind;            // localAddress read, when not empty
    std::shared_ptr<const TlsContext> tls;  // for the connections made or accepted
    int waitingRequests = 0;                // connection requests queued or being delivered
    bool accepting = false;                 // an async_accept or its retry is pending
    bool acceptTrouble = false;             // the last accept failed and was reported
    bool resolving = false;                 // counted in the loop's ResolveStarted()
    bool reusePort = false;                 // Listen() shares the port (SO_REUSEPORT)
  };

  /// The TLS layer of a connection (socket_control_tls.cpp): the session, the deadline of
  /// its handshake, and how much of the write in flight was plaintext, for SendProgress.
  struct TlsLayer {
    TlsLayer(std::shared_ptr<const TlsContext> context, std::string_view host, std::string peer)
        : stream(std::move(context), host, std::move(peer)) {}
    TlsStream stream;
    std::unique_ptr<MessageLoop::Impl::Timer> deadline;  // while the handshake runs
    std::size_t plainWriting = 0;   // plaintext sealed into the write in flight
    std::size_t plainReported = 0;  // of which SendProgress has told
    bool truncated = false;         // the stream ended without the peer's close_notify
  };

  Role& MakeRole();
  void Queue(NoticeKind kind, std::int32_t first = 0, std::int32_t second = 0,
             std::string text = {}, bool ahead = false);
  void QueueClose(bool ahead = false);
  /// Queues a DataArrival notice unless one waits already or the owner wants none.
  void AnnounceData();
  /// Whether a SendProgress notice of what leaves now is wanted.
  bool ProgressWanted() const noexcept {
    return notices_ == nullptr || notices_->WantsSendProgress();
  }
  /// Reports a failure once: an Error notice (which makes State() kStateError when
  /// breaksSocket), then for a broken connection a Close notice; ahead of other sockets'
  /// notices when ahead (see MessageLoop::Impl::Queue).
  void Fail(const std::error_code& error, std::string_view operation, bool breaksSocket,
            bool closesConnection, bool ahead = false);
  void Fail(SocketError described, bool breaksSocket, bool closesConnection, bool ahead = false);

  // The TLS layer (socket_control_tls.cpp).
  /// Makes the session of a connection that the context says is TLS, and starts it.
  void StartTls(std::shared_ptr<const TlsContext> context);
  /// ReadAvailable() for a TLS connection: reads the wire, and keeps what decrypts.
  bool ReadAvailableTls(bool quiet);
  /// Reports the handshake's end: the Secured notice, and a client's Connect.
  void Secured();
  /// Reports the failure of the session: its alert leaves as far as the kernel takes it at
  /// once, then the Error (and for a connection the host knows of, the Close) notice.
  void FailTls();
  /// Writes what the session has for the peer, unless a write or a flush will.
  void SendSealed();
  /// Moves what the session has for the peer (the plaintext given since sealed first) into
  /// the write to start; false when there is nothing to write.
  bool SealPending();
  /// The plaintext share of a write's progress: what SendProgress reports for a TLS write.
  std::pair<std::size_t, std::size_t> PlainProgress();
  /// Seals the rest and the close_notify for a graceful close; noexcept, like HandOver().
  void SealForHandOver() noexcept;
  void OnHandshakeDeadline(const std::error_code& error);
  /// Writes the trace line of the handshake's end (on delivery of the Secured notice).
  void TraceSecured();

  /// Waits for connections to accept, unless the listener waits already or has as many
  /// requests undelivered as it may; drained when the last accept found the queue empty.
  void StartAccept(bool drained);
  /// Accepts what waits in the kernel's queue, within the bounds of one turn.
  void OnAcceptable(const std::error_code& error);
  /// Reports a failed accept (once until one succeeds) and tries again a little later.
  void AcceptFailed(const std::error_code& error);
  /// Parks an accepted connection on the loop and queues its connection request.
  void Admit(MessageLoop::Impl::OwnedDescriptor connection, const asio::ip::tcp::endpoint& peer);
  void DeliverConnectionRequest(std::int32_t requestId);

  void OnResolved(const std::error_code& error,
                  MessageLoop::Impl::TcpResolver::results_type results);
  /// Tells the loop that the resolution in progress, if any, has ended.
  void ResolveEnded() noexcept;
  void OnConnected(const std::error_code& error, const asio::ip::tcp::endpoint& endpoint);
  void BecomeConnected();

  /// Arms a readiness wait for the next bytes.
  void StartReading();
  /// Reads again once the handlers that Asio has ready now have run.
  void ReadSoon();
  void OnReadable(const std::error_code& error);
  void OnReadSoon();
  /// Reads what a readiness report that a crowded loop left in the kernel announced (see
  /// OnReadable), as the DataArrival notice of it is delivered.
  void ReadOwed();
  /// Goes on reading after a read that took bytes (got) or not: soon, or on readiness.
  void ReadAgain(bool got);
  /// Takes what the kernel holds, up to the read-ahead limit, and queues the notices of it;
  /// true when bytes came and the socket may go on reading. quiet: the read answers a quiet
  /// report (TcpSocket::ReadReport) in its handler, so a short read leaves the socket drained.
  bool ReadAvailable(bool quiet = false);

  /// Moves the connection and what is left to send to the loop, which closes it gracefully.
  void HandOver() noexcept;

  /// The checks of SendData(); false when the bytes go nowhere. Makes out_.
  bool Sendable(std::size_t size);
  /// Has the loop flush at the end of the turn, unless a write under way takes the bytes.
  void FlushAtTurnEnd();
  /// Writes what the kernel takes now of the write under way, and waits for room for the rest.
  void WriteNow();
  /// Waits until the kernel has room for the rest of the write.
  void WriteSoon();
  void OnWritable(const std::error_code& error);
  /// Reports what a write took and goes on with what remains.
  void Written(const std::error_code& error, std::size_t bytes);

  // Ordered so that the small members fill the gaps: an accepted connection's inside is
  // one of the few things a server holds per idle connection.
  std::uint16_t localPort_ = 0;   // set through LocalPort(), which checks the range
  std::uint16_t remotePort_ = 0;  // likewise
  MessageLoop::Impl& loop_;
  SocketControl* owner_;
  SocketNotices* notices_;
  MessageLoop::Impl::TcpSocket socket_;
  std::unique_ptr<Role> role_;  // listeners and clients only
  std::string received_;        // waiting for GetData(); no capacity kept while empty
  std::unique_ptr<MessageLoop::Impl::Outgoing> out_;  // only while bytes are on their way out
  std::unique_ptr<TlsLayer> tls_;                     // TLS connections only
  asio::ip::tcp::endpoint peer_;  // the connection's peer; on a listener the request's
  std::int16_t index_;
  SocketState state_ = kStateClosed;
  TcpSocket::ReadReport readReport_;   // what epoll told the read wait (see WaitReadable)
  std::uint8_t skipReadSoon_ = 0;      // reads left that arm their wait without trying first
  std::uint8_t nextSkipReadSoon_ = 1;  // skipReadSoon_ after the next ReadSoon() that misses
  bool connected_ : 1 = false;         // carries a connection (reads may run)
  bool reading_ : 1 = false;           // a readiness wait or a ReadSoon() is pending
  bool writingNow_ : 1 = false;        // a write waits for room in the kernel
  bool flushQueued_ : 1 = false;       // the loop calls Flush() when the turn ends
  bool dataQueued_ : 1 = false;        // a DataArrival notice waits for delivery
  bool closeQueued_ : 1 = false;       // the Close notice is queued
  bool closeDelivered_ : 1 = false;    // a Close was delivered; a second one (see Written) is not
  bool peerClosed_ : 1 = false;        // the peer's end of stream was read
  bool failed_ : 1 = false;            // a failure has been reported; the socket does no more I/O
  bool drained_ : 1 = false;           // the last read found nothing, and epoll was not asked since
  bool armedDrained_ : 1 = false;      // the pending readiness wait was armed drained
  bool readOwed_ : 1 = false;          // reported bytes wait in the kernel for the DataArrival
  bool owedQuiet_ : 1 = false;         // the report of the owed read was quiet
  bool owedNoticeOnly_ : 1 = false;    // the DataArrival queued announces the owed read alone
};

}  // namespace netlace
