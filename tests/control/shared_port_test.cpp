// One instance per thread on a shared port: ReusePort lets the listeners of instances on
// their own threads and loops share a port, and the system spreads the connections.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using namespace std::chrono_literals;
using netlace::testing::ErrorNumber;
using netlace::testing::RawConnection;

// Answers every request with the name of its instance.
class NamedHost : public NetlaceEvents {
 public:
  NamedHost(Netlace& endpoint, std::string name) : endpoint_(endpoint), name_(std::move(name)) {}
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddMessage(nCID, name_);
    endpoint_.SendResponse(nCID);
    ++answered;
  }
  std::atomic<int> answered{0};

 private:
  Netlace& endpoint_;
  std::string name_;
};

// An instance on a thread of its own: its loop, endpoint and host are made, used and
// destroyed there; the test thread only posts the Quit.
class ThreadedInstance {
 public:
  ThreadedInstance(std::string name, int port) {
    std::promise<int> bound;
    std::future<int> listening = bound.get_future();
    thread_ = std::thread([this, name, port, bound = std::move(bound)]() mutable {
      MessageLoop loop;
      {
        Netlace endpoint(loop);
        NamedHost host(endpoint, name);
        endpoint.SetEvents(&host);
        endpoint.ReusePort(true);
        endpoint.LocalPort(Variant(port));
        loop_ = &loop;
        bound.set_value(endpoint.LocalPort().ToLong());
        loop.Run();
        answered_ = host.answered.load();
      }
      loop.DoEvents();
    });
    port_ = listening.get();
  }
  ~ThreadedInstance() { Stop(); }

  int Port() const noexcept { return port_; }
  // Ends the loop and the thread; returns how many requests the instance answered.
  int Stop() {
    if (thread_.joinable()) {
      MessageLoop* loop = loop_.load();
      loop->Post([loop] { loop->Quit(); });
      thread_.join();
    }
    return answered_;
  }

 private:
  std::thread thread_;
  std::atomic<MessageLoop*> loop_{nullptr};
  int port_ = 0;
  int answered_ = 0;
};

TEST(SharedPort, ReusePortIsSetBeforeLocalPortAndFixedByListening) {
  MessageLoop loop;
  Netlace endpoint(loop);
  EXPECT_FALSE(endpoint.ReusePort());
  endpoint.ReusePort(true);
  EXPECT_TRUE(endpoint.ReusePort());
  endpoint.LocalPort(Variant(0));
  EXPECT_EQ(ErrorNumber([&] { endpoint.ReusePort(false); }), errors::kWrongState);
  EXPECT_TRUE(endpoint.ReusePort());
}

TEST(SharedPort, InstancesOnTwoThreadsShareThePortAndBothGetConnections) {
  ThreadedInstance first("first", 0);
  ThreadedInstance second("second", first.Port());
  ASSERT_EQ(second.Port(), first.Port());

  // A listener that does not ask to share the port finds it taken, on any thread.
  {
    MessageLoop loop;
    Netlace alone(loop);
    EXPECT_EQ(ErrorNumber([&] { alone.LocalPort(Variant(first.Port())); }), errors::kAddressInUse);
  }

  // Each new connection comes from another port, so the system's hash sends them to both
  // (all 40 to one listener would happen with a chance of 2 in 2^40).
  std::array<int, 2> served{};
  for (int i = 0; i < 40; ++i) {
    RawConnection peer;
    ASSERT_TRUE(peer.Connect(first.Port()));
    ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = peer.ReadUntilClose(5s);
    ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;
    const bool fromFirst = answer.ends_with("\r\n\r\nfirst");
    ASSERT_TRUE(fromFirst || answer.ends_with("\r\n\r\nsecond")) << answer;
    ++served[fromFirst ? 0 : 1];
  }
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[1], 0);
  EXPECT_EQ(first.Stop(), served[0]);
  EXPECT_EQ(second.Stop(), served[1]);
}

}  // namespace
}  // namespace netlace
