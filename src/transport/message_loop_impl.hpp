// Internal header: the inside of a MessageLoop, which the socket layer uses directly.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netlace/message_loop.hpp"
#include "transport/notice.hpp"
#include "transport/notice_queue.hpp"
#include "transport/send_pieces.hpp"
#include "transport/tcp_socket.hpp"

namespace netlace {

class LingeringCloses;
class PollBridge;
class TlsContext;

/// Owns the io_context that every socket of the loop runs on, the queue of notices waiting for
/// delivery, the sockets whose bytes leave at the end of the turn, the connections accepted by
/// a listener that no socket has taken yet, the connections that their sockets have closed
/// and that are still on their way out, and the nesting counters. Asio's handlers only
/// queue notices; the pumps (Run, DoEvents, WaitUntil) deliver them outside every Asio
/// handler, so a notice handler may pump the loop again.
///
/// Each pass of a pump first ends the turn: every socket that was handed bytes writes them.
/// Asio itself is asked for news (an epoll_wait each time) only when there is a reason: the
/// queue is empty, a write waits for the kernel to take the rest (a sender's wait must see its
/// own progress first), or kNoticesPerPoll notices have been delivered since Asio last ran, so
/// that notices which keep coming cannot starve the sockets.
///
/// Driven by the host's loop (a Descriptor() was asked for, or the io_context is the host's),
/// the loop has no pump of its own running while the host's loop waits. Work that arrives
/// then is announced: on the descriptor's eventfd (PollBridge), or as a dispatch posted to
/// the host's context; and when the outermost pump returns with work left, it announces that.
class MessageLoop::Impl {
 public:
  /// The socket types of the loop. They name the io_context's own executor rather than the
  /// type-erased default, which makes every socket and every pending operation smaller.
  using Executor = asio::io_context::executor_type;
  using TcpSocket = netlace::TcpSocket;
  using TcpAcceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;
  using TcpResolver = asio::ip::basic_resolver<asio::ip::tcp, Executor>;
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                           asio::wait_traits<std::chrono::steady_clock>, Executor>;

  /// A descriptor that closes with its holder.
  class OwnedDescriptor {
   public:
    explicit OwnedDescriptor(int descriptor = -1) noexcept : descriptor_(descriptor) {}
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.Release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
      if (this != &other) Reset(other.Release());
      return *this;
    }
    ~OwnedDescriptor() { Reset(-1); }
    int Get() const noexcept { return descriptor_; }
    int Release() noexcept { return std::exchange(descriptor_, -1); }

   private:
    void Reset(int descriptor) noexcept;
    int descriptor_;
  };

  /// A connection accepted by a listener and waiting for Accept(requestId). The descriptor
  /// joins the epoll set only when a socket takes it, so that the socket's first wait needs
  /// no re-registration, and a connection that nobody takes costs no epoll call.
  struct PendingConnection {
    OwnedDescriptor socket;
    asio::ip::tcp::endpoint peer;
    std::uint16_t localPort = 0;
    std::shared_ptr<const TlsContext> tls;  // a TLS listener's settings, for the session
  };

  /// The bytes of one socket on their way out. Two lists, because what SendData() is given
  /// while a write waits for the kernel leaves with the next write, not within this one.
  struct Outgoing {
    SendPieces writing;       // of the write under way
    SendPieces pending;       // given to SendData() since; leaves with the next write
    std::size_t written = 0;  // how much of writing has left
  };

  /// The bytes one read may take from the kernel; shared by every socket of the loop so that
  /// an idle socket holds no receive buffer of its own.
  static constexpr std::size_t kScratchSize = 64 * 1024;
  /// The spare Outgoing buffers kept for the next senders, and the largest string kept.
  static constexpr std::size_t kSpareOutgoing = 4;
  static constexpr std::size_t kSpareCapacity = 16 * 1024;
  /// The spare received texts kept, and the largest one kept: a full read-ahead grown by
  /// reads of every size (the read-ahead limit is 64 KiB).
  static constexpr std::size_t kSpareTexts = 8;
  static constexpr std::size_t kSpareTextCapacity = 128 * 1024;
  /// What a string holds without storage of its own (libstdc++ and libc++ hold at least 15).
  static constexpr std::size_t kInlineText = 15;
  /// The most notices that a pump delivers without letting Asio run.
  static constexpr int kNoticesPerPoll = 16;

  /// A loop on an io_context of its own.
  Impl();
  /// A loop on the host's io_context, which the host runs on the loop's thread.
  explicit Impl(asio::io_context& hostContext);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// The io_context of every socket on this loop.
  asio::io_context& Context() noexcept { return context_; }
  /// The context's reactor, for TcpSocket::WaitReadable(); looked up on first use, by the
  /// first socket that waits.
  TcpSocket::Reactor& Reactor() {
    if (reactor_ == nullptr) reactor_ = &TcpSocket::ReactorOf(context_);
    return *reactor_;
  }

  /// Queues a notice for delivery; loop thread only (called from Asio handlers). SendProgress
  /// notices, and others that the caller says end a sender's wait (ahead), are delivered
  /// before the rest.
  void Queue(Notice notice, bool ahead = false);
  /// Announces work that came while no pump runs (see the class comment).
  void WorkArrived() noexcept {
    if (external_ && pumps_ == 0) Announce();
  }
  /// Queues a task as a notice; safe from any thread.
  void Post(std::function<void()> task);
  /// Has target's Flush() called by the next pass of a pump; loop thread only. The target
  /// asks once per turn and must CancelFlush() before it is destroyed.
  void FlushSoon(NoticeTarget* target) {
    flushes_.push_back(target);
    WorkArrived();
  }
  /// Forgets a FlushSoon() of target that no pump has served yet.
  void CancelFlush(NoticeTarget* target) noexcept;
  /// Counts the writes that wait in Asio for the kernel to take the rest of their bytes.
  void AsyncWriteStarted() noexcept { ++asyncWrites_; }
  void AsyncWriteEnded() noexcept { --asyncWrites_; }

  /// See MessageLoop::Run.
  void Run();
  /// See MessageLoop::Quit.
  void Quit() noexcept { quit_ = true; }
  /// See MessageLoop::DoEvents.
  void DoEvents();
  /// See MessageLoop::WaitUntil. own is the target that the wait is for, whose notices a
  /// wait nested kMaxNesting deep or more still delivers; nullptr takes the target of the
  /// notice whose handler runs the wait.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
                 NoticeTarget* own = nullptr);
  /// See MessageLoop::Descriptor.
  int Descriptor();
  /// See MessageLoop::Timeout.
  int Timeout();
  /// See MessageLoop::SetWaitHook.
  void SetWaitHook(WaitHook hook);
  /// Counts the name resolutions in progress on Asio's own thread. Their results reach the
  /// loop without waking a host that polls the descriptor, so meanwhile Timeout() is short.
  void ResolveStarted() noexcept { ++resolving_; }
  void ResolveEnded() noexcept { --resolving_; }
  /// How long Timeout() lets a host block while a name is being resolved.
  static constexpr std::chrono::milliseconds kResolvePoll{1};

  /// How many notice handlers run inside one another now.
  int Depth() const noexcept { return depth_; }
  /// The deepest nesting since creation or the last reset.
  int DeepestDepth() const noexcept { return deepest_; }
  /// Starts a new measurement of DeepestDepth.
  void ResetDeepestDepth() noexcept { deepest_ = depth_; }

  /// Keeps an accepted connection until a socket takes it; returns its request id (1 or more).
  std::int32_t Park(PendingConnection connection);
  /// Takes the connection of requestId, if it still waits.
  std::optional<PendingConnection> Take(std::int32_t requestId);
  /// The peer of the connection of requestId, if it still waits.
  std::optional<asio::ip::tcp::endpoint> PeerOf(std::int32_t requestId) const;
  /// Closes the connection of requestId if no socket took it.
  void Drop(std::int32_t requestId) noexcept;

  /// Ends a connection that its socket has closed, gracefully and without the socket: out
  /// (may be nullptr) still leaves, then the connection lingers until the peer closes too
  /// (see LingeringCloses). socket is connected, non-blocking and has no operation pending;
  /// peerClosed when the peer's end of stream has been read already; drained as for
  /// LingeringCloses::Add.
  void Linger(TcpSocket socket, std::unique_ptr<Outgoing> out, bool peerClosed,
              bool drained) noexcept;
  /// How many connections linger now.
  std::size_t LingeringCount() const noexcept;

  /// The loop-wide read buffer (kScratchSize bytes), made on first use.
  char* Scratch();
  /// An empty Outgoing: a spare one when there is one, so that a response costs no heap.
  std::unique_ptr<Outgoing> TakeOutgoing();
  /// Keeps an Outgoing that a socket is done with as a spare (a few, none of them large); a
  /// connection that sends nothing holds no send buffer.
  void GiveBack(std::unique_ptr<Outgoing> outgoing) noexcept;
  /// Gives text, when it has no storage of its own, the storage of a spare received text,
  /// so that the bytes of a request on their way to the parser cost no heap.
  void TakeText(std::string& text) noexcept {
    if (text.capacity() > kInlineText || spareTexts_.empty()) return;
    // Moves, not swaps: a string moved from holds no storage in the standard libraries
    // this builds with (libstdc++, libc++), and a move costs less than a swap.
    text = std::move(spareTexts_.back());
    spareTexts_.pop_back();
  }
  /// Empties text and keeps its storage as a spare (a few, none of them large).
  void GiveBackText(std::string& text) noexcept {
    text.clear();
    if (text.capacity() <= kInlineText) return;
    if (text.capacity() > kSpareTextCapacity || spareTexts_.size() >= kSpareTexts) {
      std::string().swap(text);
      return;
    }
    spareTexts_.push_back(std::move(text));  // reserved: never reallocates
    text.clear();
    assert(text.capacity() <= kInlineText && "a string moved from keeps no storage");
  }

  /// Counts the sockets made on this loop, which must all be gone before the loop is.
  void SocketMade() noexcept { ++sockets_; }
  void SocketGone() noexcept { --sockets_; }
  /// Up to this many sockets a socket whose read found bytes may read again soon, without a
  /// readiness wait (SocketControl's ReadSoon); beyond it every read waits for readiness.
  static constexpr int kReadSoonSockets = 512;
  /// Whether the loop has more sockets than kReadSoonSockets. Asio's reactor reports at most
  /// 128 ready sockets a pass, and a read posted to Asio runs ahead of the ready sockets
  /// that the pass did not report: with a thousand busy connections, the ones read that way
  /// were served pass after pass while others waited many passes. Readiness alone serves
  /// them in the order they became ready; up to 512 sockets a ready one waits at most four
  /// passes, and the read that skips the wait is worth a tenth of the requests a second.
  bool Crowded() const noexcept { return sockets_ > kReadSoonSockets; }
  /// The number of notices that wait for delivery.
  std::size_t NoticesWaiting() const noexcept { return notices_.Size() + ahead_.Size(); }

 private:
  /// Delivers the oldest SendProgress notice, or else the oldest notice; false when none
  /// waits. Rethrows a handler's exception when the pump that delivered it was called
  /// outside every notice handler.
  bool DeliverOne();
  /// What a wait nested kMaxNesting deep delivers: the oldest notice that ends a sender's
  /// wait, or else the oldest notice of own (may be nullptr); false when neither waits.
  bool DeliverDeep(NoticeTarget* own);
  /// Delivers notice, which has left its queue.
  void Deliver(Notice notice);
  /// Runs every Asio handler that is ready, without blocking; they may queue notices.
  /// Returns how many ran: a handler may also end a wait without a notice (the client's
  /// socket takes its answer in without one).
  std::size_t PollIo();
  /// Calls Flush() of every target that asked for it.
  void FlushAll();
  /// Ends the turn of the notice before: flushes the sockets that were handed bytes, and
  /// lets Asio run when one of the reasons in the class comment holds (an empty queue is left
  /// to the caller, which then blocks in Asio).
  void EndTurn();
  void CheckThread() const noexcept;
  /// Counts a pump (Run, DoEvents, WaitUntil, Timeout) for as long as it runs; the outermost
  /// one announces the work that it leaves, unless it says otherwise.
  /// On a host's context it also counts as work, so that a pump's poll() or run_one() never
  /// finds the context out of work, which would stop it for the host too.
  struct Pump {
    explicit Pump(Impl& loop, bool announce = true) noexcept : loop(loop), announce(announce) {
      ++loop.pumps_;
      if (!loop.ownContext_) hold.emplace(loop.context_.get_executor());
    }
    ~Pump() {
      if (--loop.pumps_ == 0 && loop.external_ && announce && loop.ReadyNow()) loop.Announce();
    }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;
    Impl& loop;
    bool announce;
    std::optional<asio::executor_work_guard<Executor>> hold;
  };
  /// Whether notices or writes wait for a pump.
  bool ReadyNow() const noexcept {
    return !notices_.Empty() || !ahead_.Empty() || !flushes_.empty();
  }
  /// Tells the host's loop that work is ready: signals the descriptor, posts a dispatch.
  void Announce() noexcept;
  /// The dispatch posted to a host's context: delivers the notices pending now.
  void DispatchPosted();
  /// One pass of a wait that would block: the hook, or Asio until the deadline.
  void Block(Clock::time_point deadline);

  // The io_context comes first so that it is destroyed last: queued notices and parked
  // connections hold sockets that must be closed while it still exists.
  std::unique_ptr<asio::io_context> ownContext_;  // none on a host's context
  asio::io_context& context_;
  TcpSocket::Reactor* reactor_ = nullptr;                    // see Reactor()
  std::optional<asio::executor_work_guard<Executor>> work_;  // keeps an own context running
  NoticeQueue notices_;
  NoticeQueue ahead_;                   // notices that end a sender's wait, delivered first
  std::vector<NoticeTarget*> flushes_;  // sockets with bytes to write at the end of the turn
  std::vector<std::pair<std::int32_t, PendingConnection>> parked_;
  std::unique_ptr<LingeringCloses> lingering_;  // made with the first graceful close
  std::int32_t nextRequestId_ = 1;
  std::unique_ptr<char[]> scratch_;
  std::vector<std::unique_ptr<Outgoing>> spareOutgoing_;
  std::vector<std::string> spareTexts_;
  std::exception_ptr exception_;     // a handler's exception waiting for the outermost pump
  NoticeTarget* current_ = nullptr;  // the target whose notice is being delivered innermost
  std::thread::id thread_;
  int depth_ = 0;
  int deepest_ = 0;
  int runDepth_ = 0;
  int sockets_ = 0;
  int asyncWrites_ = 0;  // writes in flight in Asio
  int sinceIo_ = 0;      // notices delivered since Asio last ran
  bool quit_ = false;

  // Driven by the host's loop.
  std::shared_ptr<PollBridge> bridge_;  // made by Descriptor()
  // The same, for Post() on other threads, which keeps it while the loop may go meanwhile.
  std::atomic<std::shared_ptr<PollBridge>> threadBridge_;
  std::shared_ptr<WaitHook> waitHook_;                         // shared: a hook may replace itself
  Clock::time_point hookDeadline_ = Clock::time_point::max();  // of the innermost hooked wait
  std::shared_ptr<char> alive_;  // on a host's context: gone with the loop, for dispatches
  int pumps_ = 0;                // pumps running now
  int resolving_ = 0;            // see ResolveStarted
  bool external_ = false;        // work that comes outside a pump is announced
  bool dispatchPosted_ = false;  // a DispatchPosted() waits in the host's context
};

}  // namespace netlace
