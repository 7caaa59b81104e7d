// The client's connection against scripted servers on 127.0.0.1: when it ends, and the
// Disconnected event that reports each end once, whoever ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/client_fixture.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using testing::ScriptedServer;
using namespace std::chrono_literals;

class ClientEnd : public testing::ClientFixture {};

struct Ending {
  const char* name;
  std::string response;  // the server's answer to the one request
  bool serverCloses;     // the server closes right after it
  bool loopSeesClose;    // the loop runs until the close is reported, before the host goes on
  bool hostDisconnects;  // the host calls Disconnect() afterwards
  const char* error;     // the Error event that comes before the end, if any
};

TEST_F(ClientEnd, EveryEndOfTheConnectionIsReportedOnce) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const Ending cases[] = {
      {"connectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, false, false, nullptr},
      {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false, false, nullptr},
      {"moreThanTheResponse", ok + "HTTP/1.1 200 OK\r\n\r\n", false, false, false, nullptr},
      {"malformed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false,
       false, "Error 0 31003"},
      {"hostDisconnects", ok, false, false, true, nullptr},
      {"serverClosesSeen", ok, true, true, true, nullptr},
      {"serverClosesUnseen", ok, true, false, true, nullptr},
  };
  for (const Ending& k : cases) {
    ScriptedServer server([&](RawConnection& c, int) {
      c.ReadResponse();
      c.Send(k.response);
      if (!k.serverCloses) c.ReadUntilClose(3s);
    });
    Use(server);
    log.events.clear();
    EXPECT_EQ(endpoint.SendMessage("GET /"), 0) << k.name;
    if (k.loopSeesClose) {
      loop.WaitFor([&] { return log.Count("Disconnected 0") == 1; }, 3s);
    } else if (k.serverCloses) {
      std::this_thread::sleep_for(200ms);  // the close arrives while nobody pumps the loop
    }
    if (k.hostDisconnects) endpoint.Disconnect();
    std::vector<std::string> expected{"Connected 0", "Disconnected 0"};
    if (k.error != nullptr) expected.insert(expected.begin() + 1, k.error);
    EXPECT_EQ(Lifecycle(), expected) << k.name;
    endpoint.Disconnect();
    EXPECT_EQ(log.Count("Disconnected 0"), 1) << k.name << ": a second close reported again";
  }
}

// A kept-alive server that answers every request on a connection with its name.
ScriptedServer Named(const std::string& name) {
  return ScriptedServer([name](RawConnection& c, int) {
    while (!c.ReadResponse(3s).empty()) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) + "\r\n\r\n" +
             name);
    }
  });
}

TEST_F(ClientEnd, ANewTargetGetsANewConnection) {
  ScriptedServer a = Named("a");
  ScriptedServer b = Named("b");
  const auto fetch = [&] {
    EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
    return endpoint.MessageBody(0);
  };
  Use(a);
  EXPECT_EQ(fetch(), "a");
  Use(a);  // the same value again: the connection stays
  EXPECT_EQ(fetch(), "a");
  Use(b);
  EXPECT_EQ(fetch(), "b");
  Use(a);
  endpoint.Connect();  // Connect makes the change as well
  EXPECT_EQ(fetch(), "a");
  endpoint.RemoteHost(Variant("localhost"));  // the same server by another name
  EXPECT_EQ(fetch(), "a");
  endpoint.RemoteHost(Variant("LocalHost"));  // names are compared without regard to case
  EXPECT_EQ(fetch(), "a");
  EXPECT_EQ(a.Accepted(), 3);
  EXPECT_EQ(b.Accepted(), 1);
  const std::vector<std::string> lifecycle = Lifecycle();
  EXPECT_EQ(std::count(lifecycle.begin(), lifecycle.end(), "Connected 0"), 4);
  EXPECT_EQ(std::count(lifecycle.begin(), lifecycle.end(), "Disconnected 0"), 3);
}

}  // namespace
}  // namespace netlace
