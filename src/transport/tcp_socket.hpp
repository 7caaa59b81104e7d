// Internal header: the loop's TCP socket, Asio's stream socket with two things Asio leaves
// out: taking a descriptor that is non-blocking already, and a read wait that asks the kernel
// nothing when the socket is known to hold nothing.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <system_error>
#include <utility>

namespace netlace {

/// A TCP socket on the loop's io_context. It is Asio's stream socket (every operation of it
/// works as there), plus Adopt() and WaitDrained(), which reach into the state that Asio's
/// reactive socket service keeps, to spare system calls that Asio would make.
class TcpSocket : public asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using Base = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
  using Base::Base;

  /// Takes descriptor, a TCP socket of protocol that nothing else holds (made by accept4()
  /// or socket() here, never a duplicate) and that is non-blocking already: Asio then sets
  /// no mode of its own (an ioctl), and closing it takes it off the epoll set together with
  /// the descriptor instead of by a call of its own. On failure the descriptor stays the
  /// caller's.
  void Adopt(const asio::ip::tcp& protocol, int descriptor, std::error_code& error) {
    assign(protocol, descriptor, error);
    if (error) return;
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
    auto& state = impl_.get_implementation().state_;
    state |= asio::detail::socket_ops::non_blocking;
    state &=
        static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
#else
    non_blocking(true, error);
#endif
  }

  /// Waits until the socket is readable (or fails), as async_wait(wait_read) does, but
  /// without the epoll_ctl that Asio makes for every wait so that readiness which came
  /// before the wait is not lost. Only for a socket that the caller found empty since the
  /// loop last asked epoll (a read that failed with EAGAIN, or the registration made since):
  /// every byte (and the end of the stream) that comes after that reaches epoll's ready list
  /// afresh, and the wait is queued before epoll is asked again. handler(error) as for
  /// async_wait; cancel() and close() end it with operation_aborted.
  template <typename Handler>
  void WaitDrained(Handler handler) {
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
    auto& impl = impl_.get_implementation();
    // A lookup in the context's short list of services, under its lock.
    auto& reactor = asio::use_service<asio::detail::epoll_reactor>(get_executor().context());
    auto* op = new DrainedWait<Handler>(std::move(handler));
    // The reactor performs a new operation at once when the descriptor may be ready; this
    // one reports "not yet" then, which queues it without a system call. Every later perform
    // comes from readiness that epoll reported.
    Starting() = op;
    reactor.start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op,
                     false, true);
    Starting() = nullptr;
#else
    async_wait(asio::socket_base::wait_read, std::move(handler));
#endif
  }

 private:
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
  // The operation being started, whose first perform is the reactor's speculative one.
  static asio::detail::reactor_op*& Starting() noexcept {
    static thread_local asio::detail::reactor_op* starting = nullptr;
    return starting;
  }

  template <typename Handler>
  class DrainedWait : public asio::detail::reactor_op {
   public:
    explicit DrainedWait(Handler handler)
        : reactor_op(std::error_code(), &DrainedWait::Perform, &DrainedWait::Complete),
          handler_(std::move(handler)) {}

   private:
    static status Perform(reactor_op* base) { return base == Starting() ? not_done : done; }
    // owner is null when the io_context destroys the operation without running it.
    static void Complete(void* owner, asio::detail::scheduler_operation* base,
                         const std::error_code&, std::size_t) {
      auto* op = static_cast<DrainedWait*>(base);
      Handler handler(std::move(op->handler_));
      const std::error_code error = op->ec_;
      delete op;
      if (owner != nullptr) handler(error);
    }
    Handler handler_;
  };
#endif
};

}  // namespace netlace
