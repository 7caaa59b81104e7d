// Calls on connection 0 from inside another call's wait: a server whose Request handler
// fetches from a slow upstream while more requests arrive, and calls from the client's own
// events. The inner call is refused (30007) and the outer one keeps its request and response.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/client_fixture.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using testing::ScriptedServer;
using namespace std::chrono_literals;

class ClientNesting : public testing::ClientFixture {};

// An upstream that answers each request on a connection after a pause, with the request's
// target as the body; it notes every request it reads.
ScriptedServer SlowUpstream(testing::ClientFixture& test, std::chrono::milliseconds pause) {
  return ScriptedServer([&test, pause](RawConnection& c, int) {
    for (;;) {
      const std::string request = c.ReadResponse(3s);
      if (request.empty()) return;
      test.Note(request);
      std::this_thread::sleep_for(pause);
      const std::size_t start = request.find(' ') + 1;
      const std::string target = request.substr(start, request.find(' ', start) - start);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
             target);
    }
  });
}

TEST_F(ClientNesting, AFetchInsideARequestHandlerKeepsItsOwnResponse) {
  // The endpoint serves /a, /b and /c by fetching /up/a and so on from the upstream. The
  // three requests arrive together; the first fetch waits for the slow upstream, and the
  // other two requests are raised inside that wait, where their fetch is refused.
  ScriptedServer upstream = SlowUpstream(*this, 300ms);
  Use(upstream);
  endpoint.LocalPort(Variant(0));
  std::vector<int> refusals;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    try {
      endpoint.AddHeader(0, "X-For: " + url);
      endpoint.SendMessage("GET /up" + url);
      endpoint.AddMessage(n, endpoint.MessageBody(0));
      endpoint.SendResponse(n, 200);
    } catch (const AutomationError& error) {
      refusals.push_back(error.Number());
      endpoint.AddHeader(n, "Retry-After: 1");
      endpoint.SendResponse(n, 503);
    }
  };
  const int port = endpoint.LocalPort().ToLong();
  std::vector<std::string> answers(4);
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection peers[3];
    const char* paths[] = {"/a", "/b", "/c"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(peers[i].Connect(port));
      peers[i].Send(std::string("GET ") + paths[i] + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 3; ++i)
      answers[i] = peers[i].ReadResponse(5s);
    // Once the fetch is over, the next request is served as usual, with its own answer.
    peers[0].Send("GET /d HTTP/1.1\r\nHost: x\r\n\r\n");
    answers[3] = peers[0].ReadResponse(5s);
  }));
  int served = 0;
  for (int i = 0; i < 3; ++i) {
    const auto [head, body] = testing::SplitHead(answers[i]);
    if (head.rfind("HTTP/1.1 200", 0) == 0) {
      ++served;
      EXPECT_EQ(body, std::string("/up/") + "abc"[i]) << "request " << i;
    } else {
      EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << answers[i];
    }
  }
  EXPECT_EQ(served, 1);
  EXPECT_EQ(refusals, (std::vector<int>{errors::kClientBusy, errors::kClientBusy}));
  EXPECT_EQ(testing::SplitHead(answers[3]).second, "/up/d");
  // Only the two fetches that ran reached the upstream, one after the other on one
  // connection; the refused ones sent nothing and left no line queued behind.
  const std::vector<std::string> seen = Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].rfind("GET /up/d HTTP/1.1\r\n", 0), 0u) << seen[1];
  EXPECT_EQ(seen[1].find("X-For: "), seen[1].rfind("X-For: ")) << seen[1];
  EXPECT_EQ(upstream.Accepted(), 1);
}

TEST_F(ClientNesting, AHostCanDeferTheFetchesThatWereRefused) {
  // The README's other way: a refused request is noted and served by the handler whose fetch
  // ran, once that fetch is over.
  ScriptedServer upstream = SlowUpstream(*this, 200ms);
  Use(upstream);
  endpoint.LocalPort(Variant(0));
  std::vector<std::pair<std::int16_t, std::string>> deferred;
  const auto serve = [&](std::int16_t n, const std::string& url) {
    endpoint.SendMessage("GET /up" + url);
    endpoint.AddMessage(n, endpoint.MessageBody(0));
    endpoint.SendResponse(n, 200);
  };
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    try {
      serve(n, url);
    } catch (const AutomationError& error) {
      if (error.Number() != errors::kClientBusy) throw;
      deferred.emplace_back(n, url);
      return;
    }
    while (!deferred.empty()) {
      const auto [next, nextUrl] = deferred.front();
      deferred.erase(deferred.begin());
      serve(next, nextUrl);
    }
  };
  const int port = endpoint.LocalPort().ToLong();
  std::vector<std::string> answers(3);
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection peers[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(peers[i].Connect(port));
      peers[i].Send(std::string("GET /") + "abc"[i] + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (int i = 0; i < 3; ++i)
      answers[i] = peers[i].ReadResponse(5s);
  }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testing::SplitHead(answers[i]).second, std::string("/up/") + "abc"[i]) << i;
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(upstream.Accepted(), 1);
}

// Calls a member from the client's own Header event, inside the outer SendMessage's wait.
struct HeaderCaller : testing::EventLog {
  std::function<void()> call;
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) override {
    EventLog::Header(nCID, cField, cValue);
    if (nCID == 0 && call) std::exchange(call, nullptr)();
  }
};

TEST_F(ClientNesting, ConnectDisconnectAndSendMessageInsideAWaitAreRefused) {
  ScriptedServer upstream = SlowUpstream(*this, 0ms);
  Use(upstream);
  HeaderCaller events;
  endpoint.SetEvents(&events);
  const std::function<void()> inner[] = {[&] { endpoint.Connect(); },
                                         [&] { endpoint.Disconnect(); },
                                         [&] { endpoint.SendMessage("GET /inner"); }};
  for (const auto& member : inner) {
    int number = 0;
    events.call = [&] {
      endpoint.WaitTime(Variant(7));  // for the next request: this one's wait is set
      try {
        member();
      } catch (const AutomationError& error) {
        number = error.Number();
      }
    };
    endpoint.AddHeader(0, "X-Outer: 1");
    EXPECT_EQ(endpoint.SendMessage("GET /outer"), 0);
    EXPECT_EQ(number, errors::kClientBusy);
    EXPECT_TRUE(endpoint.ResponseReceived());
    EXPECT_EQ(endpoint.MessageBody(0), "/outer");
    EXPECT_EQ(netlace::testing::Internals(endpoint).client.Socket().State(), kStateConnected);
    EXPECT_FLOAT_EQ(netlace::testing::Internals(endpoint).table[0].WaitTime, 7.0f);
  }
  const std::vector<std::string> seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const std::string& request : seen)
    EXPECT_EQ(request.rfind("GET /outer HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(events.Count("Connected 0"), 1);
  EXPECT_EQ(events.Count("Disconnected 0"), 0);
}

}  // namespace
}  // namespace netlace
