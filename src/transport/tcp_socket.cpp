// The loop's TCP socket: the two members of Asio's per-descriptor epoll state that its read
// waits consult.
#include "transport/tcp_socket.hpp"

#if NETLACE_EPOLL_WAITS

#include <sys/epoll.h>

#include "genlib/prefetch.hpp"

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

// The scheduler's queue of operations ready to run, the next one first.
struct Ready {
  using Type = asio::detail::op_queue<asio::detail::scheduler_operation> asio::detail::scheduler::*;
  friend Type Get(Ready);
};
// What an operation runs on completion: a descriptor's state that epoll reported runs the
// reactor's do_complete, which tells it from every other operation in that queue.
using CompleteFunction = void (*)(void*, asio::detail::scheduler_operation*, const std::error_code&,
                                  std::size_t);
struct Completes {
  using Type = CompleteFunction asio::detail::scheduler_operation::*;
  friend Type Get(Completes);
};
struct DescriptorCompletes {
  using Type = CompleteFunction;
  friend Type Get(DescriptorCompletes);
};
// A descriptor's queues of waiting operations, one per kind (read, write, connect, except).
struct Waiting {
  using Type =
      asio::detail::op_queue<asio::detail::reactor_op> (EpollDescriptor::*)[EpollReactor::max_ops];
  friend Type Get(Waiting);
};

template struct Expose<Reported, &asio::detail::scheduler_operation::task_result_>;
template struct Expose<Registered, &EpollDescriptor::registered_events_>;
template struct Expose<Ready, &asio::detail::scheduler::op_queue_>;
template struct Expose<Completes, &asio::detail::scheduler_operation::func_>;
template struct Expose<DescriptorCompletes, &EpollDescriptor::do_complete>;
template struct Expose<Waiting, &EpollDescriptor::op_queue_>;

// The descriptor whose report runs next on scheduler, or nullptr when another kind of
// operation (or none) comes next. Only the loop's thread takes operations off the queue and
// runs them, so the one in front stays alive while the loop's thread is here; the queue's
// lock is not taken, since the answer is only a hint: another thread's post may change the
// front of an empty queue meanwhile, to an operation that is just as alive.
EpollDescriptor* NextReported(asio::detail::scheduler& scheduler) noexcept {
  asio::detail::scheduler_operation* next = (scheduler.*Get(Ready{})).front();
  if (next == nullptr || next->*Get(Completes{}) != Get(DescriptorCompletes{})) return nullptr;
  return (EpollDescriptor*)next;  // NOLINT: the private base, as in ReportedEvents
}

}  // namespace

std::uint32_t ReportedEvents(EpollDescriptor& descriptor) noexcept {
  // The state derives from the operation privately; a C-style cast may convert to such a base.
  auto* operation = (asio::detail::scheduler_operation*)&descriptor;  // NOLINT
  return operation->*Get(Reported{});
}

bool PeerCloseAsked(const EpollDescriptor& descriptor) noexcept {
  return (descriptor.*Get(Registered{}) & EPOLLRDHUP) != 0;
}

void PrefetchNextReported(asio::detail::scheduler& scheduler) noexcept {
  if (EpollDescriptor* next = NextReported(scheduler))
    genlib::PrefetchRange(next, sizeof(EpollDescriptor));
}

void PrefetchNextRead(asio::detail::scheduler& scheduler) noexcept {
  EpollDescriptor* next = NextReported(scheduler);
  if (next == nullptr) return;
  if (asio::detail::reactor_op* read = (next->*Get(Waiting{}))[EpollReactor::read_op].front())
    genlib::PrefetchRange(read, kReadWaitSize);
}

void AskPeerClose(EpollDescriptor& descriptor) noexcept {
  std::uint32_t& events = descriptor.*Get(Registered{});
  // A descriptor that epoll does not take (none is registered) stays as it is.
  if (events != 0) events |= EPOLLRDHUP;
}

}  // namespace netlace

#endif
