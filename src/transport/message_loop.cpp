// The host's message loop: notices queued by Asio handlers, delivered by the pumps outside
// them, with Asio blocking in between so that an idle loop costs no CPU.
#include "netlace/message_loop.hpp"

#include <unistd.h>
#include <algorithm>
#include <cassert>

#include <cstddef>
#include <utility>

#include "transport/lingering_closes.hpp"
#include "transport/message_loop_impl.hpp"
#include "transport/poll_bridge.hpp"

namespace netlace {

// --- MessageLoop::Impl -----------------------------------------------------------------------

// Only the loop's thread ever touches a socket, so Asio's per-descriptor locks are dropped.
// Its scheduler keeps its lock: Post from other threads and the resolver's thread hand work
// to it.
MessageLoop::Impl::Impl()
    : ownContext_(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO)),
      context_(*ownContext_),
      work_(asio::make_work_guard(context_)),
      thread_(std::this_thread::get_id()) {
  spareOutgoing_.reserve(kSpareOutgoing);
  spareTexts_.reserve(kSpareTexts);
}

MessageLoop::Impl::Impl(asio::io_context& hostContext)
    : context_(hostContext),
      thread_(std::this_thread::get_id()),
      alive_(std::make_shared<char>()),
      external_(true) {
  spareOutgoing_.reserve(kSpareOutgoing);
  spareTexts_.reserve(kSpareTexts);
}

MessageLoop::Impl::~Impl() {
  // A socket that outlives its loop would close its descriptor into a destroyed io_context.
  assert(sockets_ == 0 && "every SocketControl must be destroyed before its MessageLoop");
  notices_.Clear();
  ahead_.Clear();
  flushes_.clear();
  parked_.clear();
  if (!ownContext_) {
    // The host's context outlives the loop, and the handlers of the loop's cancelled
    // operations would run in it later and find the loop gone: they run now instead.
    alive_.reset();
    if (lingering_) lingering_->EndAll();
    context_.poll();
  }
  lingering_.reset();  // closes the connections that still linger
}

void MessageLoop::Impl::CheckThread() const noexcept {
  assert(std::this_thread::get_id() == thread_ && "a MessageLoop is pumped on its own thread");
}

void MessageLoop::Impl::Post(std::function<void()> task) {
  Notice notice;
  notice.extra = std::make_unique<NoticeExtra>();
  notice.extra->task = std::move(task);
  if (std::this_thread::get_id() == thread_) {
    notices_.Push(std::move(notice));
    WorkArrived();
    return;
  }
  // From another thread the task travels through Asio, which wakes a blocked pump, and
  // becomes an ordinary notice there. Asio wakes only a thread that waits in it: a host's
  // poll loop learns of the task through the descriptor. Once the task is posted the loop's
  // thread may run it and destroy the loop, so nothing of the loop is touched after that:
  // the descriptor's bridge is held by a reference of its own.
  const std::shared_ptr<PollBridge> bridge = threadBridge_.load(std::memory_order_acquire);
  asio::post(context_, [this, notice = std::move(notice)]() mutable {
    notices_.Push(std::move(notice));
    WorkArrived();
  });
  if (bridge) bridge->Signal();
}

void MessageLoop::Impl::CancelFlush(NoticeTarget* target) noexcept {
  std::erase(flushes_, target);
}

void MessageLoop::Impl::Queue(Notice notice, bool ahead) {
  // A SendProgress notice ends the wait of a sender (a response waits for its own), and its
  // handler never waits itself. Delivered ahead of the rest, it lets that wait end at once
  // instead of first serving every other connection's pending work inside it, which would
  // nest one wait per busy connection.
  if (ahead || notice.kind == NoticeKind::kSendProgress) {
    ahead_.Push(std::move(notice));
  } else {
    NoticeTarget* target = notice.target.get();
    notices_.Push(std::move(notice));
    if (target != nullptr) ++target->queued;
  }
  WorkArrived();
}

std::size_t MessageLoop::Impl::PollIo() {
  sinceIo_ = 0;
  return context_.poll();
}

void MessageLoop::Impl::FlushAll() {
  // A Flush() only writes and queues notices; it never adds to the list it is called from.
  // Should queueing a notice fail for want of memory, the targets served so far leave the
  // list all the same: they no longer count themselves in it.
  std::size_t served = 0;
  try {
    for (; served < flushes_.size(); ++served)
      flushes_[served]->Flush();
  } catch (...) {
    flushes_.erase(flushes_.begin(), flushes_.begin() + static_cast<std::ptrdiff_t>(served + 1));
    throw;
  }
  flushes_.clear();
}

void MessageLoop::Impl::EndTurn() {
  FlushAll();
  if (asyncWrites_ > 0 || sinceIo_ >= kNoticesPerPoll) PollIo();
}

bool MessageLoop::Impl::DeliverOne() {
  if (!ahead_.Empty()) {
    Deliver(ahead_.Pop());
    return true;
  }
  if (notices_.Empty()) return false;
  Notice notice = notices_.Pop();
  if (notice.target) --notice.target->queued;
  Deliver(std::move(notice));
  return true;
}

bool MessageLoop::Impl::DeliverDeep(NoticeTarget* own) {
  if (!ahead_.Empty()) {
    Deliver(ahead_.Pop());
    return true;
  }
  if (own == nullptr || own->queued == 0) return false;
  Notice notice;
  if (!notices_.TakeFirstOf(own, notice)) return false;
  --own->queued;
  Deliver(std::move(notice));
  return true;
}

void MessageLoop::Impl::Deliver(Notice notice) {
  ++sinceIo_;
  ++depth_;
  deepest_ = std::max(deepest_, depth_);
  NoticeTarget* const outer = current_;
  current_ = notice.target.get();
  try {
    if (notice.target) {
      notice.target->Deliver(notice);
    } else if (notice.extra && notice.extra->task) {
      notice.extra->task();
    }
  } catch (...) {
    // The handler's exception must not unwind through a wait of the component that happens
    // to be pumping (its state would be left half-changed); it goes to the host when the
    // outermost pump regains control. Only the first one is kept.
    if (!exception_) exception_ = std::current_exception();
  }
  current_ = outer;
  --depth_;
  if (depth_ == 0 && exception_) {
    std::exception_ptr pending = std::move(exception_);
    exception_ = nullptr;
    std::rethrow_exception(pending);
  }
}

void MessageLoop::Impl::Run() {
  CheckThread();
  Pump pump(*this);
  ++runDepth_;
  struct Leave {
    Impl& loop;
    ~Leave() {
      if (--loop.runDepth_ == 0) loop.quit_ = false;
    }
  } leave{*this};
  const bool deep = depth_ >= kMaxNesting;
  NoticeTarget* const own = current_;
  while (!quit_) {
    EndTurn();
    if (deep ? DeliverDeep(own) : DeliverOne()) continue;
    // Nothing to deliver: run the next ready Asio handler, or block until there is one.
    sinceIo_ = 0;
    if (ownContext_) {
      context_.run_one();
    } else {
      Block(Clock::time_point::max());
      if (context_.stopped()) return;  // the host stopped its context
    }
  }
}

void MessageLoop::Impl::DoEvents() {
  CheckThread();
  Pump pump(*this);
  // What the kernel holds is pending too, so Asio always runs first. Only as many notices as
  // wait now: a peer that keeps sending must not keep DoEvents from returning. What arrives
  // meanwhile waits for the next pump, which the descriptor of a host's loop announces.
  if (bridge_) bridge_->Clear();
  FlushAll();
  PollIo();
  const bool deep = depth_ >= kMaxNesting;
  NoticeTarget* const own = current_;
  std::size_t count = notices_.Size() + ahead_.Size();
  while (count-- > 0 && (deep ? DeliverDeep(own) : DeliverOne()))
    EndTurn();
}

bool MessageLoop::Impl::WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
                                  NoticeTarget* own) {
  CheckThread();
  Pump pump(*this);
  // So deep, each notice of another connection could start one more wait inside this one:
  // they wait for a shallower pump, and this one serves only what it waits for.
  const bool deep = depth_ >= kMaxNesting;
  if (own == nullptr) own = current_;
  for (;;) {
    if (done()) return true;
    EndTurn();
    if (done()) return true;
    // The deadline also holds while notices keep coming.
    if (Clock::now() >= deadline) return false;
    if (deep ? DeliverDeep(own) : DeliverOne()) continue;
    // With nothing to deliver, run the next ready Asio handler, or block in the kernel until
    // a socket or a posted task has something, or the deadline.
    sinceIo_ = 0;
    if (ownContext_ && !waitHook_) {
      context_.run_one_until(deadline);
    } else {
      Block(deadline);
      if (!ownContext_ && context_.stopped()) return done();  // the host stopped its context
    }
  }
}

void MessageLoop::Impl::OwnedDescriptor::Reset(int descriptor) noexcept {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = descriptor;
}

std::int32_t MessageLoop::Impl::Park(PendingConnection connection) {
  const std::int32_t id = nextRequestId_;
  nextRequestId_ = nextRequestId_ == INT32_MAX ? 1 : nextRequestId_ + 1;
  parked_.emplace_back(id, std::move(connection));
  return id;
}

std::optional<MessageLoop::Impl::PendingConnection> MessageLoop::Impl::Take(
    std::int32_t requestId) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->first == requestId) {
      std::optional<PendingConnection> taken(std::move(it->second));
      parked_.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> MessageLoop::Impl::PeerOf(std::int32_t requestId) const {
  for (const auto& entry : parked_) {
    if (entry.first == requestId) return entry.second.peer;
  }
  return std::nullopt;
}

void MessageLoop::Impl::Drop(std::int32_t requestId) noexcept {
  // Destroying the socket closes the connection that nobody accepted.
  std::erase_if(parked_, [requestId](const auto& entry) { return entry.first == requestId; });
}

void MessageLoop::Impl::Linger(TcpSocket socket, std::unique_ptr<Outgoing> out, bool peerClosed,
                               bool drained) noexcept {
  if (!lingering_) {
    try {
      lingering_ = std::make_unique<LingeringCloses>(*this);
    } catch (...) {
      // Short of memory the connection ends at once; the socket's destructor closes it.
      return;
    }
  }
  lingering_->Add(std::move(socket), std::move(out), peerClosed, drained);
}

std::size_t MessageLoop::Impl::LingeringCount() const noexcept {
  return lingering_ ? lingering_->Count() : 0;
}

char* MessageLoop::Impl::Scratch() {
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratchSize);
  return scratch_.get();
}

std::unique_ptr<MessageLoop::Impl::Outgoing> MessageLoop::Impl::TakeOutgoing() {
  if (spareOutgoing_.empty()) return std::make_unique<Outgoing>();
  std::unique_ptr<Outgoing> spare = std::move(spareOutgoing_.back());
  spareOutgoing_.pop_back();
  return spare;
}

void MessageLoop::Impl::GiveBack(std::unique_ptr<Outgoing> outgoing) noexcept {
  // Small buffers keep their capacity for the next response; a large one is let go, and a
  // body that was handed over goes to the spare buffers.
  outgoing->writing.Clear(kSpareCapacity);
  outgoing->pending.Clear(kSpareCapacity);
  outgoing->written = 0;
  if (spareOutgoing_.size() >= kSpareOutgoing) return;
  spareOutgoing_.push_back(std::move(outgoing));  // reserved: never reallocates
}

// --- MessageLoop ----------------------------------------------------------------------------

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) {}

MessageLoop::MessageLoop(asio::io_context& context) : impl_(std::make_unique<Impl>(context)) {}

MessageLoop::~MessageLoop() = default;

void MessageLoop::Run() {
  impl_->Run();
}

void MessageLoop::Quit() {
  impl_->Quit();
}

void MessageLoop::DoEvents() {
  impl_->DoEvents();
}

bool MessageLoop::WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
  return impl_->WaitUntil(done, deadline);
}

bool MessageLoop::WaitFor(const std::function<bool()>& done, Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  // A huge timeout means "no deadline", not an overflowed one in the past.
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return impl_->WaitUntil(done, deadline);
}

void MessageLoop::Post(std::function<void()> task) {
  impl_->Post(std::move(task));
}

int MessageLoop::Descriptor() {
  return impl_->Descriptor();
}

int MessageLoop::Timeout() {
  return impl_->Timeout();
}

void MessageLoop::SetWaitHook(WaitHook hook) {
  impl_->SetWaitHook(std::move(hook));
}

int MessageLoop::Depth() const noexcept {
  return impl_->Depth();
}

int MessageLoop::DeepestDepth() const noexcept {
  return impl_->DeepestDepth();
}

void MessageLoop::ResetDeepestDepth() noexcept {
  impl_->ResetDeepestDepth();
}

}  // namespace netlace
