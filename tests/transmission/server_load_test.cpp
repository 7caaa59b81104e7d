// Many clients at once: every request answered exactly once, in order per connection, and
// the nesting of waits stays bounded while SendResponse's waits serve other connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

class Answering : public NetlaceEvents {
 public:
  explicit Answering(Netlace& endpoint) : endpoint_(endpoint) {}
  void Request(std::int16_t nCID, const std::string&, const std::string& url) override {
    ++requests;
    endpoint_.AddMessage(nCID, url);
    endpoint_.SendResponse(nCID);
  }
  int requests = 0;

 private:
  Netlace& endpoint_;
};

TEST(ServerLoad, TwoHundredFiftySixConnectionsSendingBackToBack) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 32;  // 256 connections in all
  constexpr int kRounds = 20;
  MessageLoop loop;
  Netlace endpoint(loop);
  Answering events(endpoint);
  endpoint.SetEvents(&events);
  endpoint.LocalPort(Variant(0));
  const int port = endpoint.LocalPort().ToLong();

  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<RawConnection> connections(kPerThread);
      for (auto& c : connections) {
        if (!c.Connect(port)) ++wrong;
      }
      for (int round = 0; round < kRounds; ++round) {
        // Every connection sends before any reads, so requests arrive back to back.
        for (int i = 0; i < kPerThread; ++i) {
          connections[i].Send("GET /" + std::to_string(t) + "/" + std::to_string(i) + "/" +
                              std::to_string(round) + " HTTP/1.1\r\n\r\n");
        }
        for (int i = 0; i < kPerThread; ++i) {
          const std::string body =
              "/" + std::to_string(t) + "/" + std::to_string(i) + "/" + std::to_string(round);
          const std::string response = connections[i].ReadResponse(10s);
          if (response.size() < body.size() ||
              response.compare(response.size() - body.size(), body.size(), body) != 0) {
            ++wrong;
          }
        }
      }
      ++finished;
      loop.Post([] {});
    });
  }
  loop.ResetDeepestDepth();
  EXPECT_TRUE(loop.WaitFor([&] { return finished.load() == kThreads; }, 120s));
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(events.requests, kThreads * kPerThread * kRounds);
  const int deepest = loop.DeepestDepth();
  std::printf("deepest nesting of notices with 256 connections: %d\n", deepest);
  // Each connection can stand at most once in the stack of waits (its next request waits in
  // the parser's queue), so the nesting is bounded by the number of connections.
  EXPECT_LE(deepest, 2 * kThreads * kPerThread + 2);
}

}  // namespace
}  // namespace netlace
