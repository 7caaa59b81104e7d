// A line end inside a line the host gives (a header line, a status, a request line) is
// refused before anything is queued or sent: a value copied from a user cannot add lines or
// a message of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using testing::ScriptedServer;
using namespace std::chrono_literals;

using testing::ErrorNumber;

// Values as a host might copy them from a user.
const char* const kInjected[] = {"a\r\nSet-Cookie: x=1", "a\nSet-Cookie: x=1", "a\rb", "\r\n"};

// Tries each injected value in a header line and in a status from within the Request event, then
// answers normally on the same connection. That answer shows that the refusals neither used up the
// response nor left part of a line in it.
TEST(HostText, AServerRefusesLineEndsInHeaderLinesAndTheStatus) {
  MessageLoop loop;
  testing::EventLog log;
  Netlace endpoint(loop, &log);
  endpoint.LocalPort(Variant(0));
  std::vector<int> numbers;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddHeader(n, "X-Kept: 1");
    for (const char* value : kInjected) {
      numbers.push_back(
          ErrorNumber([&] { endpoint.AddHeader(n, std::string("X-Name: ") + value); }));
      // The value is glued to the number, as in "200" followed by CR LF, so even a line end with
      // nothing behind it has to be refused.
      numbers.push_back(
          ErrorNumber([&] { endpoint.SendResponse(n, Variant(std::string("200") + value)); }));
    }
    // Only lines of the head are restricted. This body counts 29 bytes, with CR LF as two and the
    // lone LF as one, which is the Content-Length expected below.
    endpoint.AddMessage(n, "line\r\nends\nare free in a body");
    endpoint.SendResponse(n);
  };
  std::string received;
  EXPECT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(endpoint.LocalPort().ToLong()));
    // Asking for the close lets ReadUntilClose return once the answer is complete.
    c.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    received = c.ReadUntilClose(3s);
  }));
  // Two attempts for each of the four values give eight numbers, all the same; a call that went
  // through would show up as a different number.
  EXPECT_EQ(numbers, std::vector<int>(2 * std::size(kInjected), errors::kLineEndInText));
  const auto [head, body] = testing::SplitHead(received);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // The three lines are matched as one run, so a refused line that slipped in between them would
  // fail the test too.
  EXPECT_NE(head.find("\r\nX-Kept: 1\r\nConnection: close\r\nContent-Length: 29"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << head;
  EXPECT_EQ(body, "line\r\nends\nare free in a body");
}

TEST(HostText, TheClientRefusesLineEndsInTheRequestLineAndSendsNothing) {
  std::mutex mutex;
  // Filled by the server's script and read by the test body, so both sides take the mutex.
  std::vector<std::string> requests;
  ScriptedServer server([&](RawConnection& c, int) {
    const std::string request = c.ReadResponse();
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  MessageLoop loop;
  Netlace endpoint(loop);
  endpoint.RemoteHost(Variant("127.0.0.1"));
  endpoint.RemotePort(Variant(server.Port()));
  // Queued before the refused calls, to prove that they do not clear the lines already waiting.
  endpoint.AddHeader(0, "X-Kept: 1");
  for (const char* value : kInjected) {
    EXPECT_EQ(ErrorNumber([&] { endpoint.SendMessage(std::string("GET /") + value); }),
              errors::kLineEndInText)
        << "request line GET /" << testing::SplitHead(value).first;
    EXPECT_EQ(ErrorNumber([&] { endpoint.AddHeader(0, std::string("X-Name: ") + value); }),
              errors::kLineEndInText);
  }
  EXPECT_EQ(server.Accepted(), 0) << "no connection was even made";
  // What was queued before stays queued for the next request.
  ASSERT_EQ(endpoint.SendMessage("GET /ok"), 0);
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly one request arrived, the valid one, so none of the refused request lines was held back
  // and sent with it.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("GET /ok HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("\r\nX-Kept: 1\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("Set-Cookie"), std::string::npos) << requests[0];
}

}  // namespace
}  // namespace netlace
