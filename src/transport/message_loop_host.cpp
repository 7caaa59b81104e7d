// The message loop driven by the host's own loop: the readiness descriptor and timeout of a
// poll loop, the wait hook, and the dispatches posted to a host's io_context.
#include <algorithm>
#include <climits>
#include <utility>

#include "netlace/message_loop.hpp"
#include "transport/message_loop_impl.hpp"
#include "transport/poll_bridge.hpp"

namespace netlace {

int MessageLoop::Impl::Descriptor() {
  CheckThread();
  if (!bridge_) {
    bridge_ = std::make_shared<PollBridge>(context_);
    threadBridge_.store(bridge_, std::memory_order_release);
    external_ = true;
    {
      // Asio's reactor starts with its interrupter signalled; taken in here, it does not wake
      // the host's first poll for nothing.
      Pump pump(*this, false);
      PollIo();
    }
    if (ReadyNow()) bridge_->Signal();
  }
  return bridge_->Descriptor();
}

int MessageLoop::Impl::Timeout() {
  CheckThread();
  std::size_t ran = 0;
  {
    // A notice that this queues is not announced: the answer below says it.
    Pump pump(*this, false);
    FlushAll();
    ran = PollIo();
  }
  // A handler that ran may have ended a wait that the host's loop runs in without queueing
  // a notice (the client's socket takes its answer in without one): the host then blocks
  // not at all, and the wait looks again.
  if (ran > 0 || ReadyNow()) return 0;
  Clock::time_point limit = hookDeadline_;
  const Clock::time_point now = Clock::now();
  if (resolving_ > 0) limit = std::min(limit, now + kResolvePoll);
  if (limit == Clock::time_point::max()) return -1;
  if (limit <= now) return 0;
  // Rounded up, so that the host does not wake a moment too early and block again.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
  return wait >= INT_MAX ? INT_MAX : static_cast<int>(wait);
}

void MessageLoop::Impl::SetWaitHook(WaitHook hook) {
  CheckThread();
  waitHook_ = hook ? std::make_shared<WaitHook>(std::move(hook)) : nullptr;
}

void MessageLoop::Impl::Announce() noexcept {
  if (bridge_) bridge_->Signal();
  if (ownContext_ || dispatchPosted_) return;
  try {
    asio::post(context_, [this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.expired()) return;  // the loop is gone
      DispatchPosted();
    });
    dispatchPosted_ = true;
  } catch (...) {
    // Short of memory: the next notice that comes tries again.
  }
}

void MessageLoop::Impl::DispatchPosted() {
  CheckThread();
  dispatchPosted_ = false;
  Pump pump(*this);
  // The host's context runs Asio's handlers anyway; this only delivers, as many notices as
  // wait now, so that the host's own handlers get their turn in between.
  FlushAll();
  std::size_t count = notices_.Size() + ahead_.Size();
  while (count-- > 0 && DeliverOne())
    EndTurn();
}

void MessageLoop::Impl::Block(Clock::time_point deadline) {
  if (waitHook_) {
    // What is on its way already is taken first, so that the hook does not block over it.
    // A handler that ran may have ended the wait without a notice (the client's socket takes
    // its answer in without one): the wait looks before the hook blocks.
    if (bridge_) bridge_->Clear();
    if (PollIo() > 0 || !notices_.Empty() || !ahead_.Empty()) return;
    const std::shared_ptr<WaitHook> hook = waitHook_;
    struct Restore {
      Clock::time_point& at;
      Clock::time_point before;
      ~Restore() { at = before; }
    } restore{hookDeadline_, hookDeadline_};
    hookDeadline_ = deadline;
    (*hook)(deadline);
    return;
  }
  // On the host's context. A pump runs inside one of the host's handlers, and handlers that
  // the loop's own code made ready there may sit in that handler's private queue, where a
  // blocking run_one() never looks; poll() takes them in first.
  sinceIo_ = 0;
  if (context_.poll() > 0) return;
  if (deadline == Clock::time_point::max()) {
    context_.run_one();
  } else {
    context_.run_one_until(deadline);
  }
}

}  // namespace netlace
