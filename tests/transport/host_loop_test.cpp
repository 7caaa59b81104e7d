// The message loop driven by the host's own loop: the descriptor and timeout that a poll
// loop uses, the wait hook, and a loop made on the host's io_context.
#include "netlace/message_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"
#include "support/poll_host.hpp"
#include "transport/message_loop_impl.hpp"

namespace netlace {
namespace {

using namespace std::chrono_literals;
using Clock = MessageLoop::Clock;
using testing::PollHost;
using testing::RawConnection;

// Whether the descriptor is readable within timeout.
bool Readable(int descriptor, std::chrono::milliseconds timeout = 0ms) {
  pollfd entry{descriptor, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 && (entry.revents & POLLIN);
}

// Answers every request with "served <url>".
struct Served : NetlaceEvents {
  explicit Served(Netlace& endpoint) : endpoint(endpoint) {
    endpoint.SetEvents(this);
    endpoint.LocalPort(Variant(0));
  }
  void Request(std::int16_t nCID, const std::string&, const std::string& cURL) override {
    endpoint.AddMessage(nCID, "served " + cURL);
    endpoint.SendResponse(nCID, Variant(200));
  }
  int Port() const { return endpoint.LocalPort().ToLong(); }
  Netlace& endpoint;
};

const char* kRequest = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(HostLoop, TheDescriptorIsReadableExactlyWhileWorkWaits) {
  MessageLoop loop;
  const int descriptor = loop.Descriptor();
  EXPECT_EQ(loop.Descriptor(), descriptor);
  EXPECT_FALSE(Readable(descriptor));
  EXPECT_EQ(loop.Timeout(), -1);

  // A task posted on the loop's thread.
  int ran = 0;
  loop.Post([&] { ++ran; });
  EXPECT_TRUE(Readable(descriptor));
  EXPECT_EQ(loop.Timeout(), 0);
  loop.DoEvents();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(Readable(descriptor));
  EXPECT_EQ(loop.Timeout(), -1);

  // A task that posts another: DoEvents runs only what waited, and the descriptor says so.
  loop.Post([&] { loop.Post([&] { ++ran; }); });
  loop.DoEvents();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(Readable(descriptor));
  loop.DoEvents();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(Readable(descriptor));
}

TEST(HostLoop, APostFromAnotherThreadWakesAPollOnTheDescriptor) {
  MessageLoop loop;
  const int descriptor = loop.Descriptor();
  std::atomic<bool> ran{false};
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    loop.Post([&] { ran = true; });
  });
  EXPECT_TRUE(Readable(descriptor, 10s));
  other.join();
  loop.DoEvents();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Readable(descriptor));
}

TEST(HostLoop, ATimerOfTheLoopWakesTheDescriptorWhenDue) {
  MessageLoop loop;
  const int descriptor = loop.Descriptor();
  bool fired = false;
  MessageLoop::Impl::Timer timer(loop.impl().Context());
  timer.expires_after(50ms);
  timer.async_wait([&](const std::error_code& error) { fired = !error; });
  EXPECT_EQ(loop.Timeout(), -1);  // the descriptor tells, not the timeout
  const auto start = Clock::now();
  EXPECT_TRUE(Readable(descriptor, 10s));
  EXPECT_GE(Clock::now() - start, 40ms);
  loop.DoEvents();
  EXPECT_TRUE(fired);
  EXPECT_FALSE(Readable(descriptor));
}

TEST(HostLoop, APollLoopServesAConnectionAndThenStaysAsleep) {
  MessageLoop loop;
  PollHost host(loop);
  Netlace endpoint(loop);
  Served served(endpoint);
  std::string answer;
  std::vector<RawConnection> held(20);
  std::thread peer([&] {
    for (RawConnection& connection : held) {
      connection.Connect(served.Port());
      connection.Send(kRequest);
      answer = connection.ReadResponse();
    }
    host.Quit();
  });
  host.Run();
  peer.join();
  EXPECT_NE(answer.find("\r\n\r\nserved /a"), std::string::npos) << answer;

  // Twenty idle kept-alive connections: the host's loop wakes for its own timer, for the
  // Quit() that the fifth tick posts, and at most once for what the last answer left behind
  // (its send's notice).
  int ticks = 0;
  host.Every(100ms, [&] {
    if (++ticks == 5) host.Quit();
  });
  const long before = host.Polls();
  host.Run();
  EXPECT_LE(host.Polls() - before, 5 + 1 + 1);
}

TEST(HostLoop, AWaitRunsTheHookWithItsDeadlineAndTimeoutHonoursIt) {
  MessageLoop loop;
  loop.Descriptor();
  std::vector<Clock::time_point> deadlines;
  std::vector<int> timeouts;
  loop.SetWaitHook([&](Clock::time_point deadline) {
    deadlines.push_back(deadline);
    timeouts.push_back(loop.Timeout());
    Readable(loop.Descriptor(), std::chrono::milliseconds(timeouts.back()));
    loop.DoEvents();
  });
  std::thread other([&] {
    std::this_thread::sleep_for(30ms);
    loop.Post([] {});
  });
  const auto before = Clock::now();
  EXPECT_FALSE(loop.WaitFor([] { return false; }, 300ms));
  other.join();
  ASSERT_FALSE(deadlines.empty());
  EXPECT_GE(deadlines.front(), before + 300ms);
  EXPECT_LE(deadlines.front(), Clock::now());
  for (int timeout : timeouts) {
    EXPECT_GE(timeout, 0);
    EXPECT_LE(timeout, 300);
  }
  // The wake of the post, then the deadline: not a spin.
  EXPECT_LE(deadlines.size(), 5u);
  // Outside a wait, nothing limits the host's block.
  EXPECT_EQ(loop.Timeout(), -1);
  loop.SetWaitHook({});
}

TEST(HostLoop, AnExceptionOfATaskLeavesTheHostsDoEvents) {
  MessageLoop loop;
  const int descriptor = loop.Descriptor();
  loop.Post([] { throw std::runtime_error("task"); });
  bool after = false;
  loop.Post([&] { after = true; });
  EXPECT_THROW(loop.DoEvents(), std::runtime_error);
  // The task behind it is still announced and runs at the next call.
  EXPECT_TRUE(Readable(descriptor));
  loop.DoEvents();
  EXPECT_TRUE(after);
}

TEST(HostLoop, TheClientResolvesANameWhileThePollLoopWaitsForIt) {
  // The resolution runs on a thread of Asio's, whose result no descriptor announces.
  testing::ScriptedServer server([](RawConnection& c, int) {
    c.ReadResponse();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  MessageLoop loop;
  PollHost host(loop);
  Netlace client(loop);
  client.RemoteHost(Variant("localhost"));
  client.RemotePort(Variant(server.Port()));
  client.AddHeader(0, "Host: localhost");
  EXPECT_EQ(client.SendMessage("GET /"), 0);
  EXPECT_EQ(client.MessageBody(0), "ok");
}

TEST(HostLoop, AnAnswerThatArrivedBeforeTheHookEndsTheWait) {
  // The server keeps the connection open, so only the answer can end each wait. The hook's
  // first pass of each wait sleeps without polling, so the answer is there when the loop
  // next takes in what the kernel holds, right before the hook: the client takes it in
  // without a notice, and the wait must end then rather than block in the hook until its
  // time limit.
  testing::ScriptedServer server([](RawConnection& c, int) {
    while (!c.ReadResponse(3s).empty())
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  MessageLoop loop;
  loop.Descriptor();
  bool slept = false;
  loop.SetWaitHook([&](Clock::time_point) {
    if (!slept) {
      slept = true;
      std::this_thread::sleep_for(50ms);
      return;
    }
    Readable(loop.Descriptor(), std::chrono::milliseconds(loop.Timeout()));
    loop.DoEvents();
  });
  Netlace client(loop);
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(Variant(server.Port()));
  client.Connect();
  for (int i = 0; i < 3; ++i) {
    slept = false;
    client.WaitTime(Variant(30));
    client.AddHeader(0, "Host: 127.0.0.1");
    const auto start = Clock::now();
    EXPECT_EQ(client.SendMessage("GET /"), 0);
    // The hook's sleep and the answer's trip; far from the next thing that would wake the
    // hook (the server's close, 3 s after the answer) and from the time limit.
    EXPECT_LT(Clock::now() - start, 800ms) << "the answer ends the wait, not a later wake-up";
    EXPECT_TRUE(client.ResponseReceived());
    EXPECT_EQ(client.MessageBody(0), "ok");
  }
  loop.SetWaitHook({});
}

TEST(HostLoop, ConnectAndDisconnectWaitThroughTheHostsLoop) {
  testing::ScriptedServer server([](RawConnection& c, int) { c.ReadUntilClose(); });
  struct Events : NetlaceEvents {
    void Connected(std::int16_t nCID) override {
      seen.push_back("Connected " + std::to_string(nCID));
    }
    void Disconnected(std::int16_t nCID) override {
      seen.push_back("Disconnected " + std::to_string(nCID));
    }
    std::vector<std::string> seen;
  } events;
  MessageLoop loop;
  PollHost host(loop);
  Netlace client(loop, &events);
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(Variant(server.Port()));
  const long before = host.Polls();
  client.Connect();
  client.Disconnect();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"Connected 0", "Disconnected 0"}));
  EXPECT_GT(host.Polls(), before);  // the waits blocked in the host's poll()
}

// A loop on the host's io_context, with a concurrency hint of 1 as a single-threaded host
// would make it (Asio then keeps handlers made ready inside a handler in a private queue).
struct OnHostContext : ::testing::Test {
  asio::io_context context{1};
  MessageLoop loop{context};
};

TEST_F(OnHostContext, TheHostsRunDeliversPostedTasksAndServes) {
  Netlace endpoint(loop);
  Served served(endpoint);
  std::string answer;
  loop.Post([] {});
  std::thread peer([&] {
    RawConnection connection;
    connection.Connect(served.Port());
    connection.Send(kRequest);
    answer = connection.ReadResponse();
    asio::post(context, [&] { context.stop(); });
  });
  auto work = asio::make_work_guard(context);
  context.run();
  peer.join();
  EXPECT_NE(answer.find("\r\n\r\nserved /a"), std::string::npos) << answer;
}

TEST_F(OnHostContext, AWaitInsideAHostHandlerRunsTheHostsOtherHandlers) {
  Netlace endpoint(loop);
  Served served(endpoint);
  Netlace client(loop);
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(Variant(served.Port()));
  std::int16_t sent = -1;
  bool ranInside = false;
  asio::post(context, [&] {
    asio::post(context, [&] { ranInside = true; });
    // The server answers inside this wait, on the same context, and so does the host's
    // handler posted just before.
    client.AddHeader(0, "Host: 127.0.0.1");
    sent = client.SendMessage("GET /b");
    EXPECT_TRUE(ranInside);
    context.stop();
  });
  context.run();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(client.MessageBody(0), "served /b");
}

TEST_F(OnHostContext, AnExceptionOfATaskLeavesTheHostsRun) {
  loop.Post([] { throw std::runtime_error("task"); });
  EXPECT_THROW(context.run(), std::runtime_error);
}

}  // namespace
}  // namespace netlace
