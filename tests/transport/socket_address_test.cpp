// The addresses a socket listens on and connects to: IPv4, IPv6 and every interface.
#include "transport/socket_control.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netlace/automation_error.hpp"
#include "notice_log.hpp"

namespace netlace {
namespace {

using namespace std::chrono_literals;
using test::NoticeLog;

// A listener on one local address and a port the system picks, which accepts every request.
struct AddressRig {
  explicit AddressRig(const std::string& address) {
    listener.LocalAddress(address);
    listener.LocalPort(0);
    listener.Listen();
    serverLog.onConnectionRequest = [this](SocketControl&, std::int32_t requestId) {
      accepted.push_back(std::make_unique<SocketControl>(loop, &serverLog, 1));
      accepted.back()->Accept(requestId);
    };
  }

  // Connects to host on the listener's port; true when the connection came about (false
  // after its Error notice).
  bool ConnectFrom(const std::string& host) {
    client = std::make_unique<SocketControl>(loop, &clientLog, 0);
    client->RemoteHost(host);
    client->RemotePort(listener.LocalPort());
    client->Connect();
    EXPECT_TRUE(loop.WaitFor(
        [&] { return clientLog.Count("Connect 0") + clientLog.Count("Error 0") > 0; }, 5s));
    if (clientLog.Count("Connect 0") == 0) return false;
    EXPECT_TRUE(loop.WaitFor([&] { return !accepted.empty(); }, 5s));
    return !accepted.empty();
  }

  MessageLoop loop;
  NoticeLog serverLog;
  NoticeLog clientLog;
  SocketControl listener{loop, &serverLog, 0};
  std::vector<std::unique_ptr<SocketControl>> accepted;
  std::unique_ptr<SocketControl> client;
};

TEST(SocketAddress, EachLocalAddressTakesTheConnectionsOfItsFamilyOnly) {
  struct Case {
    const char* bind;
    const char* from;
    bool connects;
  };
  const Case cases[] = {
      {"", "127.0.0.1", true},          {"", "::1", true},  // every interface, dual-stack
      {"127.0.0.1", "127.0.0.1", true}, {"127.0.0.1", "::1", false}, {"::1", "::1", true},
      {"::1", "127.0.0.1", false},      {"[::1]", "::1", true},      {"::", "::1", true},
      {"::", "127.0.0.1", false},  // an IPv6 address binds IPv6 alone
      {"0.0.0.0", "127.0.0.1", true},   {"0.0.0.0", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("bind \"") + c.bind + "\", from " + c.from);
    AddressRig rig(c.bind);
    EXPECT_EQ(rig.listener.LocalAddress(), c.bind);
    EXPECT_GT(rig.listener.LocalPort(), 0);
    ASSERT_EQ(rig.ConnectFrom(c.from), c.connects) << rig.clientLog.Text();
    const std::string ip = std::string(c.from) == "[::1]" ? "::1" : c.from;
    if (!c.connects) {
      EXPECT_EQ(rig.clientLog.lastErrorNumber, errors::kConnectionRefused)
          << rig.clientLog.lastErrorText;
      EXPECT_NE(rig.clientLog.lastErrorText.find(c.from), std::string::npos)
          << rig.clientLog.lastErrorText;
      continue;
    }
    // Both ends name the peer's address as it was written: no ::ffff: for an IPv4 peer of
    // a dual-stack listener.
    EXPECT_EQ(rig.client->RemoteHostIP(), ip);
    EXPECT_EQ(rig.accepted[0]->RemoteHostIP(), ip);
    EXPECT_EQ(rig.accepted[0]->RemotePort(), rig.client->LocalPort());
  }
}

TEST(SocketAddress, WhatIsNoAddressIsRefusedAndTheSocketStaysUsable) {
  MessageLoop loop;
  SocketControl socket(loop, nullptr);
  for (const char* bad : {"localhost", "127.0.0.256", "1.2.3", "[127.0.0.1]", "[::1", "::1]",
                          ":::", " 127.0.0.1", "127.0.0.1:80"}) {
    SCOPED_TRACE(bad);
    try {
      socket.LocalAddress(bad);
      ADD_FAILURE() << "accepted";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.Number(), errors::kInvalidArgument);
      EXPECT_NE(error.Description().find(bad), std::string::npos) << error.Description();
    }
    EXPECT_EQ(socket.LocalAddress(), "");
  }
  socket.LocalAddress("::1");
  socket.Listen();
  try {
    socket.LocalAddress("127.0.0.1");
    ADD_FAILURE() << "changed while listening";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.Number(), errors::kWrongState);
  }
  // A closed listener keeps its address and listens on it again.
  socket.Close();
  EXPECT_EQ(socket.LocalAddress(), "::1");
  socket.Listen();
  EXPECT_EQ(socket.State(), kStateListening);
}

// The families that a name resolves to here, from the system's resolver.
bool ResolvesToBothFamilies(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, "80", &hints, &found) != 0) return false;
  bool v4 = false;
  bool v6 = false;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    v4 = v4 || entry->ai_family == AF_INET;
    v6 = v6 || entry->ai_family == AF_INET6;
  }
  freeaddrinfo(found);
  return v4 && v6;
}

TEST(SocketAddress, AClientTriesTheAddressesOfANameInTurn) {
  if (!ResolvesToBothFamilies("localhost")) {
    GTEST_SKIP() << "localhost does not resolve to both ::1 and 127.0.0.1 here";
  }
  // Whichever family comes first, one of the two listeners makes the client fall back to
  // the second address after the first is refused.
  for (const char* bind : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(bind);
    AddressRig rig(bind);
    ASSERT_TRUE(rig.ConnectFrom("localhost")) << rig.clientLog.Text();
    EXPECT_EQ(rig.client->RemoteHostIP(), bind);
  }
}

}  // namespace
}  // namespace netlace
