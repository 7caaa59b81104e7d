// The loop's TCP socket: the two members of Asio's per-descriptor epoll state that its read
// waits consult.
#include "transport/tcp_socket.hpp"

#if NETLACE_EPOLL_WAITS

#include <sys/epoll.h>

namespace netlace {

namespace {

// An explicit instantiation may name private members; the friend function it defines hands
// the member out. Tag says which member, and its type.
template <typename Tag, typename Tag::Type kMember>
struct Expose {
  friend typename Tag::Type Get(Tag) { return kMember; }
};

// What epoll reported: the reactor stores it in the operation's result before queueing it.
struct Reported {
  using Type = unsigned int asio::detail::scheduler_operation::*;
  friend Type Get(Reported);
};
// What the reactor registered: the events its re-registrations ask for.
struct Registered {
  using Type = std::uint32_t EpollDescriptor::*;
  friend Type Get(Registered);
};

template struct Expose<Reported, &asio::detail::scheduler_operation::task_result_>;
template struct Expose<Registered, &EpollDescriptor::registered_events_>;

}  // namespace

std::uint32_t ReportedEvents(EpollDescriptor& descriptor) noexcept {
  // The state derives from the operation privately; a C-style cast may convert to such a base.
  auto* operation = (asio::detail::scheduler_operation*)&descriptor;  // NOLINT
  return operation->*Get(Reported{});
}

bool PeerCloseAsked(const EpollDescriptor& descriptor) noexcept {
  return (descriptor.*Get(Registered{}) & EPOLLRDHUP) != 0;
}

void AskPeerClose(EpollDescriptor& descriptor) noexcept {
  std::uint32_t& events = descriptor.*Get(Registered{});
  // A descriptor that epoll does not take (none is registered) stays as it is.
  if (events != 0) events |= EPOLLRDHUP;
}

}  // namespace netlace

#endif
