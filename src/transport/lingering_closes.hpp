// Internal header: the connections that their sockets have closed, on their way out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <system_error>

#include "transport/message_loop_impl.hpp"

namespace netlace {

/// Ends the connections that their SocketControl has closed, gracefully and without it: what
/// the socket was given still leaves, then the sending side is shut down, and what the peer
/// still sends is read and thrown away until it closes its side too; only then is the
/// descriptor closed. Closing at once with unread input would make the kernel answer with a
/// reset, and a reset can destroy at the peer the answer that was just sent to it (requests
/// pipelined behind a "Connection: close", the rest of a malformed request).
///
/// Everything is bounded: a connection lingers kLingerTime at most and throws away at most
/// kDiscardLimit bytes, and at most kMaxLingering connections linger at once (a close beyond
/// that is immediate). Nothing is reported to anybody. A lingering connection costs a
/// readiness wait and its share of one timer; destroying this object closes every one.
class LingeringCloses {
 public:
  using TcpSocket = MessageLoop::Impl::TcpSocket;
  using Outgoing = MessageLoop::Impl::Outgoing;

  /// How long a connection may linger in all, from its close.
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  /// The most received bytes that a lingering connection throws away.
  static constexpr std::size_t kDiscardLimit = 1024 * 1024;
  /// The most connections that linger at once.
  static constexpr std::size_t kMaxLingering = 4096;

  explicit LingeringCloses(MessageLoop::Impl& loop);
  /// Closes every connection that still lingers.
  ~LingeringCloses();
  LingeringCloses(const LingeringCloses&) = delete;
  LingeringCloses& operator=(const LingeringCloses&) = delete;

  /// Takes over a connected, non-blocking socket with no operation pending, with what is
  /// left to send (nullptr for nothing); peerClosed when the peer's end of stream has been
  /// read already, so that nothing more can come; drained when nothing has come since the
  /// socket's last read wait was armed that epoll will not report to a new wait, so that the
  /// first read after the shutdown would find nothing and is left out.
  void Add(TcpSocket socket, std::unique_ptr<Outgoing> out, bool peerClosed,
           bool drained = false) noexcept;
  /// How many connections linger now.
  std::size_t Count() const noexcept { return entries_.size(); }
  /// Cuts every lingering connection short: each ends in its wait's handler, which runs at
  /// the context's next poll, and the timer stops. For a loop on a host's context, whose
  /// handlers still run after the loop is gone.
  void EndAll() noexcept;

 private:
  /// One lingering connection.
  struct Entry {
    TcpSocket socket;
    std::unique_ptr<Outgoing> out;  // the rest to send; gone once it has all left
    MessageLoop::Clock::time_point deadline;
    std::size_t discarded = 0;  // received bytes thrown away
    bool peerClosed = false;    // nothing more can come
    bool shutDown = false;      // the sending side is shut down
    bool expired = false;       // the time is up; the wait in hand was cancelled
    bool drained = false;       // (first step only) the socket is known to hold nothing
  };
  using Entries = std::list<Entry>;

  /// What a connection waits for after a step.
  enum class Next : std::uint8_t { kDone, kWritable, kReadable };

  /// Does what can be done now without blocking: sends, shuts down, throws input away.
  Next Step(Entry& entry);
  /// Arms the readiness wait that next asks for.
  void Wait(Entries::iterator at, Next next);
  void OnReady(Entries::iterator at, const std::error_code& error) noexcept;
  /// Closes the descriptor and gives the send buffer back; the entry stays to be erased.
  void Close(Entry& entry) noexcept;
  void ArmTimer();
  void OnTimer(const std::error_code& error);

  MessageLoop::Impl& loop_;
  Entries entries_;  // in the order of their deadlines, which all lie kLingerTime ahead
  MessageLoop::Impl::Timer timer_;
  bool timerArmed_ = false;
};

}  // namespace netlace
