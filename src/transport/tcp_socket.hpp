// Internal header: the loop's TCP socket, Asio's stream socket with two things Asio leaves
// out: taking a descriptor that is non-blocking already, and a read wait that asks the kernel
// nothing when the socket is known to hold nothing.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>
#include <utility>

// Both reach into the state that Asio's reactive socket service keeps for an epoll reactor,
// as Asio 1.22 (Debian 12's) keeps it; with another reactor, or another version of Asio whose
// reactor may keep that state otherwise, the socket does what Asio does.
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && ASIO_VERSION / 100 == 1022
#define NETLACE_EPOLL_WAITS 1
#else
#define NETLACE_EPOLL_WAITS 0
#endif

namespace netlace {

#if NETLACE_EPOLL_WAITS
/// Asio's reactor keeps, per descriptor, the events it registered with epoll and the events
/// that epoll reported last; both are private to it (tcp_socket.cpp reaches them).
using EpollDescriptor = asio::detail::epoll_reactor::descriptor_state;
/// The events that epoll reported for descriptor in the pass whose operations run now.
std::uint32_t ReportedEvents(EpollDescriptor& descriptor) noexcept;
/// Whether descriptor's registration asks epoll for the peer's end of stream (EPOLLRDHUP).
bool PeerCloseAsked(const EpollDescriptor& descriptor) noexcept;
/// Has Asio's next re-registration of descriptor ask for the peer's end of stream too.
void AskPeerClose(EpollDescriptor& descriptor) noexcept;
#endif

/// A TCP socket on the loop's io_context. It is Asio's stream socket (every operation of it
/// works as there), plus Adopt() and WaitReadable(), which spare system calls that Asio would
/// make.
class TcpSocket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using Base = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
  using Base::Base;

#if NETLACE_EPOLL_WAITS
  /// The io_context's reactor, which WaitReadable() hands its waits to.
  using Reactor = asio::detail::epoll_reactor;
  /// Looks the reactor of context up (under the context's lock): once per loop.
  static Reactor& ReactorOf(asio::io_context& context) {
    return asio::use_service<Reactor>(context);
  }
#else
  struct Reactor {};
  static Reactor& ReactorOf(asio::io_context&) {
    static Reactor none;
    return none;
  }
#endif

  /// Takes descriptor, a TCP socket of protocol that nothing else holds (made by accept4()
  /// or socket() here, never a duplicate) and that is non-blocking already: Asio then sets
  /// no mode of its own (an ioctl), and closing it takes it off the epoll set together with
  /// the descriptor instead of by a call of its own. On failure the descriptor stays the
  /// caller's.
  void Adopt(const asio::ip::tcp& protocol, int descriptor, std::error_code& error) {
    assign(protocol, descriptor, error);
    if (error) return;
#if NETLACE_EPOLL_WAITS
    auto& state = impl_.get_implementation().state_;
    state |= asio::detail::socket_ops::non_blocking;
    state &=
        static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
#else
    non_blocking(true, error);
#endif
  }

  /// What a read wait learns from epoll, kept by the wait's owner (see WaitReadable).
  struct ReadReport {
    /// True from the wait's start until epoll reports readiness to it.
    bool unreported = false;
    /// Set when epoll reported readiness: the report told neither of the peer's end of
    /// stream nor of a failure, and the registration asks epoll for the end of stream.
    bool quiet = false;
  };

  /// Whether the last readiness that epoll reported of the socket, to a wait or to none, was
  /// quiet (as ReadReport::quiet). Each report tells the socket's state at the time, and the
  /// peer's end of stream or a failure is reported afresh when it comes: a quiet report
  /// followed by one that told of the end, while no wait was there to take it, leaves this
  /// false. False when not known.
  bool LastReportQuiet() noexcept {
#if NETLACE_EPOLL_WAITS
    EpollDescriptor* descriptor = impl_.get_implementation().reactor_data_;
    return descriptor != nullptr && PeerCloseAsked(*descriptor) &&
           (ReportedEvents(*descriptor) & kToldOfTheEnd) == 0;
#else
    return false;
#endif
  }

  /// Waits until the socket is readable (or fails), as async_wait(wait_read) does; reactor
  /// is ReactorOf() the socket's context. Asio makes an epoll_ctl for every such wait, so that
  /// readiness which came before the wait is not lost; with drained the wait is queued
  /// without it. drained is only for a socket that the caller found empty since the loop
  /// last asked epoll (a read that failed with EAGAIN, or the registration made since), or
  /// that a read left empty in the handler of a quiet report (below): every byte (and the
  /// end of the stream) that comes after that reaches epoll's ready list afresh, and the wait
  /// is queued before epoll is asked again. Without drained the wait's re-registration also
  /// asks epoll for the peer's end of stream from then on.
  ///
  /// report (when given) is the owner's: report->unreported is true from now until epoll
  /// reports readiness to the wait (while it holds, nothing has come since the wait was
  /// armed that epoll will not report to the next wait), and report->quiet then says whether
  /// the report was quiet: one that did not tell of the end of the stream. Epoll takes a
  /// reported socket off its ready list and puts it back at the next byte, end of stream or
  /// failure, so after a quiet report only the bytes that came before the read can be
  /// behind it; a read that takes them all (a short one) leaves nothing that the next wait
  /// would not be told of. The socket must be non-blocking. handler(error) as for
  /// async_wait; cancel() and close() end it with operation_aborted.
  template <typename Handler>
  void WaitReadable(Reactor& reactor, bool drained, ReadReport* report, Handler handler) {
#if NETLACE_EPOLL_WAITS
    auto& impl = impl_.get_implementation();
    // Asio's own operations take their memory from the same per-thread store.
    asio::detail::recycling_allocator<ReadWait<Handler>> allocator;
    ReadWait<Handler>* op = allocator.allocate(1);
    new (op) ReadWait<Handler>(std::move(handler), report, impl.reactor_data_);
    if (report != nullptr) {
      report->unreported = true;
      report->quiet = false;
      // The re-registration below carries the request along (Asio re-registers with the
      // events it keeps), and every report after it says whether the peer has closed.
      if (!drained && impl.reactor_data_ != nullptr) AskPeerClose(*impl.reactor_data_);
    }
    // Drained, the reactor is let perform the operation at once (it does when the descriptor
    // may be ready), and the operation says "not yet", which queues it without a system call;
    // otherwise the reactor re-registers the descriptor. Every later perform comes from
    // readiness that epoll reported.
    Starting() = op;
    reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, false, drained);
    Starting() = nullptr;
#else
    (void)reactor;
    (void)drained;
    if (report != nullptr) *report = ReadReport{};  // not known here
    async_wait(asio::socket_base::wait_read, std::move(handler));
#endif
  }

 private:
#if NETLACE_EPOLL_WAITS
  // The events of a report that tell of the peer's end of stream or a failure.
  static constexpr std::uint32_t kToldOfTheEnd = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

  // The operation being started, whose first perform is the reactor's speculative one.
  static asio::detail::reactor_op*& Starting() noexcept {
    static thread_local asio::detail::reactor_op* starting = nullptr;
    return starting;
  }

  template <typename Handler>
  class ReadWait : public asio::detail::reactor_op {
   public:
    ReadWait(Handler handler, ReadReport* report, EpollDescriptor* descriptor)
        : reactor_op(std::error_code(), &ReadWait::Perform, &ReadWait::Complete),
          handler_(std::move(handler)),
          report_(report),
          descriptor_(descriptor) {}

   private:
    static status Perform(reactor_op* base) {
      if (base == Starting()) return not_done;
      auto* op = static_cast<ReadWait*>(base);
      if (op->report_ != nullptr) {
        op->report_->unreported = false;
        // Asio performs a read wait only on readiness that epoll reported for the socket.
        op->report_->quiet = op->descriptor_ != nullptr && PeerCloseAsked(*op->descriptor_) &&
                             (ReportedEvents(*op->descriptor_) & kToldOfTheEnd) == 0;
      }
      return done;
    }
    // owner is null when the io_context destroys the operation without running it. The
    // memory goes back before the handler runs, so that the handler's next wait reuses it.
    static void Complete(void* owner, asio::detail::scheduler_operation* base,
                         const std::error_code&, std::size_t) {
      auto* op = static_cast<ReadWait*>(base);
      Handler handler(std::move(op->handler_));
      const std::error_code error = op->ec_;
      op->~ReadWait();
      asio::detail::recycling_allocator<ReadWait> allocator;
      allocator.deallocate(op, 1);
      if (owner != nullptr) handler(error);
    }
    Handler handler_;
    ReadReport* report_;           // the owner's, which the handler keeps alive
    EpollDescriptor* descriptor_;  // Asio's state of the socket, whose reports perform the wait
  };
#endif
};

}  // namespace netlace
