// Internal header: the server's time limits on its peers, kept by a once-a-second sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/connection_table.hpp"
#include "netlace/message_loop.hpp"
#include "transport/message_loop_impl.hpp"

namespace netlace {

/// Keeps the server's time limits: a request head must be complete within HeadLimit of its
/// first byte (of the connection's start, for its first request), a body must not stay
/// without a byte for BodyLimit, and a connection that waits for its peer to take an answer
/// or to begin its next request may do so for IdleLimit. Nothing is done per request for
/// it: the listener notes in the record when bytes arrived and when an answer left (a store
/// of a counter each), and once a second a sweep over the table finds the connections whose
/// limit has passed and hands them to the owner. The time is counted in sweeps, so a limit
/// of S seconds ends a connection between S and S + 1 seconds after its peer's last move,
/// and a loop held up by its host does not count against the peers.
///
/// Only what the peer holds up counts: while the host has a request to answer, an answer
/// is on its way within its wait, or a parse of the connection runs, no limit runs, and it
/// starts afresh once the connection waits for its peer again.
class ConnectionTimeouts {
 public:
  /// Why a connection is let go.
  enum class Lapse : std::uint8_t {
    kNone,
    kSilent,   ///< no request began within HeadLimit of the connection's start
    kHead,     ///< a request head was not complete within HeadLimit
    kBody,     ///< a request body had no byte for BodyLimit
    kIdle,     ///< no next request began within IdleLimit of the last answer
    kStalled,  ///< the peer took nothing of its answer for IdleLimit
  };

  /// Receives the connections whose limit has passed, one at a time; it may pump the loop.
  class Owner {
   public:
    virtual ~Owner() = default;
    /// Ends server connection nCID for lapse; description says why, for an Error event.
    virtual void Lapsed(std::int16_t nCID, Lapse lapse, const std::string& description) = 0;
  };

  /// The defaults, close to nginx's (client_header_timeout, client_body_timeout,
  /// keepalive_timeout), in seconds.
  static constexpr std::uint32_t kDefaultHeadLimit = 60;
  static constexpr std::uint32_t kDefaultBodyLimit = 60;
  static constexpr std::uint32_t kDefaultIdleLimit = 75;
  /// How often the sweep runs while server connections are open.
  static constexpr std::chrono::milliseconds kSweepPeriod{1000};
  /// The most connections one turn of the loop ends; the rest are ended by the next turns,
  /// so that other connections' work is served between them.
  static constexpr std::size_t kLapsesPerTurn = 64;

  ConnectionTimeouts(MessageLoop& loop, ConnectionTable& table, Owner& owner);
  ~ConnectionTimeouts();
  ConnectionTimeouts(const ConnectionTimeouts&) = delete;
  ConnectionTimeouts& operator=(const ConnectionTimeouts&) = delete;

  /// The limits in seconds; 0 switches a limit off.
  std::uint32_t HeadLimit() const noexcept { return head_; }
  std::uint32_t BodyLimit() const noexcept { return body_; }
  std::uint32_t IdleLimit() const noexcept { return idle_; }
  void HeadLimit(std::uint32_t seconds);
  void BodyLimit(std::uint32_t seconds);
  void IdleLimit(std::uint32_t seconds);

  /// A server connection begins in entry: its clock starts now, and the sweep runs.
  void Started(ConnectionRecord& entry);
  /// Bytes of entry's peer arrived.
  void Arrived(ConnectionRecord& entry) const noexcept {
    entry.InputTick = now_;
    if (!entry.HeadNoted) {
      entry.HeadNoted = true;
      entry.HeadTick = now_;
    }
  }
  /// Some of what entry's socket was given has left; complete when nothing is left.
  void Sent(ConnectionRecord& entry, bool complete) const noexcept {
    entry.OutputTick = now_;
    if (complete) {
      entry.AnswerLeft = true;
      entry.HeadNoted = false;
    }
  }

  /// What the limits say of server connection entry at sweep now: kNone, or why it is to be
  /// let go. A connection that waits for the host has its clock moved to now.
  Lapse Check(ConnectionRecord& entry, std::uint32_t now) const noexcept;
  /// The text of the Error event for lapse.
  std::string Describe(Lapse lapse) const;

  /// The sweeps counted so far: the clock of the records.
  std::uint32_t Now() const noexcept { return now_; }
  /// Runs one sweep now, as the timer would (for tests).
  void SweepNow();

 private:
  struct Due {
    std::int16_t nCID;
    std::uint32_t serial;
  };

  void Arm();
  void OnTimer();
  // Ends up to kLapsesPerTurn of the connections found due, and posts the rest.
  void EndDue();

  MessageLoop& loop_;
  ConnectionTable& table_;
  Owner& owner_;
  MessageLoop::Impl::Timer timer_;
  std::uint32_t head_ = kDefaultHeadLimit;
  std::uint32_t body_ = kDefaultBodyLimit;
  std::uint32_t idle_ = kDefaultIdleLimit;
  std::uint32_t now_ = 0;
  bool armed_ = false;
  bool ending_ = false;   // an EndDue() runs or is posted
  std::vector<Due> due_;  // found by the last sweep and not ended yet
  std::size_t nextDue_ = 0;
  // Timer handlers and posted tasks hold a weak reference: one that runs after this object
  // is gone does nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace netlace
