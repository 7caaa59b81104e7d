// Stress test support: thousands of connections driven by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace netlace::stress {

/// Many non-blocking connections to 127.0.0.1 driven by one thread with poll(): each
/// connects, sends its bytes once connected, and reads everything the server sends until
/// the server closes. A peer that stays silent, sends half a request or reads its one answer
/// and then waits is a member that only reads.
class Crowd {
 public:
  using Clock = std::chrono::steady_clock;

  /// One connection.
  struct Member {
    std::string send;       ///< sent once connected
    std::string received;   ///< everything that came
    bool closed = false;    ///< the server ended the stream
    bool failed = false;    ///< the connect, a send or a receive failed
    Clock::time_point end;  ///< when it was closed, by either side
    int fd = -1;
    bool connected = false;
  };

  /// Adds a connection that will send bytes.
  void Add(std::string bytes) {
    members.emplace_back();
    members.back().send = std::move(bytes);
  }
  /// Connects every member (at most batch connecting at once, so that the kernel's queues
  /// of half-open connections do not overflow), then serves them all until each has ended
  /// or limit has passed since the start; members still open are closed then, not counting
  /// as closed by the server.
  void Run(int port, Clock::duration limit, std::size_t batch = 512);
  /// How many members are connected and not closed; may be read from any thread.
  std::size_t Open() const noexcept { return open_.load(std::memory_order_relaxed); }

  std::vector<Member> members;

 private:
  std::atomic<std::size_t> open_{0};
};

}  // namespace netlace::stress
