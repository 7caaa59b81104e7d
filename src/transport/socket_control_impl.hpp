// Internal header: the inside of a SocketControl, one TCP socket on a MessageLoop's io_context.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "transport/message_loop_impl.hpp"
#include "transport/notice.hpp"
#include "transport/socket_control.hpp"

namespace netlace {

/// One socket's state, buffers and Asio operations. Asio's handlers hold it by shared_ptr, so
/// it lives until the last of them has run; the SocketControl detaches from it when it is
/// closed or destroyed, and from then on no handler and no queued notice reaches the owner.
class SocketControl::Impl : public NoticeTarget, public std::enable_shared_from_this<Impl> {
 public:
  /// Received bytes that may wait for GetData(); reading stops there and the kernel's window
  /// then holds the peer back.
  static constexpr std::size_t kReadAheadLimit = 64 * 1024;
  /// Connection requests of one listener that may wait for delivery before it stops
  /// accepting (the kernel's backlog holds the rest).
  static constexpr int kMaxWaitingRequests = 64;

  Impl(MessageLoop::Impl& loop, SocketControl* owner, SocketNotices* notices, std::int16_t index);
  ~Impl() override;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// The loop that the socket belongs to.
  MessageLoop::Impl& Loop() const noexcept { return loop_; }
  /// Takes the properties that outlive Close() (ports and remote host) from an older socket.
  void Inherit(const Impl& older);
  /// Cuts the socket from its owner and closes everything; no notice reaches the owner after.
  void Detach() noexcept;

  std::int16_t Index() const noexcept { return index_; }
  SocketNotices* Notices() const noexcept { return notices_; }
  std::int32_t LocalPort() const noexcept { return localPort_; }
  void LocalPort(std::int32_t port);
  const std::string& RemoteHost() const noexcept { return remoteHost_; }
  void RemoteHost(const std::string& host) { remoteHost_ = host; }
  std::int32_t RemotePort() const noexcept { return remotePort_; }
  void RemotePort(std::int32_t port);
  std::string RemoteHostIP() const;
  std::int16_t State() const noexcept { return state_; }
  std::int32_t BytesReceived() const noexcept {
    return static_cast<std::int32_t>(received_.size());
  }

  void Listen();
  void Accept(std::int32_t requestId);
  void Connect();
  void SendData(std::string_view data);
  void GetData(std::string& data);

  void Deliver(Notice& notice) override;
  /// Writes what SendData() was given in the turn that ended.
  void Flush() override;

 private:
  void Queue(NoticeKind kind, std::int32_t first = 0, std::int32_t second = 0,
             std::string text = {});
  void QueueClose();
  /// Reports a failure once: an Error notice (which makes State() kStateError when
  /// breaksSocket), then for a broken connection a Close notice.
  void Fail(const std::error_code& error, std::string_view operation, bool breaksSocket,
            bool closesConnection);

  void StartAccept();
  void OnAccepted(const std::error_code& error, MessageLoop::Impl::TcpSocket peer);
  void DeliverConnectionRequest(std::int32_t requestId);

  void OnResolved(const std::error_code& error,
                  MessageLoop::Impl::TcpResolver::results_type results);
  void OnConnected(const std::error_code& error, const asio::ip::tcp::endpoint& endpoint);
  void BecomeConnected();

  void StartReading();
  void OnReadable(const std::error_code& error);

  /// Hands the rest of the write to Asio, which waits until the kernel takes it.
  void WriteSome();
  void OnWritten(const std::error_code& error, std::size_t bytes);
  /// Reports what a write took and goes on with what remains.
  void Written(const std::error_code& error, std::size_t bytes);

  MessageLoop::Impl& loop_;
  SocketControl* owner_;
  SocketNotices* notices_;
  MessageLoop::Impl::TcpSocket socket_;
  std::unique_ptr<MessageLoop::Impl::TcpAcceptor> acceptor_;  // listeners only
  std::unique_ptr<MessageLoop::Impl::TcpResolver> resolver_;  // clients only
  std::unique_ptr<MessageLoop::Impl::Timer> retry_;           // a listener short of descriptors
  asio::ip::tcp::endpoint peer_;  // the connection's peer; on a listener the request's
  std::string remoteHost_;
  std::string received_;  // waiting for GetData(); no capacity kept while empty
  std::unique_ptr<MessageLoop::Impl::Outgoing> out_;  // only while bytes are on their way out
  std::int32_t localPort_ = 0;
  std::int32_t remotePort_ = 0;
  int waitingRequests_ = 0;
  std::int16_t index_;
  SocketState state_ = kStateClosed;
  bool connected_ = false;      // carries a connection (reads may run)
  bool reading_ = false;        // an async_wait for readability is pending
  bool writingNow_ = false;     // a write is in flight
  bool flushQueued_ = false;    // the loop calls Flush() when the turn ends
  bool dataQueued_ = false;     // a DataArrival notice waits for delivery
  bool closeQueued_ = false;    // the Close notice is queued
  bool peerClosed_ = false;     // the peer's end of stream was read
  bool failed_ = false;         // a failure has been reported; the socket does no more I/O
  bool accepting_ = false;      // an async_accept is pending
  bool acceptTrouble_ = false;  // the last accept failed and was reported
};

}  // namespace netlace
