// The TLS layer of a socket: the session sits between the plaintext that the owner sends and
// reads and the bytes that the socket's own reads and writes move, so everything above the
// socket (parser, trace, events) sees plaintext, and everything below it (coalesced writes,
// lingering closes) sees the wire's bytes as for TCP.
#include <chrono>
#include <string>

#include "control/trace_writer.hpp"
#include "netlace/automation_error.hpp"
#include "transport/socket_control_impl.hpp"
#include "transport/tls_context.hpp"

namespace netlace {

namespace {

std::string DurationText(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " seconds";
  return std::to_string(time.count()) + " milliseconds";
}

}  // namespace

void SocketControl::Impl::Tls(std::shared_ptr<const TlsContext> context) {
  if (!context && !role_) return;
  MakeRole().tls = std::move(context);
}

const std::shared_ptr<const TlsContext>& SocketControl::Impl::Tls() const noexcept {
  static const std::shared_ptr<const TlsContext> none;
  return role_ ? role_->tls : none;
}

void SocketControl::Impl::StartTls(std::shared_ptr<const TlsContext> context) {
  const bool client = !context->IsServer();
  std::string peer =
      (client ? RemoteHost() : RemoteHostIP()) + " port " + std::to_string(remotePort_);
  const std::chrono::milliseconds time = context->HandshakeTime();
  tls_ = std::make_unique<TlsLayer>(std::move(context), client ? RemoteHost() : std::string(),
                                    std::move(peer));
  // A peer that opens a connection and never finishes its handshake would hold it for good;
  // the deadline lets it go.
  tls_->deadline = std::make_unique<MessageLoop::Impl::Timer>(loop_.Context());
  tls_->deadline->expires_after(time);
  tls_->deadline->async_wait(
      [self = Self()](const std::error_code& error) { self->OnHandshakeDeadline(error); });
  if (!tls_->stream.Start()) {
    FailTls();
    return;
  }
  SendSealed();
}

void SocketControl::Impl::OnHandshakeDeadline(const std::error_code& error) {
  if (owner_ == nullptr || error || !tls_ || tls_->stream.Secured() || failed_) return;
  const TlsStream& stream = tls_->stream;
  // A client that gives up has no connection to close; a server's peer is let go.
  Fail(SocketError{errors::kTlsHandshakeTimeout,
                   "TLS handshake with " + stream.Peer() + ": not completed within " +
                       DurationText(stream.Context().HandshakeTime())},
       true, state_ != kStateConnecting);
}

bool SocketControl::Impl::ReadAvailableTls(bool quiet) {
  TlsLayer& tls = *tls_;
  const std::size_t before = received_.size();
  TlsStream::Progress progress;
  const auto take = [&](std::string_view cipher) {
    if (received_.empty()) loop_.TakeText(received_);
    const TlsStream::Progress step = tls.stream.Receive(cipher, received_, kReadAheadLimit);
    progress.secured = progress.secured || step.secured;
    progress.closed = progress.closed || step.closed;
    progress.failed = progress.failed || step.failed;
  };
  if (tls.stream.Buffered()) take({});
  char* scratch = loop_.Scratch();
  std::error_code failure;
  bool ended = false;
  while (!progress.failed && !progress.closed && received_.size() < kReadAheadLimit) {
    std::error_code readError;
    const std::size_t bytes =
        socket_.read_some(asio::buffer(scratch, MessageLoop::Impl::kScratchSize), readError);
    if (bytes > 0) take(std::string_view(scratch, bytes));
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      drained_ = true;
      break;
    }
    if (readError == asio::error::eof) {
      ended = true;
      break;
    }
    if (readError) {
      failure = readError;
      break;
    }
    // A short read empties the kernel's queue, as for a plain connection (ReadAvailable).
    if (bytes < MessageLoop::Impl::kScratchSize) {
      drained_ = quiet;
      break;
    }
  }
  if (received_.empty()) loop_.GiveBackText(received_);
  if (progress.secured) Secured();
  const bool got = received_.size() > before;
  // The Close or Error notice follows the DataArrival notice of the bytes before it.
  if (got) AnnounceData();
  if (progress.failed) {
    FailTls();
    return false;
  }
  // A TLS 1.3 server has only its session tickets to send once the client's Finished came,
  // and no client waits for them. When a request came with that Finished, they leave with
  // its answer, in one write instead of two; the close takes them along if no answer does.
  const bool ticketsWait =
      progress.secured && got && tls.stream.Context().IsServer() && tls.stream.IsTls13();
  if (!tls.stream.Sealed().empty() && !ticketsWait) SendSealed();
  if (progress.closed || ended) {
    if (!tls.stream.Secured() && state_ == kStateConnecting) {
      Fail(SocketError{errors::kTlsFailed, "TLS handshake with " + tls.stream.Peer() +
                                               ": the server closed the connection"},
           true, false);
      return false;
    }
    // Only the close_notify says that the peer sent all it meant to: an end of the stream
    // without it may have cut off the end of a message (RFC 8446, section 6.1).
    tls.truncated = tls.stream.Secured() && !tls.stream.PeerClosed();
    peerClosed_ = true;
    QueueClose();
    return false;
  }
  if (failure) {
    tls.truncated = tls.stream.Secured() && !tls.stream.PeerClosed();
    Fail(failure, "receive", true, true);
    return false;
  }
  return got;
}

void SocketControl::Impl::Secured() {
  TlsLayer& tls = *tls_;
  tls.deadline.reset();  // its wait ends as cancelled and finds the session secured
  Queue(NoticeKind::kSecured);
  if (state_ == kStateConnecting) Queue(NoticeKind::kConnect);
  // A server may have been handed its first bytes while the handshake ran.
  if (out_ && !out_->pending.Empty()) SendSealed();
}

void SocketControl::Impl::FailTls() {
  // The alert that tells the peer why leaves first, as far as the kernel takes it at once;
  // no write is waited for on a connection that has failed.
  std::string& sealed = tls_->stream.Sealed();
  if (!sealed.empty() && !writingNow_) {
    std::error_code ignored;
    socket_.write_some(asio::buffer(sealed), ignored);
  }
  // A client's failed handshake fails Connect(): there is no connection to close then.
  Fail(tls_->stream.Failure(), true, state_ != kStateConnecting);
}

void SocketControl::Impl::SendSealed() {
  // A write in flight, or the flush at the end of the turn, takes the bytes along.
  if (failed_ || writingNow_ || flushQueued_) return;
  if (!out_) out_ = loop_.TakeOutgoing();
  Flush();
}

bool SocketControl::Impl::SealPending() {
  TlsLayer& tls = *tls_;
  MessageLoop::Impl::Outgoing& out = *out_;
  tls.plainWriting = 0;
  tls.plainReported = 0;
  // Until the handshake is done the plaintext waits where SendData() put it.
  if (tls.stream.Secured() && !out.pending.Empty()) {
    bool sealedAll = true;
    out.pending.ForEach([&](std::string_view piece) {
      if (sealedAll && !tls.stream.Seal(piece)) sealedAll = false;
    });
    if (!sealedAll) {
      FailTls();
      return false;
    }
    tls.plainWriting = out.pending.Size();
    out.pending.Clear(MessageLoop::Impl::kSpareCapacity);
  }
  std::string& sealed = tls.stream.Sealed();
  if (sealed.empty()) return false;
  out.writing.Clear(MessageLoop::Impl::kSpareCapacity);
  out.writing.Append(std::move(sealed));
  std::string().swap(sealed);  // an idle session keeps no storage for the wire
  return true;
}

std::pair<std::size_t, std::size_t> SocketControl::Impl::PlainProgress() {
  TlsLayer& tls = *tls_;
  const MessageLoop::Impl::Outgoing& out = *out_;
  // Records are a little longer than their plaintext; a part of the write counts for the
  // same part of the plaintext in it, and the whole write for all of it.
  const std::size_t now =
      out.written >= out.writing.Size()
          ? tls.plainWriting
          : static_cast<std::size_t>(static_cast<long double>(tls.plainWriting) *
                                     static_cast<long double>(out.written) /
                                     static_cast<long double>(out.writing.Size()));
  const std::size_t sent = now - tls.plainReported;
  tls.plainReported = now;
  return {sent, tls.plainWriting - now + out.pending.Size()};
}

void SocketControl::Impl::SealForHandOver() noexcept {
  TlsStream& stream = tls_->stream;
  try {
    if (stream.Secured() && !stream.Failed()) {
      if (out_) out_->pending.ForEach([&](std::string_view piece) { stream.Seal(piece); });
      stream.Shutdown();
    }
    // Plaintext never goes to the wire: what could not be sealed is dropped.
    if (out_) out_->pending.Clear(0);
    std::string& sealed = stream.Sealed();
    if (sealed.empty()) return;
    if (!out_) out_ = loop_.TakeOutgoing();
    out_->pending.Append(std::move(sealed));
  } catch (...) {
    // Short of memory: what was not sealed is lost, as it would be by a close at once.
    if (out_) out_->pending.Clear(0);
  }
}

void SocketControl::Impl::TraceSecured() {
  if (!tls_) return;
  const TraceWriter* trace = tls_->stream.Context().Trace();
  if (trace == nullptr || !trace->On(index_)) return;
  trace->Write(index_, "Netlace:TLS:Secured " + tls_->stream.Summary());
}

}  // namespace netlace
