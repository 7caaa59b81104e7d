// TLS load on one server: a thousand TLS connections open at once, what each costs while it
// is idle, and a long run of requests over all of them; every request must be answered with
// its own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "stress/forked_peers.hpp"
#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "stress/tls_peer.hpp"
#include "support/loopback_peer.hpp"
#include "support/self_signed.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr int kThreads = 8;

std::string Get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: stress\r\n\r\n";
}

// In the child: kThreads threads open their share of kConnections connections with
// connect(i) and say "all-connected" once every one is open and idle; after a pause in which
// the server is measured, each thread sends its share of requests round the connections,
// one at a time, and reads every answer.
template <typename Peer>
void HoldThenRequest(ForkedPeers& out, long requests, const std::function<bool(Peer&)>& connect,
                     const std::function<bool(Peer&, const std::string&)>& send,
                     const std::function<std::string(Peer&)>& read) {
  std::atomic<int> ready{0};
  std::atomic<long> failures{0};
  std::atomic<long> lost{0};
  std::vector<Latencies> latency(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Peer> peers(static_cast<std::size_t>(kConnections / kThreads));
      for (Peer& peer : peers) {
        if (!connect(peer)) ++failures;
      }
      if (++ready == kThreads) out.Say("all-connected 1");
      std::this_thread::sleep_for(1500ms);
      const long mine = requests / kThreads;
      Latencies& samples = latency[static_cast<std::size_t>(t)];
      samples.reserve(static_cast<std::size_t>(mine));
      for (long j = 0; j < mine; ++j) {
        Peer& peer = peers[static_cast<std::size_t>(j) % peers.size()];
        const std::string url = "/tls/" + std::to_string(t) + "/" + std::to_string(j);
        const Clock::time_point start = Clock::now();
        if (send(peer, Get(url)) && IsAnswer(read(peer), url)) {
          samples.push_back(Micros(start, Clock::now()));
        } else {
          ++lost;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  Latencies all;
  for (Latencies& part : latency)
    all.insert(all.end(), part.begin(), part.end());
  out.Say("connect-failures " + std::to_string(failures.load()));
  out.Say("lost " + std::to_string(lost.load()));
  out.Say("p50 " + std::to_string(Percentile(all, 50)));
  out.Say("p99 " + std::to_string(Percentile(all, 99)));
}

struct Outcome {
  long heapPerIdleConnection = 0;  // bytes
  long rssPerIdleConnection = 0;   // bytes
  int openAtOnce = 0;
  long long lost = -1;
  long long connectFailures = -1;
};

// Runs the peers of HoldThenRequest against server and measures it while they are idle.
template <typename Peer>
Outcome Measure(StressServer& server, long requests, const std::function<bool(Peer&)>& connect,
                const std::function<bool(Peer&, const std::string&)>& send,
                const std::function<std::string(Peer&)>& read) {
  // Warm-up: the allocator's pools, OpenSSL's tables and the loop's buffers exist before the
  // first figure is read.
  server.RunPeers(
      kThreads,
      [&](int i) {
        Peer peer;
        const std::string url = "/warm/" + std::to_string(i);
        if (connect(peer) && send(peer, Get(url))) read(peer);
      },
      60s);
  server.PumpUntil([&] { return server.OpenConnections() == 0; }, 10s);
  server.requests = 0;
  const long heapBefore = HeapInUseKb();
  const long rssBefore = TrimmedRssKb();
  Outcome run;
  ForkedPeers peers([&](ForkedPeers& out) { HoldThenRequest(out, requests, connect, send, read); });
  bool measured = false;
  const Clock::time_point deadline = Clock::now() + Scaled(120s, 600s);
  while (!peers.Done() && Clock::now() < deadline) {
    server.PumpUntil(
        [&] { return peers.Done() || (!measured && peers.Value("all-connected") != ""); }, 50ms);
    if (!measured && peers.Value("all-connected") != "") {
      // The last handshakes and Connected events are done within this pause.
      server.PumpUntil([] { return false; }, 300ms);
      measured = true;
      run.openAtOnce = server.OpenConnections();
      run.heapPerIdleConnection = (HeapInUseKb() - heapBefore) * 1024 / kConnections;
      run.rssPerIdleConnection = (RssKb() - rssBefore) * 1024 / kConnections;
    }
  }
  EXPECT_TRUE(peers.Done()) << "the peers did not finish: " << peers.Report();
  EXPECT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s));
  run.lost = peers.Number("lost");
  run.connectFailures = peers.Number("connect-failures");
  Figure("request p50 (us)", peers.Number("p50"));
  Figure("request p99 (us)", peers.Number("p99"));
  return run;
}

TEST(TlsLoad, AThousandTlsConnectionsHeldThenKeptBusy) {
  const long requests = Scaled(40'000L, 100'000L);
  testing::SelfSignedFiles files;
  ASSERT_FALSE(files.certificate.empty()) << "openssl could not make a certificate";
  ASSERT_GE(RaiseDescriptorLimit(2 * kConnections + 1024), 2 * kConnections + 256)
      << "cannot raise the descriptor limit far enough";

  // The same run over plain TCP first: the difference is what TLS costs.
  StressServer plainServer;
  const Outcome plain = Measure<RawConnection>(
      plainServer, kThreads * 10, [&](RawConnection& c) { return c.Connect(plainServer.Port()); },
      [](RawConnection& c, const std::string& bytes) { return c.Send(bytes); },
      [](RawConnection& c) { return c.ReadResponse(30s); });
  Figure("plain: heap bytes per idle connection", plain.heapPerIdleConnection);
  Figure("plain: RSS bytes per idle connection", plain.rssPerIdleConnection);

  StressServer server(files.certificate, files.key);
  const Outcome tls = Measure<TlsPeer>(
      server, requests, [&](TlsPeer& p) { return p.Connect(server.Port()); },
      [](TlsPeer& p, const std::string& bytes) { return p.Send(bytes); },
      [](TlsPeer& p) { return p.ReadResponse(); });
  Figure("TLS connections held at once", tls.openAtOnce);
  Figure("TLS: heap bytes per idle connection", tls.heapPerIdleConnection);
  Figure("TLS: RSS bytes per idle connection", tls.rssPerIdleConnection);
  Figure("TLS requests", requests);
  Figure("TLS requests answered", server.requests);
  Figure("TLS requests lost", tls.lost);

  EXPECT_EQ(tls.connectFailures, 0);
  EXPECT_EQ(tls.lost, 0);
  EXPECT_GE(tls.openAtOnce, kConnections);
  EXPECT_EQ(server.requests, requests);
  EXPECT_EQ(server.connected, server.disconnected);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
  if (!SanitizedBuild()) {
    // OpenSSL's record buffers go back while a connection is idle: what stays is its
    // session, a few KiB (a buffer of each direction would be 34 KiB more).
    EXPECT_LT(tls.heapPerIdleConnection - plain.heapPerIdleConnection, 16 * 1024);
  }
}

}  // namespace
}  // namespace netlace::stress
