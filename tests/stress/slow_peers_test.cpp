// Slow peers held by the server's time limits: as many connections as the descriptor limit
// allows stay silent, send half a request line, an unfinished head or a partial body, or go
// idle after one answer. Every one must be let go by its limit with its defined outcome,
// while a new client meanwhile is answered as promptly as ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "stress/crowd.hpp"
#include "stress/forked_peers.hpp"
#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One sort of slow peer. Its bytes are handed to the crowd once, and answer is matched only as a
// prefix of what came back, so the headers and body behind the status line are not compared.
struct Kind {
  const char* name;
  const char* bytes;
  const char* answer;  // how the server's bytes begin, or "" for none at all
};
// Member i of the crowd gets entry i % kKindCount, and results are reported under the entry's
// index. The idle kind must stay last, since the expected number of errors at the end of the test
// takes the last index to be the idle one.
constexpr Kind kKinds[] = {
    {"silent", "", ""},
    {"half request line", "GET /slow-requ", "HTTP/1.1 408 Request Timeout\r\n"},
    {"unfinished head", "GET /slow HTTP/1.1\r\nHost: a\r\nX-Half: va",
     "HTTP/1.1 408 Request Timeout\r\n"},
    {"partial body", "POST /slow HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nsome",
     "HTTP/1.1 408 Request Timeout\r\n"},
    {"idle after an answer", "GET /idle HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
};
constexpr int kKindCount = static_cast<int>(std::size(kKinds));

TEST(SlowPeers, TimeLimitsLetThemAllGoWhileNewClientsAreAnswered) {
  // Both processes hold one end of every connection; what is left of the limit serves the
  // canaries, the listener, the loop and the lingering closes.
  const long limit = RaiseDescriptorLimit(20000);
  // The long run takes what the limit allows less 400, at most 20000: a limit of 20000 gives 19600
  // peers, one of 4096 gives 3696.
  const int total = Scaled(1000, static_cast<int>(std::min<long>(20000, limit - 400)));
  ASSERT_GE(limit, total + 256) << "cannot raise the descriptor limit far enough";
  const int seconds = Scaled(2, 10);
  StressServer server;
  // All three limits are equal, so each kind falls due after the same time whichever limit applies
  // to it. They are set before the peers start.
  server.endpoint.HeadTimeout(Variant(seconds));
  server.endpoint.BodyTimeout(Variant(seconds));
  server.endpoint.IdleTimeout(Variant(seconds));
  const int port = server.Port();

  // The body runs in a process of its own, so nothing it counts is visible to the test's
  // variables. Results come back only as the "name number" lines passed to Say, which the test
  // reads with Number under the same names.
  ForkedPeers peers([&](ForkedPeers& out) {
    RaiseDescriptorLimit(total + 512);
    Crowd crowd;
    // Dealing the kinds out in turn lets the evaluation below find a member's kind from its index
    // alone; 1000 peers make 200 of each kind.
    for (int i = 0; i < total; ++i)
      crowd.Add(kKinds[i % kKindCount].bytes);
    std::atomic<bool> crowdDone{false};
    std::atomic<std::size_t> heldAtOnce{0};
    Latencies canary;
    long canaryLost = 0;
    std::thread canaries([&] {
      for (int i = 0; !crowdDone.load(); ++i) {
        // Only this thread writes heldAtOnce, so a separate load and store lose no update. It is
        // sampled once per canary, so a peak between two canaries can be missed.
        heldAtOnce = std::max(heldAtOnce.load(), crowd.Open());
        const std::string url = "/canary/" + std::to_string(i);
        // The clock starts before Connect, so the figure includes any wait to be accepted, not
        // just the answer.
        const Clock::time_point start = Clock::now();
        RawConnection c;
        if (c.Connect(port) &&
            c.Send("GET " + url + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n") &&
            IsAnswer(c.ReadResponse(30s), url)) {
          canary.push_back(Micros(start, Clock::now()));
        } else {
          ++canaryLost;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    const Clock::time_point start = Clock::now();
    // The 120 s here are shorter than the test's own 180 s deadline, which leaves time to evaluate
    // and report when the crowd uses up its limit.
    crowd.Run(port, 120s);
    crowdDone = true;
    // canary and canaryLost are plain variables of the other thread, so they may be read only
    // after this join.
    canaries.join();
    long byServer[kKindCount] = {};
    long asExpected[kKindCount] = {};
    Clock::time_point lastEnd = start;
    for (int i = 0; i < total; ++i) {
      const Crowd::Member& m = crowd.members[static_cast<std::size_t>(i)];
      const Kind& kind = kKinds[i % kKindCount];
      // A member that was not closed counts in neither array, so it shows up as a shortfall in
      // both checks of its kind.
      if (!m.closed) continue;
      ++byServer[i % kKindCount];
      lastEnd = std::max(lastEnd, m.end);
      // An empty answer is a demand, not a wildcard: a silent peer must have received nothing. A
      // 408 sent to it would count as closed but not as expected.
      const bool none = *kind.answer == '\0';
      if (none ? m.received.empty() : m.received.rfind(kind.answer, 0) == 0) {
        ++asExpected[i % kKindCount];
      }
    }
    for (int k = 0; k < kKindCount; ++k) {
      out.Say("closed-" + std::to_string(k) + " " + std::to_string(byServer[k]));
      out.Say("expected-" + std::to_string(k) + " " + std::to_string(asExpected[k]));
    }
    out.Say("held " + std::to_string(heldAtOnce.load()));
    out.Say("last-close-ms " + std::to_string(Micros(start, lastEnd) / 1000));
    out.Say("canaries " + std::to_string(canary.size()));
    out.Say("canary-lost " + std::to_string(canaryLost));
    out.Say("canary-p50 " + std::to_string(Percentile(canary, 50)));
    out.Say("canary-p99 " + std::to_string(Percentile(canary, 99)));
    out.Say("canary-max " + std::to_string(Percentile(canary, 100)));
  });
  int openAtOnce = 0;
  const Clock::time_point deadline = Clock::now() + 180s;
  // Pumping in slices of at most 100 ms gives a chance to sample the open connections between
  // them. The maximum is therefore a lower bound of the true peak.
  while (!peers.Done() && Clock::now() < deadline) {
    server.PumpUntil([&] { return peers.Done(); }, 100ms);
    openAtOnce = std::max(openAtOnce, server.OpenConnections());
  }
  ASSERT_TRUE(peers.Done()) << "the peers did not finish: " << peers.Report();
  // The peers may finish before the server has handled their last closes. Draining here lets the
  // comparison of connected and disconnected below see the final counts.
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));

  Figure("slow peers", total);
  Figure("slow peers: limits (s)", seconds);
  Figure("slow peers: server connections open at once", openAtOnce);
  Figure("slow peers: held by the peers at once", peers.Number("held"));
  Figure("slow peers: last one let go after the start (ms)", peers.Number("last-close-ms"));
  Figure("slow peers: canaries answered meanwhile", peers.Number("canaries"));
  Figure("slow peers: canary p50 (us)", peers.Number("canary-p50"));
  Figure("slow peers: canary p99 (us)", peers.Number("canary-p99"));
  Figure("slow peers: canary max (us)", peers.Number("canary-max"));
  for (int k = 0; k < kKindCount; ++k) {
    SCOPED_TRACE(kKinds[k].name);
    // The first total % kKindCount kinds hold one peer more: 1003 peers would make 201, 201, 201,
    // 200 and 200.
    const long count = total / kKindCount + (k < total % kKindCount ? 1 : 0);
    Figure(std::string("slow peers: ") + kKinds[k].name + " let go as defined",
           peers.Number("expected-" + std::to_string(k)));
    EXPECT_EQ(peers.Number("closed-" + std::to_string(k)), count);
    EXPECT_EQ(peers.Number("expected-" + std::to_string(k)), count);
  }
  EXPECT_EQ(peers.Number("canary-lost"), 0);
  EXPECT_GT(peers.Number("canaries"), 10);
  // Every slow peer but the idle ones ends with Error 10060.
  const long idle = total / kKindCount + (kKindCount - 1 < total % kKindCount ? 1 : 0);
  // With 1000 peers, 200 are idle ones and exactly 800 errors must be logged. An error raised for
  // a canary would break the equality too.
  EXPECT_EQ(static_cast<long>(server.errors.size()), total - idle);
  EXPECT_EQ(server.connected, server.disconnected);
}

}  // namespace
}  // namespace netlace::stress
