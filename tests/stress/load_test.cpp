// Load held by one server: many connections open at once while new ones keep coming, a long
// run of requests over kept-alive connections, and connect/request/close cycles. Every
// request must be answered with its own answer, and memory must come back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netlace/netlace.hpp"
#include "stress/forked_peers.hpp"
#include "stress/rss_sampler.hpp"
#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: stress\r\n\r\n";
}

// One request from each of count threads, so that thread stacks, the allocator's pools and
// the loop's buffers exist before the resident set is first read: a figure taken after this
// shows what the run itself keeps.
void WarmUp(StressServer& server, int count) {
  server.RunPeers(
      count,
      [&](int i) {
        RawConnection c;
        const std::string url = "/warm/" + std::to_string(i);
        if (c.Connect(server.Port())) c.Send(Get(url)) && IsAnswer(c.ReadResponse(10s), url);
      },
      std::chrono::seconds(60));
  server.PumpUntil([&] { return server.OpenConnections() == 0; }, std::chrono::seconds(10));
  server.requests = 0;
  server.connected = 0;
  server.disconnected = 0;
}

Latencies Join(std::vector<Latencies>& parts) {
  Latencies all;
  for (Latencies& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

void LatencyFigures(const std::string& name, Latencies samples) {
  Figure(name + " p50 (us)", Percentile(samples, 50));
  Figure(name + " p99 (us)", Percentile(samples, 99));
  Figure(name + " max (us)", Percentile(samples, 100));
}

// The peers of one round, in the child process: kHolders threads open their share of total
// connections, send one request on each and read every answer, while one more thread keeps
// making new connections, until the holders are answered and at least minimumChurn new
// connections were served. Then everything closes.
void HoldAndChurn(ForkedPeers& out, int port, int total, long minimumChurn) {
  constexpr int kHolders = 8;
  const long limit = RaiseDescriptorLimit(total + 1024);
  if (limit < total + 256) {
    out.Say("descriptor-limit " + std::to_string(limit));
    return;
  }
  std::atomic<int> holdersConnected{0};
  std::atomic<int> holdersAnswered{0};
  std::atomic<bool> churnDone{false};
  std::atomic<long> answered{0};
  std::atomic<long> lost{0};
  std::atomic<long> connectFailures{0};
  std::atomic<long> churnCycles{0};
  std::vector<Latencies> holderLatency(kHolders);
  Latencies churnLatency;
  std::vector<std::thread> threads;
  // New connections keep coming and must be served while the others are held.
  threads.emplace_back([&] {
    long cycle = 0;
    while (holdersAnswered.load() < kHolders || cycle < minimumChurn) {
      RawConnection c;
      const std::string url = "/churn/" + std::to_string(cycle);
      const Clock::time_point start = Clock::now();
      if (!c.Connect(port)) {
        ++connectFailures;
      } else if (c.Send(Get(url)) && IsAnswer(c.ReadResponse(30s), url)) {
        churnLatency.push_back(Micros(start, Clock::now()));
      } else {
        ++lost;
      }
      ++cycle;
    }
    churnCycles = cycle;
    churnDone = true;
  });
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&, i] {
      const int mine = total / kHolders + (i < total % kHolders ? 1 : 0);
      std::vector<RawConnection> connections(static_cast<std::size_t>(mine));
      for (RawConnection& c : connections) {
        if (!c.Connect(port)) ++connectFailures;
      }
      ++holdersConnected;
      while (holdersConnected.load() < kHolders)
        std::this_thread::sleep_for(1ms);
      // Every connection is open before any sends: all requests meet all connections.
      std::vector<Clock::time_point> sent(connections.size());
      for (std::size_t j = 0; j < connections.size(); ++j) {
        sent[j] = Clock::now();
        connections[j].Send(Get("/hold/" + std::to_string(i) + "/" + std::to_string(j)));
      }
      Latencies& samples = holderLatency[static_cast<std::size_t>(i)];
      for (std::size_t j = 0; j < connections.size(); ++j) {
        const std::string url = "/hold/" + std::to_string(i) + "/" + std::to_string(j);
        if (IsAnswer(connections[j].ReadResponse(60s), url)) {
          ++answered;
          samples.push_back(Micros(sent[j], Clock::now()));
        } else {
          ++lost;
        }
      }
      if (++holdersAnswered == kHolders) out.Say("all-answered 1");
      while (!churnDone.load())
        std::this_thread::sleep_for(1ms);
    });
  }
  for (std::thread& t : threads)
    t.join();
  Latencies held = Join(holderLatency);
  out.Say("answered " + std::to_string(answered.load()));
  out.Say("lost " + std::to_string(lost.load()));
  out.Say("connect-failures " + std::to_string(connectFailures.load()));
  out.Say("churn " + std::to_string(churnCycles.load()));
  out.Say("held-p50 " + std::to_string(Percentile(held, 50)));
  out.Say("held-p99 " + std::to_string(Percentile(held, 99)));
  out.Say("held-max " + std::to_string(Percentile(held, 100)));
  out.Say("churn-p50 " + std::to_string(Percentile(churnLatency, 50)));
  out.Say("churn-p99 " + std::to_string(Percentile(churnLatency, 99)));
  out.Say("churn-max " + std::to_string(Percentile(churnLatency, 100)));
}

// The peers run in a child process: the descriptors of both ends of 10,000 connections
// would not fit one process's limit, and the server's figures are then its own. Three
// rounds: the later ones must end where the one before did, since the table's entries are
// reused. The second may still raise the high-water marks of the loop's notice queue and of
// the store of cleared line blocks (their capacities are kept, bounded by the connections and
// by the store's limit); the third finds them reached.
TEST(Load, ManyConnectionsHeldOpenWhileNewOnesAreServed) {
  const int total = Scaled(500, 10000);
  const long minimumChurn = Scaled(200L, 2000L);
  ASSERT_GE(RaiseDescriptorLimit(total + 1024), total + 256)
      << "cannot raise the descriptor limit far enough";

  StressServer server;
  WarmUp(server, 9);
  const long rssBefore = TrimmedRssKb();
  const long heapBefore = HeapInUseKb();
  Figure("held connections", total);
  Figure("server RSS before (KiB)", rssBefore);
  Figure("heap in use before (KiB)", heapBefore);
  long rssAfterLast = 0;
  long heapAfterLast = 0;
  for (int round = 1; round <= 3; ++round) {
    const std::string r = " (round " + std::to_string(round) + ")";
    server.loop.ResetDeepestDepth();
    const long requestsBefore = server.requests;
    ForkedPeers peers(
        [&](ForkedPeers& out) { HoldAndChurn(out, server.Port(), total, minimumChurn); });
    RssSampler sampler;
    long rssAllOpen = 0;
    long heapAllOpen = 0;
    int openAtOnce = 0;
    const Clock::time_point deadline = Clock::now() + Scaled(60s, 600s);
    auto allAnswered = [&] { return peers.Report().find("all-answered") != std::string::npos; };
    while (!peers.Done() && Clock::now() < deadline) {
      server.PumpUntil([&] { return peers.Done() || (rssAllOpen == 0 && allAnswered()); }, 50ms);
      if (rssAllOpen == 0 && allAnswered()) {
        rssAllOpen = RssKb();
        heapAllOpen = HeapInUseKb();
        openAtOnce = server.OpenConnections();
      }
    }
    ASSERT_TRUE(peers.Done()) << "the peers did not finish: " << peers.Report();
    ASSERT_EQ(peers.Value("descriptor-limit"), "") << "the peers' descriptor limit is too low";
    const int deepest = server.loop.DeepestDepth();
    EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 60s));
    const long rssAfter = RssKb();
    const long rssTrimmed = TrimmedRssKb();
    const long heapAfter = HeapInUseKb();
    const long peak = sampler.PeakKb();
    const long long churn = peers.Number("churn");
    const long long lost = peers.Number("lost");

    Figure("held answered" + r, peers.Number("answered"));
    Figure("server connections open at once" + r, openAtOnce);
    Figure("new connections served meanwhile" + r, churn - lost);
    Figure("requests lost" + r, lost);
    Figure("connect failures" + r, peers.Number("connect-failures"));
    Figure("deepest nesting" + r, deepest);
    Figure("held request p50 (us)" + r, peers.Number("held-p50"));
    Figure("held request p99 (us)" + r, peers.Number("held-p99"));
    Figure("held request max (us)" + r, peers.Number("held-max"));
    Figure("new connection cycle p50 (us)" + r, peers.Number("churn-p50"));
    Figure("new connection cycle p99 (us)" + r, peers.Number("churn-p99"));
    Figure("new connection cycle max (us)" + r, peers.Number("churn-max"));
    Figure("server RSS with all open (KiB)" + r, rssAllOpen);
    Figure("server RSS peak (KiB)" + r, peak);
    Figure("server RSS after all closed (KiB)" + r, rssAfter);
    Figure("server RSS after all closed, allocator trimmed (KiB)" + r, rssTrimmed);
    Figure("heap in use with all open (KiB)" + r, heapAllOpen);
    Figure("heap in use after all closed (KiB)" + r, heapAfter);
    Figure("connection table entries" + r, server.TableEntries());

    // A wait ends as soon as its own answer has left; a deep stack would mean waits serving
    // other connections' work inside them, one more level per busy connection.
    EXPECT_LE(deepest, 64) << r;
    EXPECT_EQ(peers.Number("connect-failures"), 0) << r;
    EXPECT_EQ(lost, 0) << r;
    EXPECT_EQ(peers.Number("answered"), total) << r;
    EXPECT_GE(openAtOnce, total) << r;
    EXPECT_EQ(server.requests - requestsBefore, total + churn) << r;
    EXPECT_EQ(server.connected, server.disconnected) << r;
    EXPECT_TRUE(server.errors.empty()) << server.errors.front();
    if (SanitizedBuild()) continue;
    if (round == 1) {
      // What stays is the connection table, which never shrinks: each entry keeps the last
      // request it received. Everything else comes back.
      const long kept = (heapAfter - heapBefore) * 1024 / total;
      Figure("heap bytes kept per connection after close", kept);
      EXPECT_LT(kept, 1024);
    } else {
      // Later rounds reuse the entries: nothing more stays once the capacities are reached.
      const long slack = round == 2 ? 1024 : 64;
      EXPECT_LE(heapAfter, heapAfterLast + slack) << "heap KiB kept by round " << round;
      EXPECT_LE(rssTrimmed, rssAfterLast + 1024) << "RSS KiB kept by round " << round;
    }
    rssAfterLast = rssTrimmed;
    heapAfterLast = heapAfter;
  }
}

// The peers run in a child process, so that the server's resident set is its own.
TEST(Load, RequestsOverKeptAliveConnections) {
  constexpr int kConnections = 256;
  const long total = Scaled(20'000L, 1'000'000L);
  StressServer server;
  WarmUp(server, kConnections);
  const long rssBefore = TrimmedRssKb();
  const long heapBefore = HeapInUseKb();
  server.loop.ResetDeepestDepth();
  const int port = server.Port();

  ForkedPeers peers([&](ForkedPeers& out) {
    std::atomic<long> lost{0};
    std::vector<Latencies> latency(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        const long mine = total / kConnections + (i < total % kConnections ? 1 : 0);
        Latencies& samples = latency[static_cast<std::size_t>(i)];
        samples.reserve(static_cast<std::size_t>(mine));
        RawConnection c;
        if (!c.Connect(port)) {
          lost += mine;
          return;
        }
        const std::string prefix = "/keep/" + std::to_string(i) + "/";
        for (long j = 0; j < mine; ++j) {
          const std::string url = prefix + std::to_string(j);
          const Clock::time_point start = Clock::now();
          if (c.Send(Get(url)) && IsAnswer(c.ReadResponse(30s), url)) {
            samples.push_back(Micros(start, Clock::now()));
          } else {
            ++lost;
          }
        }
      });
    }
    for (std::thread& t : threads)
      t.join();
    Latencies all = Join(latency);
    out.Say("lost " + std::to_string(lost.load()));
    out.Say("p50 " + std::to_string(Percentile(all, 50)));
    out.Say("p99 " + std::to_string(Percentile(all, 99)));
    out.Say("max " + std::to_string(Percentile(all, 100)));
  });
  RssSampler sampler;
  const Clock::time_point deadline = Clock::now() + Scaled(120s, 1200s);
  while (!peers.Done() && Clock::now() < deadline)
    server.PumpUntil([&] { return peers.Done(); }, 50ms);
  ASSERT_TRUE(peers.Done()) << "the peers did not finish: " << peers.Report();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));
  const int deepest = server.loop.DeepestDepth();
  const long rssAfter = TrimmedRssKb();
  const long heapAfter = HeapInUseKb();

  Figure("kept-alive connections", kConnections);
  Figure("kept-alive requests", total);
  Figure("kept-alive answered", server.requests);
  Figure("kept-alive lost", peers.Number("lost"));
  Figure("deepest nesting (kept-alive)", deepest);
  Figure("kept-alive request p50 (us)", peers.Number("p50"));
  Figure("kept-alive request p99 (us)", peers.Number("p99"));
  Figure("kept-alive request max (us)", peers.Number("max"));
  Figure("kept-alive server RSS before (KiB)", rssBefore);
  Figure("kept-alive server RSS peak (KiB)", sampler.PeakKb());
  Figure("kept-alive server RSS after all closed, trimmed (KiB)", rssAfter);
  Figure("kept-alive heap in use before (KiB)", heapBefore);
  Figure("kept-alive heap in use after all closed (KiB)", heapAfter);

  EXPECT_LE(deepest, 64);
  EXPECT_EQ(peers.Number("lost"), 0);
  EXPECT_EQ(server.requests, total);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
  if (!SanitizedBuild()) {
    EXPECT_LT(heapAfter - heapBefore, 1024) << "KiB kept after the run";
    EXPECT_LT(rssAfter - rssBefore, 2048) << "RSS KiB kept after the run";
  }
}

// The same connections answer request after request: a memory growth per request would show
// as a difference between the resident set after the first tenth and after the last request.
TEST(Load, NoMemoryGrowthPerRequest) {
  constexpr int kConnections = 16;
  const long total = Scaled(40'000L, 1'000'000L);
  StressServer server;
  std::atomic<long> done{0};
  std::atomic<long> lost{0};
  std::atomic<int> phase{0};  // 1: the first tenth is answered; 2: the peers may close
  long rssWarm = 0;
  long rssEnd = 0;
  long heapWarm = 0;
  std::atomic<int> finishedPeers{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back([&, i] {
      RawConnection c;
      const bool open = c.Connect(server.Port());
      const long mine = total / kConnections;
      for (long j = 0; j < mine; ++j) {
        const std::string url = "/grow/" + std::to_string(i) + "/" + std::to_string(j);
        if (!open || !c.Send(Get(url)) || !IsAnswer(c.ReadResponse(30s), url)) ++lost;
        ++done;
      }
      ++finishedPeers;
      server.loop.Post([] {});
      while (phase.load() < 2)
        std::this_thread::sleep_for(1ms);
    });
  }
  const long expected = total / kConnections * kConnections;
  EXPECT_TRUE(server.PumpUntil(
      [&] {
        if (rssWarm == 0 && done.load() >= expected / 10) {
          rssWarm = TrimmedRssKb();
          heapWarm = HeapInUseKb();
        }
        return finishedPeers.load() == kConnections;
      },
      Scaled(120s, 1200s)));
  rssEnd = TrimmedRssKb();
  const long heapEnd = HeapInUseKb();
  phase = 2;
  for (std::thread& t : peers)
    t.join();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));

  Figure("growth run requests", expected);
  Figure("growth run RSS after first tenth (KiB)", rssWarm);
  Figure("growth run RSS after last request (KiB)", rssEnd);
  Figure("growth run heap in use after first tenth (KiB)", heapWarm);
  Figure("growth run heap in use after last request (KiB)", heapEnd);
  Figure("growth run bytes per request",
         static_cast<long long>((rssEnd - rssWarm) * 1024 / (expected - expected / 10)));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(server.requests, expected);
  if (!SanitizedBuild()) {
    EXPECT_LT(rssEnd - rssWarm, 2048) << "KiB grown over the run";
    EXPECT_LT(heapEnd - heapWarm, 64) << "heap KiB grown over the run";
  }
}

TEST(Load, ConnectRequestCloseCyclesKeepMemoryFlat) {
  constexpr int kThreads = 4;
  const long cycles = Scaled(4'000L, 100'000L);
  StressServer server;
  std::atomic<long> done{0};
  std::atomic<long> lost{0};
  long rssWarm = 0;
  long rssEnd = 0;
  long heapWarm = 0;
  Latencies latency;
  std::vector<Latencies> parts(kThreads);
  std::atomic<int> finishedPeers{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kThreads; ++i) {
    peers.emplace_back([&, i] {
      const long mine = cycles / kThreads;
      parts[static_cast<std::size_t>(i)].reserve(static_cast<std::size_t>(mine));
      for (long j = 0; j < mine; ++j) {
        const std::string url = "/cycle/" + std::to_string(i) + "/" + std::to_string(j);
        const Clock::time_point start = Clock::now();
        RawConnection c;
        if (c.Connect(server.Port()) && c.Send(Get(url)) && IsAnswer(c.ReadResponse(30s), url)) {
          parts[static_cast<std::size_t>(i)].push_back(Micros(start, Clock::now()));
        } else {
          ++lost;
        }
        c.Close();
        ++done;
      }
      ++finishedPeers;
      server.loop.Post([] {});
    });
  }
  const long expected = cycles / kThreads * kThreads;
  EXPECT_TRUE(server.PumpUntil(
      [&] {
        if (rssWarm == 0 && done.load() >= expected / 10) {
          rssWarm = TrimmedRssKb();
          heapWarm = HeapInUseKb();
        }
        return finishedPeers.load() == kThreads;
      },
      Scaled(120s, 1200s)));
  for (std::thread& t : peers)
    t.join();
  EXPECT_TRUE(server.PumpUntil(
      [&] { return server.OpenConnections() == 0 && server.disconnected == server.connected; },
      30s));
  rssEnd = TrimmedRssKb();
  const long heapEnd = HeapInUseKb();

  Figure("connect/request/close cycles", expected);
  Figure("cycles lost", lost.load());
  LatencyFigures("cycle", Join(parts));
  Figure("cycles RSS after first tenth (KiB)", rssWarm);
  Figure("cycles RSS at the end (KiB)", rssEnd);
  Figure("cycles heap in use after first tenth (KiB)", heapWarm);
  Figure("cycles heap in use at the end (KiB)", heapEnd);
  Figure("cycles connection table entries", server.TableEntries());
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(server.requests, expected);
  EXPECT_EQ(server.connected, expected);
  if (!SanitizedBuild()) {
    EXPECT_LT(rssEnd - rssWarm, 2048) << "KiB grown over the cycles";
    EXPECT_LT(heapEnd - heapWarm, 64) << "heap KiB grown over the cycles";
  }
}

}  // namespace
}  // namespace netlace::stress
