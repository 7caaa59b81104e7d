// New connections under a full keep-alive load: a burst of connections that arrive at once,
// and single new clients meanwhile, must be taken in promptly while 256 kept-alive
// connections keep the server busy.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

std::string Get(const std::string& url, bool close = false) {
  return "GET " + url + " HTTP/1.1\r\nHost: stress\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// Opens count connections at once, sends one request on each as soon as it is connected and
// reads every answer to its close; returns how many were answered. The connections all sit
// in the server's accept queue together.
long Burst(int port, int count, Clock::duration limit) {
  Crowd crowd;
  for (int i = 0; i < count; ++i)
    crowd.Add(Get("/burst", true));
  crowd.Run(port, limit, static_cast<std::size_t>(count));
  long answered = 0;
  for (const Crowd::Member& m : crowd.members)
    answered += m.closed && IsAnswer(m.received, "/burst") ? 1 : 0;
  return answered;
}

// 256 threads send request after request on kept-alive connections; meanwhile a burst of new
// connections arrives at once, and a new client connects every 20 ms, before, during and
// after the burst. The new client's time (connect, request, answer) is the figure.
TEST(NewClients, AreServedPromptlyUnderKeepAliveLoad) {
  constexpr int kLoadConnections = 256;
  const int burst = Scaled(1000, 2900);
  const int canaries = Scaled(60, 150);
  ASSERT_GE(RaiseDescriptorLimit(burst + kLoadConnections + 512), burst + kLoadConnections + 64);
  StressServer server;
  const int port = server.Port();

  ForkedPeers peers([&](ForkedPeers& out) {
    RaiseDescriptorLimit(burst + kLoadConnections + 512);
    std::atomic<bool> stop{false};
    std::atomic<long> loadAnswered{0};
    std::atomic<long> loadLost{0};
    std::vector<std::thread> load;
    for (int i = 0; i < kLoadConnections; ++i) {
      load.emplace_back([&, i] {
        RawConnection c;
        if (!c.Connect(port)) {
          ++loadLost;
          return;
        }
        const std::string url = "/load/" + std::to_string(i);
        const std::string request = Get(url);
        while (!stop.load()) {
          if (!c.Send(request) || !IsAnswer(c.ReadResponse(30s), url)) {
            ++loadLost;
            return;
          }
          ++loadAnswered;
        }
      });
    }
    std::this_thread::sleep_for(500ms);  // the load reaches its pace
    Latencies canary;
    long canaryLost = 0;
    std::atomic<bool> burstDone{false};
    std::int64_t burstMicros = 0;
    long burstAnswered = 0;
    std::thread burster([&] {
      std::this_thread::sleep_for(200ms);  // a few canaries before the burst
      const Clock::time_point start = Clock::now();
      burstAnswered = Burst(port, burst, 60s);
      burstMicros = Micros(start, Clock::now());
      burstDone = true;
    });
    for (int i = 0; i < canaries; ++i) {
      const std::string url = "/canary/" + std::to_string(i);
      const Clock::time_point start = Clock::now();
      RawConnection c;
      if (c.Connect(port) && c.Send(Get(url, true)) && IsAnswer(c.ReadResponse(60s), url)) {
        canary.push_back(Micros(start, Clock::now()));
      } else {
        ++canaryLost;
      }
      std::this_thread::sleep_for(20ms);
    }
    burster.join();
    stop = true;
    for (std::thread& t : load)
      t.join();
    out.Say("load-answered " + std::to_string(loadAnswered.load()));
    out.Say("load-lost " + std::to_string(loadLost.load()));
    out.Say("burst-answered " + std::to_string(burstAnswered));
    out.Say("burst-us " + std::to_string(burstMicros));
    out.Say("canary-lost " + std::to_string(canaryLost));
    out.Say("canary-p50 " + std::to_string(Percentile(canary, 50)));
    out.Say("canary-p99 " + std::to_string(Percentile(canary, 99)));
    out.Say("canary-max " + std::to_string(Percentile(canary, 100)));
  });
  const Clock::time_point deadline = Clock::now() + 180s;
  while (!peers.Done() && Clock::now() < deadline)
    server.PumpUntil([&] { return peers.Done(); }, 50ms);
  ASSERT_TRUE(peers.Done()) << "the peers did not finish: " << peers.Report();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));

  Figure("new clients: kept-alive connections", kLoadConnections);
  Figure("new clients: kept-alive requests answered", peers.Number("load-answered"));
  Figure("new clients: burst of new connections", burst);
  Figure("new clients: burst answered", peers.Number("burst-answered"));
  Figure("new clients: burst taken in and answered (us)", peers.Number("burst-us"));
  Figure("new clients: new client p50 (us)", peers.Number("canary-p50"));
  Figure("new clients: new client p99 (us)", peers.Number("canary-p99"));
  Figure("new clients: new client max (us)", peers.Number("canary-max"));
  EXPECT_EQ(peers.Number("load-lost"), 0);
  EXPECT_EQ(peers.Number("canary-lost"), 0);
  EXPECT_EQ(peers.Number("burst-answered"), burst);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
}

}  // namespace
}  // namespace netlace::stress
