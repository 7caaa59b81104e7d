// The end of a server connection: the host closes one itself (CloseConnection, from any
// event), and an ended connection's entry gives its memory back once the host's handlers have
// returned to the loop, keeping a small last message readable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/served_endpoint.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

using ConnectionEnd = testing::ServedEndpoint;

using netlace::testing::ErrorNumber;

// A host that answers an upload itself once it has seen 64 KiB of it, and drops the client:
// the rest of the body is never read nor stored.
TEST_F(ConnectionEnd, TheHostAnswers413FromTransferAndClosesTheConnection) {
  std::size_t seen = 0;
  std::size_t storedAtClose = 0;
  bool answered = false;
  log.onTransfer = [&](std::int16_t n, const std::string& data) {
    seen += data.size();
    if (answered || seen < 64 * 1024) return;
    answered = true;
    endpoint.AddHeader(n, "Connection: close");
    endpoint.AddMessage(n, "too large\n");
    endpoint.SendResponse(n, Variant(413));
    endpoint.CloseConnection(n);
    endpoint.CloseConnection(n);  // once closed, nothing more happens
  };
  log.onDisconnected = [&](std::int16_t n) {
    storedAtClose = netlace::testing::Internals(endpoint).table[n].InputBody.Size();
  };
  std::string received;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n");
    const std::string piece(64 * 1024, 'u');
    for (int i = 0; i < 512 && c.Send(piece); ++i) {
    }
    received = c.ReadUntilClose(3s);
    EXPECT_TRUE(c.PeerClosed());
  }));
  loop.WaitFor([&] { return log.Count("Disconnected") > 0; }, 3s);
  EXPECT_EQ(received.rfind("HTTP/1.1 413 ", 0), 0u) << received.substr(0, 80);
  EXPECT_NE(received.find("\r\n\r\ntoo large\n"), std::string::npos);
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"Connected 1", "StartTransfer 1", "Disconnected 1"}));
  EXPECT_LT(storedAtClose, 4u << 20) << "the upload was not read on";
}

TEST_F(ConnectionEnd, CloseConnectionEndsAConnectionOnceLikeAPeersClose) {
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    endpoint.CloseConnection(n);  // no answer
  };
  std::string received;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    received = c.ReadUntilClose(3s);
    EXPECT_TRUE(c.PeerClosed());
  }));
  loop.WaitFor([&] { return log.Count("Disconnected") > 0; }, 3s);
  EXPECT_EQ(received, "");
  EXPECT_EQ(log.Count("Request"), 1) << "nothing after the close is read";
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
  EXPECT_EQ(log.Count("Error"), 0);
  // A closed connection, connection 0 and one outside the table.
  EXPECT_EQ(ErrorNumber([&] { endpoint.CloseConnection(1); }), 0);
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
  EXPECT_EQ(ErrorNumber([&] { endpoint.CloseConnection(0); }), errors::kWrongState);
  EXPECT_EQ(ErrorNumber([&] { endpoint.CloseConnection(9); }), errors::kSubscriptOutOfRange);
}

// The last message of an ended connection stays readable in its Disconnected event, and for
// a message within the small bound also afterwards; a larger one goes once the loop turns.
TEST_F(ConnectionEnd, AnEndedConnectionKeepsOnlyASmallLastMessage) {
  Component& c = netlace::testing::Internals(endpoint);
  struct Case {
    const char* name;
    std::string body;
    bool peerCloses;  // the peer closes after its request, else the server after its answer
  };
  const Case cases[] = {
      {"a small body, closed by the server", "small", false},
      {"a body of 1 MiB, closed by the server", std::string(1 << 20, 'b'), false},
      {"a body of 1 MiB, closed by the peer", std::string(1 << 20, 'p'), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.events.clear();
    std::string readInDisconnected;
    log.onDisconnected = [&](std::int16_t n) { readInDisconnected = endpoint.MessageBody(n); };
    ASSERT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection peer;
      ASSERT_TRUE(peer.Connect(port));
      peer.Send("POST /up HTTP/1.1\r\nHost: x\r\n" +
                std::string(k.peerCloses ? "" : "Connection: close\r\n") +
                "Content-Length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
      peer.ReadResponse(3s);
      if (!k.peerCloses) peer.ReadUntilClose(3s);
    }));
    ASSERT_TRUE(loop.WaitFor([&] { return log.Count("Disconnected 1") == 1; }, 3s));
    EXPECT_EQ(readInDisconnected, k.body);
    loop.DoEvents();  // the turn of the loop after the end
    EXPECT_LE(c.table.Footprint(1), ConnectionTable::kKeptAfterRelease);
    const bool small = k.body.size() < ConnectionTable::kKeptAfterRelease;
    EXPECT_EQ(endpoint.MessageBody(1), small ? k.body : "");
    EXPECT_EQ(endpoint.Header(1, "Host"), small ? "x" : "");
    EXPECT_EQ(endpoint.RemoteHostIP(1), "127.0.0.1");
  }
}

}  // namespace
}  // namespace netlace
