// One TCP socket on Asio: listening, accepting, resolving and connecting, reading with a
// bounded read-ahead, and writes that coalesce what one turn of the loop handed over.
#include "transport/socket_control_impl.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "netlace/automation_error.hpp"
#include "transport/socket_error.hpp"

namespace netlace {

namespace {

using asio::ip::tcp;
using TcpSocket = MessageLoop::Impl::TcpSocket;
using TcpAcceptor = MessageLoop::Impl::TcpAcceptor;
using TcpResolver = MessageLoop::Impl::TcpResolver;

std::int32_t ClampToInt32(std::size_t value) {
  return value > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(value);
}

void CheckPort(std::int32_t port, std::string_view what) {
  if (port < 0 || port > 65535) {
    ThrowSocketError(errors::kInvalidArgument, what,
                     "the port " + std::to_string(port) + " is outside 0 to 65535");
  }
}

// SO_REUSEPORT, which Asio names no option for.
using ReusePortOption = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Opens, binds and listens; on failure the acceptor is left closed and the error returned.
// The unspecified IPv6 address takes IPv4 as mapped addresses too unless v6Only; with
// reusePort other sockets that set it too may listen on the same port.
std::error_code OpenAcceptor(TcpAcceptor& acceptor, const tcp::endpoint& endpoint, bool v6Only,
                             bool reusePort) {
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error && endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(v6Only), error);
  }
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error && reusePort) acceptor.set_option(ReusePortOption(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

// Reads a local address: an IPv4 or IPv6 literal, IPv6 also in brackets as URLs write it.
std::optional<asio::ip::address> ReadLocalAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return std::nullopt;
  }
  std::error_code error;
  asio::ip::address address = asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  return address;
}

// Failures of accept() that concern only the one connection that was on its way in.
bool IsTransientAcceptError(const std::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted || error == std::errc::protocol_error;
}

}  // namespace

SocketControl::Impl::Impl(MessageLoop::Impl& loop, SocketControl* owner, SocketNotices* notices,
                          std::int16_t index)
    : loop_(loop), owner_(owner), notices_(notices), socket_(loop.Context()), index_(index) {}

SocketControl::Impl::~Impl() = default;

SocketControl::Impl::Role& SocketControl::Impl::MakeRole() {
  if (!role_) role_ = std::make_unique<Role>();
  return *role_;
}

const std::string& SocketControl::Impl::RemoteHost() const noexcept {
  static const std::string none;
  return role_ ? role_->remoteHost : none;
}

void SocketControl::Impl::RemoteHost(const std::string& host) {
  if (host.empty() && !role_) return;
  MakeRole().remoteHost = host;
}

void SocketControl::Impl::Inherit(const Impl& older) {
  localPort_ = older.localPort_;
  if (!older.LocalAddress().empty()) {
    MakeRole().localAddress = older.role_->localAddress;
    role_->localBind = older.role_->localBind;
  }
  RemoteHost(older.RemoteHost());
  remotePort_ = older.remotePort_;
  if (older.role_ && older.role_->tls) MakeRole().tls = older.role_->tls;
  if (older.ReusePort()) MakeRole().reusePort = true;
}

void SocketControl::Impl::Detach() noexcept {
  owner_ = nullptr;
  notices_ = nullptr;
  if (flushQueued_) {
    flushQueued_ = false;
    loop_.CancelFlush(this);
  }
  std::error_code ignored;
  if (role_) {
    if (role_->acceptor) role_->acceptor->close(ignored);
    if (role_->resolver) role_->resolver->cancel();
    ResolveEnded();
    if (role_->retry) role_->retry->cancel();
  }
  if (tls_ && tls_->deadline) tls_->deadline->cancel();
  std::string().swap(received_);
  const bool graceful = connected_ && !failed_;
  connected_ = false;
  state_ = kStateClosed;
  if (graceful) {
    // A write that waits for room holds no buffer: the rest leaves from the loop.
    HandOver();
    return;
  }
  // Closing cancels every pending operation: their handlers run later with operation_aborted
  // and find no owner.
  socket_.close(ignored);
  if (out_) out_->pending.Clear(0);
}

void SocketControl::Impl::HandOver() noexcept {
  // The readiness wait ends with operation_aborted and finds no owner; with no operation
  // pending the connection moves to the loop, together with what is left to send.
  // A read wait that epoll has reported nothing to yet says that whatever came since it
  // was armed still waits to be reported, to the next wait too.
  const bool drained = readReport_.unreported;
  std::error_code ignored;
  socket_.cancel(ignored);
  if (tls_) SealForHandOver();
  loop_.Linger(std::move(socket_), std::move(out_), peerClosed_, drained);
}

void SocketControl::Impl::LocalPort(std::int32_t port) {
  CheckPort(port, "LocalPort");
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "LocalPort", "the socket is not closed");
  }
  localPort_ = static_cast<std::uint16_t>(port);
}

const std::string& SocketControl::Impl::LocalAddress() const noexcept {
  static const std::string none;
  return role_ ? role_->localAddress : none;
}

void SocketControl::Impl::LocalAddress(const std::string& address) {
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "LocalAddress", "the socket is not closed");
  }
  if (address.empty()) {
    if (role_) role_->localAddress.clear();
    return;
  }
  std::optional<asio::ip::address> read = ReadLocalAddress(address);
  if (!read) {
    ThrowSocketError(errors::kInvalidArgument, "LocalAddress",
                     "\"" + address + "\" is not an IPv4 or IPv6 address");
  }
  Role& role = MakeRole();
  role.localAddress = address;
  role.localBind = *read;
}

void SocketControl::Impl::ReusePort(bool on) {
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "ReusePort", "the socket is not closed");
  }
  if (!on && !role_) return;
  MakeRole().reusePort = on;
}

void SocketControl::Impl::RemotePort(std::int32_t port) {
  CheckPort(port, "RemotePort");
  remotePort_ = static_cast<std::uint16_t>(port);
}

std::string SocketControl::Impl::RemoteHostIP() const {
  if (peer_.port() == 0) return std::string();
  asio::ip::address address = peer_.address();
  // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses; show them as IPv4.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// --- notices ---------------------------------------------------------------------------------

void SocketControl::Impl::Queue(NoticeKind kind, std::int32_t first, std::int32_t second,
                                std::string text, bool ahead) {
  Notice notice;
  notice.target = Self();
  notice.kind = kind;
  notice.first = first;
  notice.second = second;
  if (!text.empty()) {
    notice.extra = std::make_unique<NoticeExtra>();
    notice.extra->text = std::move(text);
  }
  loop_.Queue(std::move(notice), ahead);
}

void SocketControl::Impl::QueueClose(bool ahead) {
  // A Close already queued is queued once more only to move it ahead; whichever of the two
  // comes second is dropped when delivered.
  if (closeQueued_ && !ahead) return;
  closeQueued_ = true;
  Queue(NoticeKind::kClose, 0, 0, {}, ahead);
}

void SocketControl::Impl::Fail(const std::error_code& error, std::string_view operation,
                               bool breaksSocket, bool closesConnection, bool ahead) {
  if (failed_) return;
  Fail(DescribeSocketError(error, operation), breaksSocket, closesConnection, ahead);
}

void SocketControl::Impl::Fail(SocketError described, bool breaksSocket, bool closesConnection,
                               bool ahead) {
  if (failed_) return;
  failed_ = true;
  Queue(NoticeKind::kError, described.number, breaksSocket ? 1 : 0,
        std::move(described.description), ahead);
  if (closesConnection) QueueClose(ahead);
  if (out_) out_->pending.Clear(0);
  if (tls_) std::string().swap(tls_->stream.Sealed());
}

void SocketControl::Impl::Deliver(Notice& notice) {
  if (notice.kind == NoticeKind::kConnectionRequest) {
    DeliverConnectionRequest(notice.first);
    return;
  }
  bool announces = true;
  if (notice.kind == NoticeKind::kDataArrival) {
    // The bytes that a crowded loop left in the kernel are read now, so that the request is
    // read and answered in one turn; this notice announces them. Queued for that read
    // alone, it announces nothing when the read takes nothing (an end of stream, say).
    const std::size_t before = received_.size();
    if (readOwed_ && owner_ != nullptr) ReadOwed();
    announces = !owedNoticeOnly_ || received_.size() > before;
    owedNoticeOnly_ = false;
    dataQueued_ = false;
  }
  if (owner_ == nullptr) return;
  // The state moves when the notice is delivered, not when Asio saw the event, so that the
  // owner sees State() and the notices in one consistent order.
  switch (notice.kind) {
    case NoticeKind::kConnect:
      if (state_ == kStateConnecting) state_ = kStateConnected;
      if (notices_ != nullptr) notices_->OnConnect(*owner_);
      break;
    case NoticeKind::kDataArrival:
      // GetData() in a nested wait may have taken the bytes already; nothing to announce then.
      if (received_.empty() || !announces) break;
      if (notices_ != nullptr) notices_->OnDataArrival(*owner_, BytesReceived());
      break;
    case NoticeKind::kSendProgress:
      if (notices_ != nullptr) notices_->OnSendProgress(*owner_, notice.first, notice.second);
      break;
    case NoticeKind::kClose:
      if (closeDelivered_) break;
      closeDelivered_ = true;
      if (state_ == kStateConnected) state_ = kStateClosing;
      if (notices_ != nullptr) notices_->OnClose(*owner_);
      break;
    case NoticeKind::kError:
      if (notice.second != 0) state_ = kStateError;
      if (notices_ != nullptr) {
        notices_->OnError(*owner_, static_cast<std::int16_t>(notice.first),
                          notice.extra ? notice.extra->text : std::string());
      }
      break;
    case NoticeKind::kSecured:
      TraceSecured();
      break;
    case NoticeKind::kConnectionRequest:
    case NoticeKind::kTask:
      break;
  }
}

// --- listening and accepting -----------------------------------------------------------------

void SocketControl::Impl::Listen() {
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "Listen", "the socket is not closed");
  }
  auto acceptor = std::make_unique<TcpAcceptor>(loop_.Context());
  const std::uint16_t port = localPort_;
  std::string where = "Listen on port " + std::to_string(port);
  std::error_code error;
  if (!LocalAddress().empty()) {
    where = "Listen on " + LocalAddress() + " port " + std::to_string(port);
    error = OpenAcceptor(*acceptor, tcp::endpoint(role_->localBind, port), true, ReusePort());
  } else {
    // Every interface: one socket for IPv6 and IPv4 where the system allows it (IPv4 peers
    // then arrive as mapped addresses), IPv4 alone on a system without IPv6.
    error = OpenAcceptor(*acceptor, tcp::endpoint(tcp::v6(), port), false, ReusePort());
    if (error && error != asio::error::address_in_use) {
      error = OpenAcceptor(*acceptor, tcp::endpoint(tcp::v4(), port), false, ReusePort());
    }
  }
  if (error) ThrowSocketError(error, where);
  tcp::endpoint bound = acceptor->local_endpoint(error);
  if (error) ThrowSocketError(error, where);
  // Linux copies TCP_NODELAY into every connection that the listening socket accepts, so it
  // is set once here rather than on each of them.
  acceptor->set_option(tcp::no_delay(true), error);
  if (error) ThrowSocketError(error, where);
  // The accepts that take in what waits in the kernel's queue must never block the loop.
  acceptor->non_blocking(true, error);
  if (error) ThrowSocketError(error, where);
  // The listening socket moves into a TcpSocket, whose read wait costs no system call when
  // the accepts have just emptied the queue.
  auto listening = std::make_unique<TcpSocket>(loop_.Context());
  const int descriptor = acceptor->release(error);
  if (error) ThrowSocketError(error, where);
  listening->Adopt(bound.protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    ThrowSocketError(error, where);
  }
  localPort_ = bound.port();
  MakeRole().acceptor = std::move(listening);
  state_ = kStateListening;
  // Nothing can have been reported of a registration that is this new.
  StartAccept(true);
}

void SocketControl::Impl::StartAccept(bool drained) {
  if (!role_ || role_->accepting || !role_->acceptor || state_ != kStateListening ||
      role_->waitingRequests >= kMaxWaitingRequests) {
    return;
  }
  role_->accepting = true;
  auto handler = [self = Self()](const std::error_code& error) { self->OnAcceptable(error); };
  // One readiness of the listener stands for every connection in the kernel's queue, and
  // only a new connection reports it again: the wait is armed afresh (a system call) unless
  // the last accept found the queue empty.
  if (drained) {
    role_->acceptor->WaitReadable(loop_.Reactor(), true, nullptr, std::move(handler));
  } else {
    role_->acceptor->async_wait(asio::socket_base::wait_read, std::move(handler));
  }
}

void SocketControl::Impl::OnAcceptable(const std::error_code& error) {
  Role& role = *role_;  // a listener's
  role.accepting = false;
  if (owner_ == nullptr || error == asio::error::operation_aborted) return;
  if (error) {
    AcceptFailed(error);
    return;
  }
  // Everything that waits is taken now, up to kMaxWaitingRequests undelivered requests:
  // under a full keep-alive load a pass of the loop takes a few milliseconds, and one
  // connection a pass would leave the queue growing by thousands a second. A TLS listener
  // takes fewer, since a handshake costs far more than a pass (see kTlsRequestsPerTurn).
  const int listening = role.acceptor->native_handle();
  const int perTurn = role.tls ? kTlsRequestsPerTurn : kMaxWaitingRequests;
  bool drained = false;
  for (int tries = 0; role.waitingRequests < kMaxWaitingRequests && tries < perTurn; ++tries) {
    // accept4 makes the connection non-blocking and close-on-exec, and says who the peer is,
    // in the one call.
    tcp::endpoint peer;
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    const int descriptor = ::accept4(listening, peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor < 0) {
      const std::error_code failure(errno, asio::error::get_system_category());
      if (failure == asio::error::would_block || failure == asio::error::try_again) {
        drained = true;
        break;
      }
      if (IsTransientAcceptError(failure)) continue;
      AcceptFailed(failure);
      return;
    }
    MessageLoop::Impl::OwnedDescriptor connection(descriptor);
    role.acceptTrouble = false;
    peer.resize(size);
    Admit(std::move(connection), peer);
  }
  StartAccept(drained);
}

void SocketControl::Impl::AcceptFailed(const std::error_code& error) {
  Role& role = *role_;
  // Out of descriptors or memory: the listening socket stays readable, so accepting again
  // at once would spin. Report it once and try again a little later.
  if (!role.acceptTrouble) {
    role.acceptTrouble = true;
    SocketError described = DescribeSocketError(error, "accept");
    Queue(NoticeKind::kError, described.number, 0, std::move(described.description));
  }
  if (!role.retry) role.retry = std::make_unique<MessageLoop::Impl::Timer>(loop_.Context());
  role.retry->expires_after(std::chrono::milliseconds(100));
  role.accepting = true;
  role.retry->async_wait([self = Self()](const std::error_code& waited) {
    self->role_->accepting = false;
    if (self->owner_ == nullptr || waited) return;
    self->StartAccept(false);
  });
}

void SocketControl::Impl::Admit(MessageLoop::Impl::OwnedDescriptor connection,
                                const tcp::endpoint& peer) {
  const std::int32_t id = loop_.Park(
      MessageLoop::Impl::PendingConnection{std::move(connection), peer, localPort_, role_->tls});
  ++role_->waitingRequests;
  Queue(NoticeKind::kConnectionRequest, id);
}

void SocketControl::Impl::DeliverConnectionRequest(std::int32_t requestId) {
  // A connection that nobody accepted during its notice is closed after it, also when the
  // handler throws or the listener is gone.
  struct DropAfter {
    MessageLoop::Impl& loop;
    std::int32_t id;
    ~DropAfter() { loop.Drop(id); }
  } dropAfter{loop_, requestId};
  --role_->waitingRequests;
  if (owner_ == nullptr) return;
  if (std::optional<tcp::endpoint> peer = loop_.PeerOf(requestId)) peer_ = *peer;
  StartAccept(false);
  if (notices_ != nullptr) notices_->OnConnectionRequest(*owner_, requestId);
}

void SocketControl::Impl::Accept(std::int32_t requestId) {
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "Accept", "the socket is not closed");
  }
  std::optional<MessageLoop::Impl::PendingConnection> pending = loop_.Take(requestId);
  if (!pending) {
    ThrowSocketError(errors::kInvalidArgument, "Accept",
                     "no connection waits with request id " + std::to_string(requestId));
  }
  // The connection joins the epoll set now, and its first wait follows before the loop asks
  // epoll again: the registration itself reports what came before it.
  std::error_code error;
  socket_.Adopt(pending->peer.protocol(), pending->socket.Get(), error);
  if (error) ThrowSocketError(error, "Accept");
  pending->socket.Release();
  drained_ = true;
  peer_ = pending->peer;
  remotePort_ = peer_.port();
  localPort_ = pending->localPort;
  state_ = kStateConnected;
  if (pending->tls) StartTls(std::move(pending->tls));
  BecomeConnected();
}

// --- connecting ------------------------------------------------------------------------------

void SocketControl::Impl::Connect() {
  if (state_ != kStateClosed) {
    ThrowSocketError(errors::kWrongState, "Connect", "the socket is not closed");
  }
  if (RemoteHost().empty()) {
    ThrowSocketError(errors::kInvalidArgument, "Connect", "no remote host is set");
  }
  if (remotePort_ == 0) {
    ThrowSocketError(errors::kInvalidArgument, "Connect", "no remote port is set");
  }
  Role& role = *role_;  // made with the remote host
  if (!role.resolver) role.resolver = std::make_unique<TcpResolver>(loop_.Context());
  state_ = kStateResolvingHost;
  // An IPv6 literal may come in brackets, as URLs and Host lines write it.
  std::string_view name = role.remoteHost;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // Asio resolves on a thread of its own, so a slow name never blocks the loop.
  role.resolver->async_resolve(
      std::string(name), std::to_string(remotePort_), TcpResolver::numeric_service,
      [self = Self()](const std::error_code& error, TcpResolver::results_type r) {
        self->OnResolved(error, std::move(r));
      });
  role.resolving = true;
  loop_.ResolveStarted();
}

void SocketControl::Impl::ResolveEnded() noexcept {
  if (!role_ || !role_->resolving) return;
  role_->resolving = false;
  loop_.ResolveEnded();
}

void SocketControl::Impl::OnResolved(const std::error_code& error,
                                     TcpResolver::results_type results) {
  ResolveEnded();
  if (owner_ == nullptr || error == asio::error::operation_aborted) return;
  if (error) {
    // Ahead, as the connect's own notice: nothing of a connection can come before it.
    Fail(error, "Connect: resolving " + RemoteHost(), true, false, true);
    return;
  }
  state_ = kStateConnecting;
  // Tries every address of the name in turn (for localhost: ::1, then 127.0.0.1).
  asio::async_connect(
      socket_, results,
      [self = Self()](const std::error_code& failure, const tcp::endpoint& endpoint) {
        self->OnConnected(failure, endpoint);
      });
}

void SocketControl::Impl::OnConnected(const std::error_code& error, const tcp::endpoint& endpoint) {
  if (owner_ == nullptr || error == asio::error::operation_aborted) return;
  if (error) {
    std::error_code ignored;
    socket_.close(ignored);
    Fail(error, "Connect to " + RemoteHost() + " port " + std::to_string(remotePort_), true, false,
         true);
    return;
  }
  peer_ = endpoint;
  std::error_code ignored;
  localPort_ = socket_.local_endpoint(ignored).port();
  socket_.set_option(tcp::no_delay(true), ignored);
  // The connect waited for writability, and Asio keeps that in the descriptor's events from
  // then on: every later readiness wait would wake the loop once more at once for a socket
  // that is (almost always) writable. Registering the descriptor afresh leaves it out.
  std::error_code reregistering;
  const auto descriptor = socket_.release(reregistering);
  if (!reregistering) {
    socket_.assign(endpoint.protocol(), descriptor, reregistering);
    if (reregistering) ::close(descriptor);
  }
  if (reregistering) {
    Fail(reregistering, "Connect to " + RemoteHost() + " port " + std::to_string(remotePort_), true,
         false, true);
    return;
  }
  BecomeConnected();
  // Over TLS the connection is made once the handshake is done (see Secured()).
  if (role_->tls) {
    StartTls(role_->tls);
    return;
  }
  // A connect's outcome ends the client's wait and nothing of the connection comes before
  // it, so it goes ahead: a wait nested deep delivers it too.
  Queue(NoticeKind::kConnect, 0, 0, {}, true);
}

void SocketControl::Impl::BecomeConnected() {
  std::error_code ignored;
  // Reads are made by hand after a readiness wait; they must never block the loop. An
  // accepted connection is non-blocking from its accept on.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
  connected_ = true;
  StartReading();
}

// --- receiving -------------------------------------------------------------------------------

void SocketControl::Impl::StartReading() {
  // Whether the read before found the socket empty: then the wait needs no re-registration.
  const bool drained = drained_;
  drained_ = false;
  if (!connected_ || reading_ || readOwed_ || peerClosed_ || failed_ ||
      received_.size() >= kReadAheadLimit) {
    return;
  }
  // What the TLS session decrypted beyond the read-ahead, or holds of the wire still, is
  // read before the kernel is asked: no readiness would tell of it.
  if (tls_ && tls_->stream.Buffered()) {
    ReadSoon();
    return;
  }
  reading_ = true;
  armedDrained_ = drained;
  // A readiness wait holds no buffer: an idle connection costs no receive memory.
  socket_.WaitReadable(loop_.Reactor(), drained, &readReport_,
                       [self = Self()](const std::error_code& error) { self->OnReadable(error); });
}

void SocketControl::Impl::ReadSoon() {
  const bool drained = drained_;
  drained_ = false;
  if (!connected_ || reading_ || readOwed_ || peerClosed_ || failed_ ||
      received_.size() >= kReadAheadLimit) {
    return;
  }
  // A crowded loop serves its connections in the order they became ready (see Crowded).
  // What a TLS session holds has no readiness to wait for.
  if (loop_.Crowded() && !(tls_ && tls_->stream.Buffered())) {
    drained_ = drained;
    StartReading();
    return;
  }
  reading_ = true;
  armedDrained_ = false;
  // Behind the handlers that Asio has ready now: by the time this runs, a busy peer has
  // usually sent its next request, which is then read without a readiness wait.
  asio::post(loop_.Context(), [self = Self()] { self->OnReadSoon(); });
}

void SocketControl::Impl::OnReadable(const std::error_code& error) {
  reading_ = false;
  readReport_.unreported = false;
  if (owner_ == nullptr || error == asio::error::operation_aborted) return;
  if (error) {
    Fail(error, "receive", true, true);
    return;
  }
  // On a crowded loop a server connection's bytes stay in the kernel until its notice is
  // delivered (ReadOwed): read there, a request is answered in the same turn, as the
  // notices of thousands of connections come round, instead of a round of the loop after
  // its read. An acknowledgement still owed then leaves with the answer or the peer's own
  // timer rather than from the read, and the read-ahead holds the bytes of one connection
  // at a time. A TLS connection, whose reads also carry its handshake, and the client read
  // at once.
  if (loop_.Crowded() && !tls_ && !(role_ && role_->resolver)) {
    readOwed_ = true;
    owedQuiet_ = readReport_.quiet;
    if (!dataQueued_) {
      owedNoticeOnly_ = true;
      AnnounceData();
    }
    return;
  }
  ReadAgain(ReadAvailable(readReport_.quiet));
}

void SocketControl::Impl::ReadOwed() {
  readOwed_ = false;
  if (!connected_ || peerClosed_ || failed_) return;
  // The DataArrival notice being delivered announces what this read takes: none more is
  // queued (dataQueued_ still holds), and a Close or Error that it meets follows it. The
  // loop may have asked epoll since the report, which then told of an end of stream that
  // came behind the bytes to no wait: only when it has not can a short read leave the
  // socket drained.
  ReadAgain(ReadAvailable(owedQuiet_ && socket_.LastReportQuiet()));
}

void SocketControl::Impl::ReadAgain(bool got) {
  // A client's peer answers only what was sent, so for it reading again at once never pays.
  if (got && skipReadSoon_ == 0 && !(role_ && role_->resolver)) {
    ReadSoon();
    return;
  }
  if (skipReadSoon_ > 0) --skipReadSoon_;
  StartReading();
}

void SocketControl::Impl::OnReadSoon() {
  reading_ = false;
  if (owner_ == nullptr || !connected_ || peerClosed_ || failed_ ||
      received_.size() >= kReadAheadLimit) {
    return;
  }
  if (ReadAvailable()) {
    nextSkipReadSoon_ = 1;
    ReadSoon();
    return;
  }
  // Nothing had come: the peer is not that busy. The next reads arm their wait at once
  // instead of trying first, which would cost a read that finds nothing each time; the
  // more often trying failed in a row, the more of them (up to kSkipReadSoon).
  skipReadSoon_ = nextSkipReadSoon_;
  nextSkipReadSoon_ =
      static_cast<std::uint8_t>(std::min<int>(2 * nextSkipReadSoon_, kSkipReadSoon));
  StartReading();
}

bool SocketControl::Impl::ReadAvailable(bool quiet) {
  if (tls_) return ReadAvailableTls(quiet);
  char* scratch = loop_.Scratch();
  const std::size_t before = received_.size();
  std::error_code failure;
  while (received_.size() < kReadAheadLimit) {
    const std::size_t room =
        std::min(MessageLoop::Impl::kScratchSize, kReadAheadLimit - received_.size());
    std::error_code readError;
    const std::size_t bytes = socket_.read_some(asio::buffer(scratch, room), readError);
    if (bytes > 0) {
      if (received_.empty()) loop_.TakeText(received_);
      received_.append(scratch, bytes);
    }
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      drained_ = true;
      break;
    }
    if (readError == asio::error::eof) {
      peerClosed_ = true;
      break;
    }
    if (readError) {
      failure = readError;
      break;
    }
    // A short read has emptied the kernel's queue; the next readiness tells about the rest.
    // The end of the stream may wait behind the bytes, though, and it comes with no new
    // readiness: unless the report that this read answers said that it had not come (a
    // quiet one), the wait after this read re-registers, and that reports it.
    if (bytes < room) {
      drained_ = quiet;
      break;
    }
  }
  const bool got = received_.size() > before;
  if (got) AnnounceData();
  // The Close or Error notice follows the DataArrival notice of the bytes before it.
  if (peerClosed_) {
    QueueClose();
    return false;
  }
  if (failure) {
    Fail(failure, "receive", true, true);
    return false;
  }
  return got;
}

void SocketControl::Impl::AnnounceData() {
  if (dataQueued_ || (notices_ != nullptr && !notices_->WantsDataArrival())) return;
  dataQueued_ = true;
  Queue(NoticeKind::kDataArrival);
}

void SocketControl::Impl::GetData(std::string& data) {
  // The bytes change hands without a copy; the caller's old storage, and with it the
  // socket's (an idle socket keeps no receive buffer), serves the next read of any socket.
  data.swap(received_);
  loop_.GiveBackText(received_);
  StartReading();
}

std::size_t SocketControl::Impl::ReadInto(char* at, std::size_t room) {
  std::size_t got = std::min(room, received_.size());
  if (got > 0) {
    std::memcpy(at, received_.data(), got);
    if (got == received_.size()) {
      loop_.GiveBackText(received_);
    } else {
      received_.erase(0, got);
      // The rest is announced again, as bytes left after a notice must be (ahead of a Close
      // that is queued already they could not be, and are taken before it by a reader that
      // reads until nothing waits); a notice queued for an owed read announces them too.
      if (!closeQueued_) {
        owedNoticeOnly_ = false;
        AnnounceData();
      }
    }
  }
  // Once the read-ahead is taken, the kernel's queue comes next: nothing can have arrived in
  // between, since the read-ahead is only filled from this socket's own reads.
  std::error_code failure;
  while (got < room && received_.empty() && !tls_ && connected_ && !peerClosed_ && !failed_) {
    std::error_code readError;
    const std::size_t want = room - got;
    const std::size_t bytes = socket_.read_some(asio::buffer(at + got, want), readError);
    got += bytes;
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      // The kernel's queue is empty: the wait armed below needs no re-registration.
      drained_ = true;
      break;
    }
    if (readError == asio::error::eof) {
      peerClosed_ = true;
      QueueClose();
      break;
    }
    if (readError) {
      failure = readError;
      break;
    }
    // A short read has emptied the kernel's queue.
    if (bytes < want) break;
  }
  if (failure) Fail(failure, "receive", true, true);
  StartReading();
  return got;
}

// --- sending ---------------------------------------------------------------------------------

void SocketControl::Impl::SendData(std::string_view data) {
  if (!Sendable(data.size())) return;
  out_->pending.Append(data);
  FlushAtTurnEnd();
}

void SocketControl::Impl::SendBuffer(std::string&& data) {
  if (!Sendable(data.size())) return;
  out_->pending.Append(std::move(data));
  FlushAtTurnEnd();
}

bool SocketControl::Impl::Sendable(std::size_t size) {
  if (!connected_ || (state_ != kStateConnected && state_ != kStateClosing)) {
    ThrowSocketError(errors::kNotConnected, "SendData", "the socket carries no connection");
  }
  // After a reported failure the bytes have nowhere to go; the Error notice says so.
  if (failed_ || size == 0) return false;
  if (!out_) out_ = loop_.TakeOutgoing();
  return true;
}

void SocketControl::Impl::FlushAtTurnEnd() {
  if (!writingNow_ && !flushQueued_) {
    // The flush runs when the turn ends (the pump's next pass), so everything handed over
    // until then leaves in one write.
    flushQueued_ = true;
    loop_.FlushSoon(this);
  }
}

void SocketControl::Impl::Flush() {
  flushQueued_ = false;
  if (owner_ == nullptr || failed_ || writingNow_ || !out_) return;
  if (tls_) {
    if (!SealPending()) {
      if (out_ && out_->pending.Empty() && !failed_) loop_.GiveBack(std::move(out_));
      return;
    }
  } else {
    if (out_->pending.Empty()) return;
    out_->writing.Clear(MessageLoop::Impl::kSpareCapacity);
    out_->writing.Swap(out_->pending);
  }
  out_->written = 0;
  WriteNow();
}

void SocketControl::Impl::WriteNow() {
  // The kernel usually takes the whole write at once; a wait is needed only for what it
  // does not take.
  std::error_code error;
  const std::size_t bytes = out_->writing.WriteSome(socket_, out_->written, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    WriteSoon();
    return;
  }
  Written(error, bytes);
}

void SocketControl::Impl::WriteSoon() {
  writingNow_ = true;
  loop_.AsyncWriteStarted();
  // A wait holds no buffer: the pieces are gathered afresh once the kernel has room.
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = Self()](const std::error_code& error) { self->OnWritable(error); });
}

void SocketControl::Impl::OnWritable(const std::error_code& error) {
  writingNow_ = false;
  loop_.AsyncWriteEnded();
  if (owner_ == nullptr || error == asio::error::operation_aborted) return;
  if (error) {
    Written(error, 0);
    return;
  }
  WriteNow();
}

void SocketControl::Impl::Written(const std::error_code& error, std::size_t bytes) {
  if (error) {
    // A sender may be waiting for this send, and the Close ends its wait as the progress
    // would have: ahead of other sockets' notices, so that a wave of broken connections does
    // not nest one wait inside the next. Only when no DataArrival of this socket waits, so
    // that its own order holds (a connected socket's other notice could only be a Close
    // that the peer's end queued, and that one moves ahead as well); one queued for a read
    // still owed announces nothing once the socket has failed.
    Fail(error, "send", true, true, !dataQueued_ || owedNoticeOnly_);
    loop_.GiveBack(std::move(out_));
    return;
  }
  MessageLoop::Impl::Outgoing& out = *out_;
  out.written += bytes;
  if (tls_) {
    // The sender counts what it handed over, which is plaintext; bytes of the session's own
    // (its handshake, say) are no progress of it. The count moves on whether or not anyone
    // is told.
    const auto [sent, remaining] = PlainProgress();
    if (sent > 0 && ProgressWanted()) {
      Queue(NoticeKind::kSendProgress, ClampToInt32(sent), ClampToInt32(remaining));
    }
  } else if (ProgressWanted()) {
    const std::size_t remaining = out.writing.Size() - out.written + out.pending.Size();
    Queue(NoticeKind::kSendProgress, ClampToInt32(bytes), ClampToInt32(remaining));
  }
  if (out.written < out.writing.Size()) {
    // The kernel took what it had room for: the rest waits until it has more.
    WriteSoon();
    return;
  }
  if (out.pending.Empty() && !(tls_ && !tls_->stream.Sealed().empty())) {
    loop_.GiveBack(std::move(out_));  // an idle connection keeps no send buffer
    return;
  }
  // What was handed over while the write was in flight leaves as the next single write.
  out.writing.Clear(MessageLoop::Impl::kSpareCapacity);
  Flush();
}

}  // namespace netlace
