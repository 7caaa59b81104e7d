// The server's time limits: the once-a-second sweep over the table, and which limit a
// connection has passed.
#include "transport/connection_timeouts.hpp"

#include <algorithm>
#include <utility>

namespace netlace {

ConnectionTimeouts::ConnectionTimeouts(MessageLoop& loop, ConnectionTable& table, Owner& owner)
    : loop_(loop), table_(table), owner_(owner), timer_(loop.impl().Context()) {}

ConnectionTimeouts::~ConnectionTimeouts() = default;

void ConnectionTimeouts::HeadLimit(std::uint32_t seconds) {
  head_ = seconds;
  Arm();
}

void ConnectionTimeouts::BodyLimit(std::uint32_t seconds) {
  body_ = seconds;
  Arm();
}

void ConnectionTimeouts::IdleLimit(std::uint32_t seconds) {
  idle_ = seconds;
  Arm();
}

void ConnectionTimeouts::Started(ConnectionRecord& entry) {
  entry.InputTick = now_;
  entry.HeadTick = now_;
  entry.OutputTick = now_;
  entry.BusyTick = now_;
  // The first request's head counts from the connection's start, as a silent connection
  // does: the bytes that then come do not move it.
  entry.HeadNoted = true;
  entry.AnswerLeft = false;
  Arm();
}

ConnectionTimeouts::Lapse ConnectionTimeouts::Check(ConnectionRecord& entry,
                                                    std::uint32_t now) const noexcept {
  // The limit of S seconds has passed once more than S sweeps lie between: the first of
  // them may have come right after the move it counts from.
  auto over = [now](std::uint32_t since, std::uint32_t limit) {
    return limit > 0 && now - since > limit;
  };
  // A body in pieces under way: bytes that wait to leave wait for the peer to take them
  // (a peer that stops reading is let go); none, for the host's next piece.
  if (entry.Pieces.active && entry.Unsent > 0) {
    return over(std::max(entry.OutputTick, entry.BusyTick), idle_) ? Lapse::kStalled : Lapse::kNone;
  }
  // The connection waits for the host, not for its peer: a request to answer, an answer
  // within its wait, a parse under way or owed, a close or a drop under way.
  if (entry.ParseDepth > 0 || entry.AwaitingAnswer || entry.CompletionOwed > 0 ||
      !entry.PendingInput.empty() || entry.PeerEnded || entry.Failed ||
      (entry.Unsent > 0 && !entry.SendLagging)) {
    entry.BusyTick = now;
    return Lapse::kNone;
  }
  const std::uint32_t busy = entry.BusyTick;
  // An answer's wait has passed without it leaving, and nothing has left since.
  if (entry.Unsent > 0) {
    return over(std::max(entry.OutputTick, busy), idle_) ? Lapse::kStalled : Lapse::kNone;
  }
  switch (entry.State) {
    case ReceiveState::Unset:
    case ReceiveState::Idle:
      if (entry.LineBuffer.empty()) {
        // Between requests; blank lines there do not count as a start.
        if (entry.AnswerLeft) {
          return over(std::max(entry.OutputTick, busy), idle_) ? Lapse::kIdle : Lapse::kNone;
        }
        return over(std::max(entry.HeadTick, busy), head_) ? Lapse::kSilent : Lapse::kNone;
      }
      [[fallthrough]];  // half a request line
    case ReceiveState::Header: {
      // Bytes of the request that came before the last answer left count from its leaving.
      const std::uint32_t start = entry.HeadNoted ? entry.HeadTick : entry.OutputTick;
      return over(std::max(start, busy), head_) ? Lapse::kHead : Lapse::kNone;
    }
    case ReceiveState::Body:
    case ReceiveState::Chunk:
    case ReceiveState::ChunkData:
    case ReceiveState::Footer:
      // Any byte is progress; so is the interim answer that the peer waits for before it
      // sends its body.
      return over(std::max({entry.InputTick, entry.OutputTick, busy}), body_) ? Lapse::kBody
                                                                              : Lapse::kNone;
  }
  return Lapse::kNone;
}

std::string ConnectionTimeouts::Describe(Lapse lapse) const {
  auto seconds = [](std::uint32_t limit) {
    return std::to_string(limit) + (limit == 1 ? " second" : " seconds");
  };
  switch (lapse) {
    case Lapse::kSilent:
      return "The peer sent no request within " + seconds(head_) +
             " of connecting; the connection is closed";
    case Lapse::kHead:
      return "The peer did not complete its request head within " + seconds(head_) +
             "; answered 408 and closed";
    case Lapse::kBody:
      return "The peer sent nothing of its request body for " + seconds(body_) +
             "; answered 408 and closed";
    case Lapse::kIdle:
      return "The peer began no new request within " + seconds(idle_) +
             " of its last answer; the connection is closed";
    case Lapse::kStalled:
      return "The peer took nothing of its answer for " + seconds(idle_) +
             "; the connection is closed";
    case Lapse::kNone:
      break;
  }
  return std::string();
}

void ConnectionTimeouts::Arm() {
  if (armed_ || (head_ == 0 && body_ == 0 && idle_ == 0)) return;
  armed_ = true;
  timer_.expires_after(kSweepPeriod);
  timer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const std::error_code& error) {
    if (alive.expired() || error) return;
    OnTimer();
  });
}

void ConnectionTimeouts::OnTimer() {
  // This runs inside Asio: the sweep, which ends connections and so raises events, runs as
  // a notice of its own. Held up behind the host's work, it counts no time meanwhile.
  loop_.Post([this, alive = std::weak_ptr<char>(alive_)] {
    if (!alive.expired()) SweepNow();
  });
}

void ConnectionTimeouts::SweepNow() {
  armed_ = false;
  ++now_;
  bool open = false;
  const bool collect = !ending_;
  for (int n = 1; n <= table_.UpperBound(); ++n) {
    ConnectionRecord& entry = table_[n];
    if (entry.ConnectionId != n) continue;
    open = true;
    if (Check(entry, now_) != Lapse::kNone && collect) {
      due_.push_back({static_cast<std::int16_t>(n), entry.Serial});
    }
  }
  // With no server connection the loop is left alone; the next connection arms it again.
  if (open) Arm();
  if (collect && !due_.empty()) {
    ending_ = true;
    EndDue();
  }
}

void ConnectionTimeouts::EndDue() {
  // The host's handlers run for each one and may throw: what is left is still ended, by a
  // task posted before the exception goes on.
  struct Rest {
    ConnectionTimeouts& self;
    bool posted = false;
    ~Rest() {
      if (posted) return;
      if (self.nextDue_ >= self.due_.size()) {
        self.due_.clear();
        self.nextDue_ = 0;
        self.ending_ = false;
        return;
      }
      try {
        self.loop_.Post([&s = self, alive = std::weak_ptr<char>(self.alive_)] {
          if (!alive.expired()) s.EndDue();
        });
      } catch (...) {
        // Short of memory: the next sweep finds the rest again.
        self.due_.clear();
        self.nextDue_ = 0;
        self.ending_ = false;
      }
    }
  } rest{*this};
  for (std::size_t ended = 0; nextDue_ < due_.size() && ended < kLapsesPerTurn; ++ended) {
    const Due due = due_[nextDue_++];
    if (!table_.Contains(due.nCID)) continue;
    ConnectionRecord& entry = table_[due.nCID];
    if (entry.ConnectionId != due.nCID || entry.Serial != due.serial) continue;
    // What the host did for earlier ones may have moved this one on.
    const Lapse lapse = Check(entry, now_);
    if (lapse == Lapse::kNone) continue;
    owner_.Lapsed(due.nCID, lapse, Describe(lapse));
  }
}

}  // namespace netlace
