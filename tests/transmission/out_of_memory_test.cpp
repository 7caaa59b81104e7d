// An allocation that fails while a connection's input is read ends that connection, with
// Error 7 and a 503 where an answer can still be given; the other connections go on, and
// nothing reaches the host's loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/spare_buffers.hpp"
#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/failing_allocation.hpp"
#include "transmission/served_endpoint.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

using OutOfMemory = testing::ServedEndpoint;

TEST_F(OutOfMemory, ABodyThatFindsNoMemoryEndsItsConnectionOnly) {
  // One chunk of 4 MiB: its data is stored as it comes, and the body's storage cannot grow
  // past 256 KiB.
  const std::string upload =
      "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string("400000\r\n") + std::string(4 << 20, 'u') + "\r\n0\r\n\r\n";
  struct {
    std::string received;
  } seen;
  std::string other;
  int failed = 0;
  {
    testing::FailingAllocations failing(256 * 1024);
    ASSERT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection small;
      ASSERT_TRUE(small.Connect(port));
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(upload);
      seen.received = c.ReadUntilClose(3s);
      // A connection that was open all the while is served as before.
      small.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
      other = small.ReadResponse(3s);
    }));
    loop.WaitFor([&] { return log.Count("Disconnected") > 1; }, 3s);
    failed = failing.Failed();
  }
  EXPECT_GE(failed, 1) << "the large allocation failed";
  // The server closes with most of the upload unread, so the peer may see a reset after the
  // answer rather than the end of the stream.
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
      << seen.received.substr(0, 80);
  EXPECT_NE(seen.received.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(ErrorNumbers(), std::vector<int>{errors::kOutOfMemory});
  // Connection 1 is the one that stays; the upload is connection 2.
  EXPECT_EQ(log.Count("Disconnected 2"), 1);
  EXPECT_EQ(log.Count("Request 2"), 0);
  EXPECT_NE(other.find("you asked for /small"), std::string::npos) << other;
  // Once memory is there again, the same upload is read whole.
  log.events.clear();
  const testing::Seen again = Exchange(upload, "HTTP/1.1 200");
  EXPECT_EQ(again.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << again.received.substr(0, 80);
  EXPECT_EQ(log.Count("Request"), 1);
}

TEST(OutOfMemoryOnTheClient, AResponseThatFindsNoMemoryEndsTheWaitWithAnError) {
  MessageLoop loop;
  testing::EventLog log;
  Netlace endpoint(loop, &log);
  testing::ScriptedServer server([](RawConnection& c, int) {
    c.ReadResponse(3s);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'r'));
  });
  endpoint.RemoteHost(Variant("127.0.0.1"));
  endpoint.RemotePort(Variant(server.Port()));
  endpoint.WaitTime(Variant(3));
  // Bodies read earlier on this thread may have left their storage behind, and a spare with
  // room for the answer would be taken without an allocation.
  while (SpareBuffers::Held() > 0)
    SpareBuffers::Take(SpareBuffers::kLeast);
  {
    testing::FailingAllocations failing(256 * 1024);
    EXPECT_EQ(endpoint.SendMessage("GET /big"), 0);
    EXPECT_GE(failing.Failed(), 1);
  }
  EXPECT_FALSE(endpoint.ResponseReceived());
  ASSERT_EQ(log.Count("Error 0 7 "), 1) << (log.events.empty() ? "" : log.events.back());
}

}  // namespace
}  // namespace netlace
