// Memory that peers make the server hold: bodies of connections that ended must come back,
// and clients that send without end are held to the body limit, however many at once.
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

// Ten connections each send one large body and are answered; the test measures the heap
// while they are open, then they close and the loop turns.
TEST(Memory, ClosedConnectionsGiveTheirBodiesBack) {
  constexpr int kConnections = 10;
  const std::size_t mib = Scaled<std::size_t>(8, 60);
  StressServer server;
  // One body for every peer, made before the first figure.
  const std::string body(mib << 20, 'b');
  const std::string request =
      "POST /upload HTTP/1.1\r\nHost: memory\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  server.RunPeers(
      1,
      [&](int) {
        RawConnection c;
        if (c.Connect(server.Port())) c.Send("GET /warm HTTP/1.1\r\nHost: memory\r\n\r\n");
        c.ReadResponse(10s);
      },
      30s);
  server.PumpUntil([&] { return server.OpenConnections() == 0; });
  const long heapBefore = HeapInUseKb();

  std::atomic<int> answered{0};
  std::atomic<bool> close{false};
  std::vector<std::thread> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back([&] {
      RawConnection c;
      if (!c.Connect(server.Port())) return;
      c.Send(request);
      c.Send(body);
      if (!c.ReadResponse(30s).empty()) ++answered;
      server.loop.Post([] {});
      while (!close.load())
        std::this_thread::sleep_for(1ms);
    });
  }
  server.PumpUntil([&] { return answered.load() == kConnections; }, 60s);
  const long heapOpen = HeapInUseKb();
  close = true;
  for (std::thread& t : peers)
    t.join();
  ASSERT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 10s));
  server.loop.DoEvents();  // the turn after the ends, which trims the entries
  const long heapAfter = HeapInUseKb();

  Figure("closed connections that sent a large body each", kConnections);
  Figure("body per connection (MiB)", static_cast<long long>(mib));
  Figure("heap in use before (KiB)", heapBefore);
  Figure("heap in use with the bodies received, connections open (KiB)", heapOpen);
  Figure("heap in use once all closed (KiB)", heapAfter);
  EXPECT_EQ(answered.load(), kConnections);
  if (SanitizedBuild()) return;  // the allocator's figures read 0 there
  EXPECT_GT(heapOpen - heapBefore, static_cast<long>(kConnections * (mib << 10) * 9 / 10))
      << "the bodies were stored while the connections were open";
  // Each entry keeps at most a few KiB once trimmed.
  EXPECT_LT(heapAfter - heapBefore, 1024) << "KiB kept after the close";
}

// The peers of the greedy run, in the child process: each thread sends a chunked body without
// end on one connection after another, until the server refuses it, for the run's length.
void GreedyPeers(ForkedPeers& out, int port, int clients, std::chrono::seconds length) {
  std::atomic<long> connections{0};
  std::atomic<long> refused{0};
  std::atomic<long long> sent{0};
  const Clock::time_point end = Clock::now() + length;
  std::vector<std::thread> threads;
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'g') + "\r\n";
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        RawConnection c;
        if (!c.Connect(port)) continue;
        ++connections;
        if (!c.Send("POST /greedy HTTP/1.1\r\nHost: g\r\nTransfer-Encoding: chunked\r\n\r\n"))
          continue;
        while (Clock::now() < end && c.Send(chunk))
          sent += static_cast<long long>(chunk.size());
        if (c.ReadSome(2s).rfind("HTTP/1.1 413 ", 0) == 0) ++refused;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  out.Say("connections " + std::to_string(connections.load()));
  out.Say("refused " + std::to_string(refused.load()));
  out.Say("sent-mib " + std::to_string(sent.load() >> 20));
}

TEST(Memory, GreedyClientsAreHeldToTheBodyLimit) {
  const int clients = 50;
  const std::size_t limitMib = Scaled<std::size_t>(4, 64);
  const std::chrono::seconds length = Scaled(4s, 20s);
  StressServer server;
  server.endpoint.MaxBodySize(Variant(static_cast<std::int32_t>(limitMib << 20)));
  const long rssBefore = TrimmedRssKb();
  ForkedPeers peers([&](ForkedPeers& out) { GreedyPeers(out, server.Port(), clients, length); });
  RssSampler sampler;
  // The resident set a third of the way in and at the end: flat, not growing.
  long rssThird = 0;
  const Clock::time_point start = Clock::now();
  while (!peers.Done() && Clock::now() < start + length + 30s) {
    server.PumpUntil([&] { return peers.Done(); }, 50ms);
    if (rssThird == 0 && Clock::now() > start + length / 3) rssThird = RssKb();
  }
  ASSERT_TRUE(peers.Done()) << peers.Report();
  const long rssEnd = RssKb();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 10s));
  server.loop.DoEvents();
  const long rssAfter = TrimmedRssKb();
  const long peak = sampler.PeakKb();

  Figure("greedy clients", clients);
  Figure("greedy body limit (MiB)", static_cast<long long>(limitMib));
  Figure("greedy connections", peers.Number("connections"));
  Figure("greedy connections answered 413", peers.Number("refused"));
  Figure("greedy MiB sent", peers.Number("sent-mib"));
  Figure("greedy server RSS before (KiB)", rssBefore);
  Figure("greedy server RSS a third in (KiB)", rssThird);
  Figure("greedy server RSS at the end (KiB)", rssEnd);
  Figure("greedy server RSS peak (KiB)", peak);
  Figure("greedy server RSS after all closed, trimmed (KiB)", rssAfter);
  EXPECT_GT(peers.Number("refused"), clients) << "each client was refused at least once";
  EXPECT_EQ(server.requests, 0);
  if (SanitizedBuild()) return;
  // At most every client's body at the limit at once, with room for the allocator.
  const long bound = rssBefore + static_cast<long>(clients * (limitMib << 10)) * 3 / 2 + 65536;
  EXPECT_LT(peak, bound) << "KiB";
  EXPECT_LT(rssAfter, rssBefore + 32768) << "KiB left once all closed";
}

}  // namespace
}  // namespace netlace::stress
