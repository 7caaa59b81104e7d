// The readiness descriptor of a MessageLoop: Asio's reactor and an eventfd in one epoll set.
#include "transport/poll_bridge.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "netlace/automation_error.hpp"

// The bridge relies on how Asio waits on Linux: one epoll set per io_context, with every
// descriptor and a timerfd for the timers in it. A build of Asio that waits otherwise (io_uring
// as its default, or no timerfd) would leave the host's descriptor blind to timers.
#if !defined(ASIO_HAS_EPOLL) || !defined(ASIO_HAS_TIMERFD) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the poll bridge needs Asio's epoll reactor with timerfd"
#endif

namespace netlace {

namespace {

// Asio's reactor keeps its epoll descriptor private. An explicit instantiation may name a
// private member, so this one hands out a pointer to it; should Asio rename or retype the
// member, this stops compiling instead of misbehaving.
using ReactorDescriptor = int asio::detail::epoll_reactor::*;
ReactorDescriptor EpollMember();
template <ReactorDescriptor Member>
struct ReactorAccess {
  friend ReactorDescriptor EpollMember() { return Member; }
};
template struct ReactorAccess<&asio::detail::epoll_reactor::epoll_fd_>;

[[noreturn]] void Refused(const char* what) {
  const int error = errno;
  throw AutomationError(errors::kSocketFailure, std::string("Descriptor: ") + what + ": " +
                                                    std::generic_category().message(error));
}

void Watch(int epoll, int descriptor) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = descriptor;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, descriptor, &event) != 0) Refused("epoll_ctl");
}

}  // namespace

PollBridge::PollBridge(asio::io_context& context) {
  // The reactor exists once a socket or timer does; made here otherwise, and its task put in
  // the scheduler so that poll() reads its events.
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  reactor.init_task();
  const int asioEpoll = reactor.*EpollMember();
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Refused("epoll_create1");
  try {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) Refused("eventfd");
    // Both level-triggered: the set stays readable while Asio's has events it has not read
    // and while a signal has not been cleared.
    Watch(epoll_, asioEpoll);
    Watch(epoll_, wake_);
  } catch (...) {
    if (wake_ >= 0) ::close(wake_);
    ::close(epoll_);
    throw;
  }
}

PollBridge::~PollBridge() {
  ::close(wake_);
  ::close(epoll_);
}

void PollBridge::Signal() noexcept {
  if (signaled_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  // A full counter (2^64 - 2 signals) cannot happen: each Clear() empties it.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void PollBridge::Clear() noexcept {
  if (!signaled_.exchange(false, std::memory_order_acq_rel)) return;
  std::uint64_t count = 0;
  if (::read(wake_, &count, sizeof count) < 0) {
    // The Signal() that set the flag has not written yet. Its write will make the descriptor
    // readable, so the flag stays set for the Clear() that follows it to read.
    signaled_.store(true, std::memory_order_release);
  }
}

}  // namespace netlace
