// Graceful closes: the last bytes leave, the sending side is shut down, the peer's input is
// thrown away until it closes too, all on the loop and within bounds.
#include "transport/lingering_closes.hpp"

#include <utility>

namespace netlace {

namespace {

bool WouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

}  // namespace

LingeringCloses::LingeringCloses(MessageLoop::Impl& loop) : loop_(loop), timer_(loop.Context()) {}

LingeringCloses::~LingeringCloses() {
  // The loop is going away: no handler runs again, so the waits that closing cancels are
  // destroyed with the io_context and never find their entries gone.
  std::error_code ignored;
  for (Entry& entry : entries_)
    entry.socket.close(ignored);
}

void LingeringCloses::EndAll() noexcept {
  timer_.cancel();
  std::error_code ignored;
  for (Entry& entry : entries_) {
    entry.expired = true;
    entry.socket.cancel(ignored);
  }
}

void LingeringCloses::Add(TcpSocket socket, std::unique_ptr<Outgoing> out, bool peerClosed,
                          bool drained) noexcept {
  Next next = Next::kDone;
  try {
    Entry entry{std::move(socket), std::move(out), MessageLoop::Clock::now() + kLingerTime};
    entry.peerClosed = peerClosed;
    entry.drained = drained;
    // Most closes are over here (the peer had closed already), or need one wait for the
    // peer's end of stream.
    next = Step(entry);
    // What was known of the socket holds only until epoll is asked again, by a write's wait.
    entry.drained = false;
    if (next == Next::kDone || entries_.size() >= kMaxLingering) {
      Close(entry);
      return;
    }
    entries_.push_back(std::move(entry));
  } catch (...) {
    // Short of memory the connection ends at once: the entry's socket closes as it goes.
    return;
  }
  const Entries::iterator at = std::prev(entries_.end());
  try {
    Wait(at, next);
  } catch (...) {
    Close(*at);
    entries_.erase(at);
    return;
  }
  try {
    ArmTimer();
  } catch (...) {
    // Without the timer no deadline holds: every connection ends in its wait's handler.
    for (Entry& entry : entries_) {
      entry.expired = true;
      std::error_code ignored;
      entry.socket.cancel(ignored);
    }
  }
}

LingeringCloses::Next LingeringCloses::Step(Entry& entry) {
  std::error_code error;
  while (entry.out) {
    Outgoing& out = *entry.out;
    if (out.written >= out.writing.Size()) {
      if (out.pending.Empty()) {
        loop_.GiveBack(std::move(entry.out));
        break;
      }
      out.writing.Clear(MessageLoop::Impl::kSpareCapacity);
      out.writing.Swap(out.pending);
      out.written = 0;
    }
    const std::size_t bytes = out.writing.WriteSome(entry.socket, out.written, error);
    if (WouldBlock(error)) return Next::kWritable;
    if (error) return Next::kDone;  // a broken connection: nothing can go out or come in
    out.written += bytes;
  }
  if (!entry.shutDown) {
    entry.shutDown = true;
    // The peer sees the end of the answer as the end of the stream, after every byte before.
    entry.socket.shutdown(asio::socket_base::shutdown_send, error);
    if (error) return Next::kDone;
  }
  if (entry.peerClosed) return Next::kDone;
  if (entry.drained) return Next::kReadable;
  char* scratch = loop_.Scratch();  // made by the socket's first read
  for (;;) {
    const std::size_t bytes =
        entry.socket.read_some(asio::buffer(scratch, MessageLoop::Impl::kScratchSize), error);
    entry.discarded += bytes;
    if (WouldBlock(error)) return Next::kReadable;
    // The end of the stream, or a broken connection; or a peer that keeps sending, whose
    // close will not come soon.
    if (error || entry.discarded >= kDiscardLimit) return Next::kDone;
  }
}

void LingeringCloses::Wait(Entries::iterator at, Next next) {
  auto handler = [this, at](const std::error_code& error) { OnReady(at, error); };
  if (next == Next::kWritable) {
    at->socket.async_wait(asio::socket_base::wait_write, std::move(handler));
  } else {
    // Step() has just read the socket empty.
    at->socket.WaitReadable(loop_.Reactor(), true, nullptr, std::move(handler));
  }
}

void LingeringCloses::OnReady(Entries::iterator at, const std::error_code& error) noexcept {
  try {
    if (!error && !at->expired) {
      const Next next = Step(*at);
      if (next != Next::kDone) {
        Wait(at, next);
        return;
      }
    }
  } catch (...) {
    // Short of memory: the connection ends now.
  }
  Close(*at);
  entries_.erase(at);
}

void LingeringCloses::Close(Entry& entry) noexcept {
  std::error_code ignored;
  // Input that came since the last read makes this close a reset; only a peer that keeps
  // sending past the bounds, or one still sending when the time is up, gets one.
  entry.socket.close(ignored);
  if (entry.out) loop_.GiveBack(std::move(entry.out));
}

void LingeringCloses::ArmTimer() {
  if (timerArmed_) return;
  // The entries wait in the order of their deadlines; those at the front whose time is up
  // already are on their way out.
  for (const Entry& entry : entries_) {
    if (entry.expired) continue;
    timerArmed_ = true;
    timer_.expires_at(entry.deadline);
    timer_.async_wait([this](const std::error_code& error) { OnTimer(error); });
    return;
  }
}

void LingeringCloses::OnTimer(const std::error_code& error) {
  timerArmed_ = false;
  if (error) return;
  const MessageLoop::Clock::time_point now = MessageLoop::Clock::now();
  for (Entry& entry : entries_) {
    if (entry.expired) continue;
    if (entry.deadline > now) break;
    // Every entry in the list has a wait in hand: cancelling it ends the connection in the
    // wait's handler, which is the only place that forgets an entry.
    entry.expired = true;
    std::error_code ignored;
    entry.socket.cancel(ignored);
  }
  ArmTimer();
}

}  // namespace netlace
