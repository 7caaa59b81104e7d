// Public header: the host's message loop, which delivers every socket notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "netlace/export.hpp"

namespace asio {
class io_context;
}

namespace netlace {

/// The host's message loop: one per thread. Sockets queue their notices here and the loop
/// delivers them one at a time, outside the network layer's own handlers, so a handler may
/// pump the loop again (the component's waits nest by design). What sockets were handed goes
/// out between notices; what they receive is taken whenever the queue runs empty, and at least
/// every 16 notices, so no socket starves. While nothing is to be done the loop blocks in the
/// kernel: an idle loop uses no CPU, but for one wake-up a second while a server holds
/// connections (the sweep of their time limits).
///
/// Exceptions: a notice handler or posted task may throw. The loop catches the exception where
/// it delivered the notice, so that no wait that happened to deliver it is torn apart, and
/// rethrows it from the outermost pump: the Run(), DoEvents() or WaitUntil() that was called
/// outside every notice handler (Depth() 0), right after the notice that threw. A pump called
/// inside a notice handler keeps the exception pending and goes on waiting. When several
/// handlers throw before the outermost pump regains control, the first exception is kept.
/// The loop stays usable afterwards.
///
/// Nesting is bounded: a wait that runs inside kMaxNesting notice handlers or more delivers
/// only the notices of the socket it waits for (the socket whose notice handler called it)
/// and those that end a send's wait; every other notice, posted tasks included, waits in
/// order for a shallower pump. So no peer can make waits nest without end, whatever the
/// host's handlers wait for; a host's own wait that deep may run to its deadline.
///
/// Every socket of a loop must be destroyed before the loop. A closed connection may linger
/// on the loop for up to two seconds while its last bytes leave and the peer closes its side;
/// destroying the loop closes every one that is left.
///
/// The host's own loop: a loop need not be Run(). A host that runs a poll loop of its own
/// (GLib's, a game's, a plain poll()) polls Descriptor() for reading, blocking for at most
/// Timeout() milliseconds, and calls DoEvents() when it is readable or the time is up; with
/// SetWaitHook() it keeps its own sources running inside the loop's waits too (the GLib
/// adapter, netlace/glib_source.hpp, does both for a GMainContext). A host that runs an
/// asio::io_context makes the loop on that context instead. docs/host-loops.md says what runs
/// inside a wait in each case.
class NETLACE_API MessageLoop {
 public:
  /// The clock of every deadline: monotonic, so a change of the wall clock moves no wait.
  using Clock = std::chrono::steady_clock;
  /// The nesting of notice handlers (Depth()) from which a wait delivers only its own
  /// socket's notices and those that end a send's wait. A level costs about 2 KiB of stack
  /// in an optimised build, so the deepest nesting stays within some 32 KiB.
  static constexpr int kMaxNesting = 16;

  /// Runs one iteration of the host's own loop inside a wait of this loop (see SetWaitHook):
  /// it polls the host's sources and Descriptor() together, for at most Timeout()
  /// milliseconds, and dispatches what is ready. deadline is the wait's own.
  using WaitHook = std::function<void(Clock::time_point deadline)>;

  /// Makes a loop for the calling thread, on an io_context of its own.
  MessageLoop();
  /// Makes a loop for the calling thread on the host's io_context (standalone Asio, the same
  /// version that Netlace was built with), which the host runs on this thread alone: the
  /// loop's notices are delivered by handlers that it posts there, and its waits run the
  /// context, so the host's own handlers go on inside them. The context must outlive the
  /// loop; an exception of a notice handler leaves the context's run() as Asio's do.
  explicit MessageLoop(asio::io_context& context);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  /// Delivers notices and runs posted tasks, blocking in between, until Quit() is called.
  void Run();
  /// Makes the outermost Run() return once the notice in hand has been handled (Run() calls
  /// nested in it return as well); a Quit() outside Run() makes the next Run() return at once.
  void Quit();
  /// Delivers every notice that is pending now and returns without blocking; notices that
  /// come in meanwhile wait for the next pump, so a busy peer cannot hold DoEvents() up.
  /// This is also the call of a host's own loop when Descriptor() is readable.
  void DoEvents();
  /// Delivers notices as they come until done() holds or the deadline passes, blocking in
  /// between; returns done(). The condition is tested before and after every notice, so a
  /// wait ends as soon as its own condition holds; the deadline holds while notices flow.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline);
  /// WaitUntil with a deadline that far from now.
  bool WaitFor(const std::function<bool()>& done, Clock::duration timeout);
  /// Queues a task of the host's to run on the loop's thread; may be called from any thread
  /// (a thread that waits for signals, say), though not from inside a signal handler. The
  /// task runs as a notice, and wakes a loop that blocks. From another thread, the loop is
  /// not touched once the task is queued: the task may end the loop's Run() and its thread
  /// destroy the loop while Post() returns.
  void Post(std::function<void()> task);

  /// A descriptor that is readable whenever the loop has work: a socket is ready, a timer is
  /// due, a task was posted (from any thread), or notices wait. For a host that runs its own
  /// poll loop: it polls the descriptor for reading and calls DoEvents() when it is readable.
  /// Made on the first call (an epoll set of the loop's own) and the same from then on; the
  /// host only polls it, never reads or closes it. Raises AutomationError 30020 when the
  /// system refuses the descriptors it needs.
  int Descriptor();
  /// How long the host's loop may block on Descriptor() before it calls DoEvents(), in
  /// milliseconds: 0 when work is ready now, -1 when the descriptor will tell. Inside a wait
  /// that runs the wait hook, at most the time to that wait's deadline. Called right before
  /// the host blocks, as it first finishes the turn: bytes handed to sockets are written and
  /// the network layer takes in what the kernel holds (which runs none of the host's code).
  int Timeout();
  /// Makes every wait of the loop (WaitUntil, WaitFor, and with them Connect, Disconnect,
  /// SendResponse and SendMessage) call hook whenever it would block, so that the host's own
  /// timers, idle handlers and descriptors are served while it waits; the wait then delivers
  /// what came and tests its condition again. An empty hook makes the waits block inside the
  /// loop again, serving only the loop's own work.
  void SetWaitHook(WaitHook hook);

  /// How many notice handlers are running inside one another right now (0 outside them).
  int Depth() const noexcept;
  /// The deepest nesting of notice handlers seen since creation or the last reset.
  int DeepestDepth() const noexcept;
  /// Starts a new measurement of DeepestDepth().
  void ResetDeepestDepth() noexcept;

  class Impl;
  /// The loop's internals, for the component's own socket layer.
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netlace
