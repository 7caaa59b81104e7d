// A peer's close that arrives in the same segment as its last request: the read that takes
// the request returns less than it had room for, and the end of the stream waits behind it
// with no further readiness to report it. The server must still see the close, whether its
// loop reads after each answer or, with more than a few hundred sockets, only on readiness.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <vector>

#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using namespace std::chrono_literals;

const std::string kRequest = "GET /last HTTP/1.1\r\nHost: a\r\n\r\n";

// Sends a first request and reads its answer, then the second one corked with the end of the
// stream, so that both leave in one segment; true when the server answers and closes.
bool SecondRequestEndsTheStream(int port) {
  RawConnection c;
  if (!c.Connect(port) || !c.Send(kRequest) || c.ReadResponse().empty()) return false;
  const int on = 1;
  if (setsockopt(c.Descriptor(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return false;
  if (!c.Send(kRequest)) return false;
  c.ShutdownWrite();
  const std::string rest = c.ReadUntilClose(2s);
  return c.PeerClosed() && rest.find("/last") != std::string::npos;
}

TEST(EndWithRequest, TheServerSeesACloseThatCameWithTheLastRequest) {
  for (const int idle : {0, 600}) {
    SCOPED_TRACE(idle);
    ASSERT_GE(RaiseDescriptorLimit(2 * idle + 256), 2 * idle + 64);
    StressServer server;
    const int port = server.Port();
    int closed = 0;
    ASSERT_TRUE(server.RunPeers(
        1,
        [&](int) {
          std::vector<RawConnection> quiet(static_cast<std::size_t>(idle));
          for (RawConnection& q : quiet)
            q.Connect(port);
          for (int i = 0; i < 10; ++i)
            closed += SecondRequestEndsTheStream(port) ? 1 : 0;
        },
        60s));
    EXPECT_EQ(closed, 10);
  }
}

}  // namespace
}  // namespace netlace::stress
