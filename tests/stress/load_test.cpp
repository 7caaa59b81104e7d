// Load held by one server: many connections open at once while new ones keep coming, a long
// run of requests over kept-alive connections, and connect/request/close cycles. Every
// request must be answered with its own answer, and memory must come back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netlace/netlace.hpp"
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

TEST(Load, ManyConnectionsHeldOpenWhileNewOnesAreServed) {
  const int total = Scaled(500, 10000);
  constexpr int kHolders = 8;
  // Both ends of every connection live in this process.
  const long limit = RaiseDescriptorLimit(2L * total + 1024);
  ASSERT_GE(limit, 2L * total + 256) << "cannot raise the descriptor limit far enough";

  StressServer server;
  WarmUp(server, kHolders + 1);
  const long rssBefore = TrimmedRssKb();
  const long heapBefore = HeapInUseKb();
  RssSampler sampler;
  server.loop.ResetDeepestDepth();

  std::atomic<int> holdersConnected{0};
  std::atomic<int> holdersAnswered{0};
  std::atomic<bool> churnDone{false};
  std::atomic<long> answered{0};
  std::atomic<long> lost{0};
  std::atomic<long> connectFailures{0};
  std::atomic<long> churnCycles{0};
  std::atomic<long> rssAllOpen{0};
  std::vector<Latencies> holderLatency(kHolders);
  Latencies churnLatency;
  const long minimumChurn = Scaled(200L, 2000L);

  const bool finished = server.RunPeers(
      kHolders + 1,
      [&](int i) {
        if (i == kHolders) {
          // New connections keep coming and must be served while the others are held.
          long cycle = 0;
          while (holdersAnswered.load() < kHolders || cycle < minimumChurn) {
            RawConnection c;
            const std::string url = "/churn/" + std::to_string(cycle);
            const Clock::time_point start = Clock::now();
            if (!c.Connect(server.Port())) {
              ++connectFailures;
            } else if (c.Send(Get(url)) && IsAnswer(c.ReadResponse(30s), url)) {
              churnLatency.push_back(Micros(start, Clock::now()));
            } else {
              ++lost;
            }
            ++cycle;
            if (holdersAnswered.load() == kHolders && rssAllOpen.load() == 0) rssAllOpen = RssKb();
          }
          churnCycles = cycle;
          churnDone = true;
          return;
        }
        const int mine = total / kHolders + (i < total % kHolders ? 1 : 0);
        std::vector<RawConnection> connections(static_cast<std::size_t>(mine));
        for (RawConnection& c : connections) {
          if (!c.Connect(server.Port())) ++connectFailures;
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
        holderLatency[static_cast<std::size_t>(i)].reserve(connections.size());
        for (std::size_t j = 0; j < connections.size(); ++j) {
          const std::string url = "/hold/" + std::to_string(i) + "/" + std::to_string(j);
          if (IsAnswer(connections[j].ReadResponse(60s), url)) {
            ++answered;
            holderLatency[static_cast<std::size_t>(i)].push_back(Micros(sent[j], Clock::now()));
          } else {
            ++lost;
          }
        }
        ++holdersAnswered;
        while (!churnDone.load())
          std::this_thread::sleep_for(1ms);
      },
      Scaled(60s, 600s));
  EXPECT_TRUE(finished);
  const int deepest = server.loop.DeepestDepth();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 60s));
  const long rssAfter = RssKb();
  const long rssTrimmed = TrimmedRssKb();
  const long heapAfter = HeapInUseKb();
  const long peak = sampler.PeakKb();

  Figure("held connections", total);
  Figure("held answered", answered.load());
  Figure("new connections served meanwhile", churnCycles.load() - lost.load());
  Figure("requests lost", lost.load());
  Figure("connect failures", connectFailures.load());
  Figure("deepest nesting (held)", deepest);
  LatencyFigures("held request", Join(holderLatency));
  LatencyFigures("new connection cycle", churnLatency);
  Figure("RSS before (KiB)", rssBefore);
  Figure("RSS with all open (KiB)", rssAllOpen.load());
  Figure("RSS peak (KiB)", peak);
  Figure("RSS after all closed (KiB)", rssAfter);
  Figure("RSS after all closed, allocator trimmed (KiB)", rssTrimmed);
  Figure("heap in use before (KiB)", heapBefore);
  Figure("heap in use after all closed (KiB)", heapAfter);
  Figure("connection table entries", server.TableEntries());

  EXPECT_EQ(connectFailures.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(answered.load(), total);
  EXPECT_EQ(server.requests, total + churnCycles.load());
  EXPECT_EQ(server.connected, server.disconnected);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
  if (!SanitizedBuild()) {
    // What stays is the connection table, which never shrinks: each entry keeps the last
    // request it received. Everything else must come back.
    const long kept = (heapAfter - heapBefore) * 1024 / total;
    Figure("heap bytes kept per connection after close", kept);
    EXPECT_LT(kept, 1024);
    EXPECT_LT(rssTrimmed - rssBefore, (peak - rssBefore) / 2 + 1024) << "RSS did not come back";
  }
}

TEST(Load, RequestsOverKeptAliveConnections) {
  constexpr int kConnections = 256;
  const long total = Scaled(20'000L, 1'000'000L);
  StressServer server;
  WarmUp(server, kConnections);
  const long rssBefore = TrimmedRssKb();
  const long heapBefore = HeapInUseKb();
  RssSampler sampler;
  server.loop.ResetDeepestDepth();

  std::atomic<long> done{0};
  std::atomic<long> lost{0};
  std::vector<Latencies> latency(kConnections);
  const bool finished = server.RunPeers(
      kConnections,
      [&](int i) {
        const long mine = total / kConnections + (i < total % kConnections ? 1 : 0);
        Latencies& samples = latency[static_cast<std::size_t>(i)];
        samples.reserve(static_cast<std::size_t>(mine));
        RawConnection c;
        if (!c.Connect(server.Port())) {
          lost += mine;
          done += mine;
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
          ++done;
        }
      },
      Scaled(120s, 1200s));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));
  const int deepest = server.loop.DeepestDepth();
  const long rssAfter = TrimmedRssKb();
  const long heapAfter = HeapInUseKb();

  Figure("kept-alive connections", kConnections);
  Figure("kept-alive requests", total);
  Figure("kept-alive answered", server.requests);
  Figure("kept-alive lost", lost.load());
  Figure("deepest nesting (kept-alive)", deepest);
  LatencyFigures("kept-alive request", Join(latency));
  Figure("kept-alive RSS before (KiB)", rssBefore);
  Figure("kept-alive RSS peak (KiB)", sampler.PeakKb());
  Figure("kept-alive RSS after all closed, trimmed (KiB)", rssAfter);
  Figure("kept-alive heap in use before (KiB)", heapBefore);
  Figure("kept-alive heap in use after all closed (KiB)", heapAfter);

  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(server.requests, total);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
  if (!SanitizedBuild()) {
    EXPECT_LT(heapAfter - heapBefore, 1024) << "KiB kept after the run";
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
