// The server's time limits through real sockets on 127.0.0.1, with limits of one second: an
// unfinished request gets 408 and the close, a silent connection and an idle kept-alive one
// are closed, and no limit runs while the peer makes progress or the host holds the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/served_endpoint.hpp"

namespace netlace {
namespace {

using testing::AnsweredAndClosed;
using testing::RawConnection;
using testing::RunBeside;
using testing::Seen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRequestTimeout = "HTTP/1.1 408 Request Timeout";
// A whole interim response with its blank line, so erasing exactly this many characters leaves the
// final answer at the front of what was received.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// All three limits are one second before a test body starts. GoogleTest builds a new fixture for
// each test, so a test that changes a limit does not affect the others.
struct ServerTimeouts : testing::ServedEndpoint {
  ServerTimeouts() {
    endpoint.HeadTimeout(Variant(1));
    endpoint.BodyTimeout(Variant(1));
    endpoint.IdleTimeout(Variant(1));
  }

  // The Error events logged, without their connection number: "10060 text".
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const std::string& e : log.events) {
      // "Error " is 6 characters long, so the search from index 6 finds the space behind the
      // connection number, however many digits that has. "Error 1 10060 text" has that space at 7,
      // and the substring from 8 is "10060 text".
      if (e.rfind("Error ", 0) == 0) errors.push_back(e.substr(e.find(' ', 6) + 1));
    }
    return errors;
  }
};

// Sends bytes (one piece, or one byte every gap), then reads until the server closes.
Seen SendAndReadToClose(int port, const std::string& bytes, Clock::duration gap = {}) {
  // If the connection fails, this untouched value is returned, and the caller's checks on the
  // answer and the close report it.
  Seen seen;
  RawConnection c;
  if (!c.Connect(port)) return seen;
  if (gap == Clock::duration{}) {
    c.Send(bytes);
  } else {
    for (char byte : bytes) {
      // Stops at the first Send that reports failure, so reading starts at once instead of after a
      // pause for each remaining byte.
      if (!c.Send(std::string(1, byte))) break;
      std::this_thread::sleep_for(gap);
    }
  }
  // The read may last 6 seconds against limits of one second, so a server that keeps its limit
  // closes well before the read gives up. PeerClosed is asked afterwards to tell a real close from
  // a read that ran out of time.
  seen.received = c.ReadUntilClose(6s);
  seen.closed = c.PeerClosed();
  return seen;
}

TEST_F(ServerTimeouts, AnUnfinishedRequestIsAnswered408AndClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two cases stop inside the head, the other three have a complete head and lack body
  // bytes: 4 of 100 arrive, 2 of the 16 that chunk size 10 (hexadecimal) announces, and none of 5.
  // This split gives the counts of 2 and 3 expected below.
  const Case cases[] = {
      {"half a request line", "GET /partial-requ"},
      {"an unfinished head", "GET /x HTTP/1.1\r\nHost: a\r\nX-Half: va"},
      {"a partial body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nsome"},
      {"a partial chunk",
       "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab"},
      {"no body after 100 Continue",
       "POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
  };
  constexpr std::size_t kCases = std::size(cases);
  // Sized before the threads start, so each peer writes only its own element, nothing is
  // reallocated and no lock is needed. The elements are read after all peers have been joined.
  std::vector<Seen> seen(kCases);
  // All at once: each waits for its own limit.
  ASSERT_TRUE(RunBeside(loop, [&] {
    std::vector<std::thread> peers;
    for (std::size_t i = 0; i < kCases; ++i)
      peers.emplace_back([&, i] { seen[i] = SendAndReadToClose(port, cases[i].bytes); });
    for (std::thread& peer : peers)
      peer.join();
  }));
  // Finished peers do not prove that the events are logged already, so the loop runs on until they
  // are. The result is not tested here because the count is checked below.
  loop.WaitFor([&] { return log.Count("Disconnected") == static_cast<int>(kCases); }, 3s);
  for (std::size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    Seen& s = seen[i];
    // The case with Expect may receive the interim 100 first. Without removing it, the 408 would
    // not stand at the start of the text.
    if (s.received.rfind(kContinue, 0) == 0) s.received.erase(0, kContinue.size());
    EXPECT_TRUE(AnsweredAndClosed(s, kRequestTimeout));
  }
  EXPECT_EQ(log.Count("Request"), 0);
  EXPECT_EQ(log.Count("Disconnected"), static_cast<int>(kCases));
  const std::vector<std::string> errors = Errors();
  // With exactly five errors in all, the counts of 2 and 3 below account for every one, so no
  // connection reports twice or with another text.
  ASSERT_EQ(errors.size(), kCases);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "10060 The peer did not complete its request head within 1 second; "
                       "answered 408 and closed"),
            2);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "10060 The peer sent nothing of its request body for 1 second; "
                       "answered 408 and closed"),
            3);
}

TEST_F(ServerTimeouts, ASilentConnectionIsClosedWithoutAnAnswer) {
  Seen seen;
  // Empty bytes make a connection that sends nothing at all, so no request has begun that a 408
  // could answer.
  ASSERT_TRUE(RunBeside(loop, [&] { seen = SendAndReadToClose(port, ""); }));
  loop.WaitFor([&] { return log.Count("Disconnected") == 1; }, 3s);
  EXPECT_TRUE(seen.closed);
  EXPECT_EQ(seen.received, "");
  // The whole list is compared, so an additional event or a different order fails as well.
  EXPECT_EQ(log.Of(1), (std::vector<std::string>{"Connected 1",
                                                 "Error 1 10060 The peer sent no request within "
                                                 "1 second of connecting; the connection is "
                                                 "closed",
                                                 "Disconnected 1"}));
}

TEST_F(ServerTimeouts, AnIdleKeptAliveConnectionIsClosedQuietly) {
  std::string answer;
  bool closed = false;
  ASSERT_TRUE(RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    // Without "Connection: close", an HTTP/1.1 connection stays open after the answer, which
    // brings the idle limit into play.
    c.Send("GET /once HTTP/1.1\r\nHost: a\r\n\r\n");
    answer = c.ReadResponse(3s);
    // Nothing more comes, not even an answer: only the end of the stream.
    answer += c.ReadUntilClose(6s);
    closed = c.PeerClosed();
  }));
  loop.WaitFor([&] { return log.Count("Disconnected") == 1; }, 3s);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The search starts at 1 to pass over the status line at position 0. Any later match would be a
  // second answer, such as a 408 sent at the idle limit.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer came: " << answer;
  // No Error event stands in this list: closing an idle connection after a served request is
  // normal, unlike closing one that never sent a request.
  EXPECT_EQ(log.Of(1), (std::vector<std::string>{"Connected 1", "StartTransfer 1", "EndTransfer 1",
                                                 "Request 1 GET /once", "Disconnected 1"}));
}

TEST_F(ServerTimeouts, AHeadThatTricklesIsCutAndABodyThatTricklesIsNot) {
  // The head limit counts from the request's first byte; the body limit from its last one.
  Seen head;
  Seen body;
  ASSERT_TRUE(RunBeside(
      loop,
      [&] {
        // The head has 36 bytes, so at 200 ms each it would take about 7 seconds. The limit of one
        // second, counted from the first byte, ends it after a handful of them.
        std::thread trickledHead([&] {
          head = SendAndReadToClose(port, "GET /slow-head HTTP/1.1\r\nHost: a\r\n\r\n", 200ms);
        });
        std::thread trickledBody([&] {
          RawConnection c;
          // A failed ASSERT in a lambda leaves only that lambda. The test goes on, and the checks
          // on the still empty result fail after the join.
          ASSERT_TRUE(c.Connect(port));
          // "Connection: close" lets the read below end with the answer itself instead of waiting
          // for the idle limit.
          c.Send(
              "POST /slow-body HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: "
              "12\r\n\r\n");
          // Twelve pauses of 200 ms take 2.4 seconds, more than twice the limit, yet no single gap
          // comes near one second. A limit on the whole body would fail here.
          for (char byte : std::string("twelve bytes")) {
            std::this_thread::sleep_for(200ms);
            c.Send(std::string(1, byte));
          }
          body.received = c.ReadUntilClose(6s);
          body.closed = c.PeerClosed();
        });
        trickledHead.join();
        trickledBody.join();
      },
      30s));
  loop.WaitFor([&] { return log.Count("Disconnected") == 2; }, 3s);
  EXPECT_TRUE(AnsweredAndClosed(head, kRequestTimeout));
  EXPECT_EQ(body.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << body.received;
  EXPECT_NE(body.received.find("you asked for /slow-body"), std::string::npos);
  // The two threads connect in either order, so the body's connection may be number 1 or 2. The
  // sum of 1 accepts both and still demands exactly one request.
  EXPECT_EQ(log.Count("Request 2 POST /slow-body") + log.Count("Request 1 POST /slow-body"), 1);
}

TEST_F(ServerTimeouts, NoLimitRunsWhileTheHostHoldsTheAnswer) {
  std::int16_t held = 0;
  // Only notes the connection number and returns without answering, so the request stays open
  // until the posted call below answers it.
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) { held = n; };
  std::string answer;
  bool closed = false;
  ASSERT_TRUE(RunBeside(
      loop,
      [&] {
        RawConnection c;
        ASSERT_TRUE(c.Connect(port));
        c.Send("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
        // The host answers well past every limit.
        std::this_thread::sleep_for(2500ms);
        // The answer is posted to the loop instead of being sent from the peer's thread, so the
        // endpoint and held are used where the events run.
        loop.Post([&] {
          endpoint.AddMessage(held, "late");
          endpoint.SendResponse(held);
        });
        answer = c.ReadResponse(6s);
        // Then the idle limit counts from the answer.
        answer += c.ReadUntilClose(6s);
        closed = c.PeerClosed();
      },
      20s));
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // Covers both phases: no timeout was reported while the answer was held, and the later idle
  // close was quiet. The message is built only when the check fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(ServerTimeouts, ZeroSwitchesALimitOff) {
  endpoint.HeadTimeout(Variant(0));
  // Both flags start with the value that fails the test, so a peer that cannot connect does not
  // pass unnoticed.
  bool closedEarly = true;
  bool closedLater = false;
  ASSERT_TRUE(RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    // Silent for two and a half times the usual limit: with the head limit at one second the
    // connection would be closed by now.
    c.ReadUntilClose(2500ms);
    closedEarly = c.PeerClosed();
    // Switches the limit on again while the connection is open. The close expected next shows that
    // the new value also reaches connections accepted before the change.
    loop.Post([&] { endpoint.HeadTimeout(Variant(1)); });
    c.ReadUntilClose(6s);
    closedLater = c.PeerClosed();
  }));
  EXPECT_FALSE(closedEarly);
  EXPECT_TRUE(closedLater);
}

}  // namespace
}  // namespace netlace
