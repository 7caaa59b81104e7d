#include "transport/socket_control.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netlace/automation_error.hpp"
#include "notice_log.hpp"
#include "raw_peer.hpp"
#include "transport/message_loop_impl.hpp"
#include "transport/socket_control_impl.hpp"

namespace netlace {
namespace {

using namespace std::chrono_literals;
using test::NoticeLog;
using test::PumpUntil;
using test::RawPeer;

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr)
      ++count;
    closedir(dir);
  }
  return count;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Byte i of a long test stream, so that loss, duplication and reordering all show.
char PatternByte(std::size_t i) {
  return static_cast<char>(i % 251);
}

std::string Pattern(std::size_t from, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = PatternByte(from + i);
  return text;
}

template <typename Operation>
void ExpectSocketError(int number, Operation operation) {
  try {
    operation();
    ADD_FAILURE() << "no error; expected " << number;
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.Number(), number) << error.Description();
    EXPECT_FALSE(error.Description().empty());
  }
}

// A listener on a port the system picks, which accepts every request into a new socket
// (index 1, 2, ...) unless a test replaces the hook; every socket is gone at the end, and so
// is every descriptor the test opened.
class SocketControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop's reactor opens its own descriptors with the first socket; they stay.
    { SocketControl first(loop, nullptr); }
    descriptorsAtStart_ = OpenDescriptors();
  }

  void TearDown() override {
    client.reset();
    accepted.clear();
    listener.reset();
    loop.DoEvents();  // closes connections that were still waiting for their notice
    EXPECT_EQ(OpenDescriptors(), descriptorsAtStart_) << "a socket was left open";
  }

  void StartListener() {
    listener = std::make_unique<SocketControl>(loop, &serverLog, 0);
    listener->LocalPort(0);
    listener->Listen();
    port = listener->LocalPort();
    serverLog.onConnectionRequest = [this](SocketControl&, std::int32_t requestId) {
      AcceptInto(requestId);
    };
  }

  SocketControl& AcceptInto(std::int32_t requestId) {
    const auto index = static_cast<std::int16_t>(accepted.size() + 1);
    accepted.push_back(std::make_unique<SocketControl>(loop, &serverLog, index));
    accepted.back()->Accept(requestId);
    return *accepted.back();
  }

  bool WaitForAccepted(std::size_t count) {
    return loop.WaitFor([&] { return accepted.size() >= count; }, 5s);
  }

  bool WaitForLine(NoticeLog& log, const std::string& prefix, int count = 1) {
    return loop.WaitFor([&] { return log.Count(prefix) >= count; }, 5s);
  }

  void MakeClient() { client = std::make_unique<SocketControl>(loop, &clientLog, 0); }

  // Connects count peers and waits for their sockets: beyond kReadSoonSockets the loop is
  // crowded.
  void Crowd(std::vector<std::unique_ptr<RawPeer>>& peers, int count) {
    const std::size_t before = accepted.size();
    for (int i = 0; i < count; ++i) {
      peers.push_back(std::make_unique<RawPeer>(port));
      if (i % 100 == 99) loop.DoEvents();
    }
    ASSERT_TRUE(loop.WaitFor(
        [&] { return accepted.size() == before + static_cast<std::size_t>(count); }, 20s));
  }

  MessageLoop loop;
  NoticeLog serverLog;
  NoticeLog clientLog;
  std::unique_ptr<SocketControl> listener;
  std::vector<std::unique_ptr<SocketControl>> accepted;
  std::unique_ptr<SocketControl> client;
  int port = 0;

 private:
  int descriptorsAtStart_ = 0;
};

TEST_F(SocketControlTest, AListenerOnAPickedPortAcceptsAndCarriesDataBothWays) {
  StartListener();
  EXPECT_EQ(listener->State(), kStateListening);
  ASSERT_GT(port, 0);
  std::string requestPeer;
  serverLog.onConnectionRequest = [&](SocketControl& socket, std::int32_t requestId) {
    requestPeer = socket.RemoteHostIP();
    AcceptInto(requestId);
  };

  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1)) << serverLog.Text();
  SocketControl& connection = *accepted[0];
  EXPECT_EQ(requestPeer, "127.0.0.1");
  EXPECT_EQ(connection.State(), kStateConnected);
  EXPECT_EQ(connection.RemoteHostIP(), "127.0.0.1");
  EXPECT_EQ(connection.RemotePort(), peer.LocalPort());
  EXPECT_EQ(connection.LocalPort(), port);

  peer.Send("hello");
  ASSERT_TRUE(WaitForLine(serverLog, "DataArrival 1"));
  EXPECT_EQ(connection.BytesReceived(), 5);
  std::string received = "old content";
  connection.GetData(received);
  EXPECT_EQ(received, "hello");
  EXPECT_EQ(connection.BytesReceived(), 0);

  connection.SendData("world");
  EXPECT_EQ(serverLog.Count("SendProgress"), 0) << "a notice came from inside SendData";
  ASSERT_TRUE(PumpUntil(loop, [&] {
    peer.Poll();
    return peer.received.size() >= 5 && serverLog.Count("SendProgress") >= 1;
  }));
  EXPECT_EQ(peer.received, "world");

  peer.Close();
  ASSERT_TRUE(WaitForLine(serverLog, "Close 1"));
  EXPECT_EQ(connection.State(), kStateClosing);
  connection.Close();
  EXPECT_EQ(connection.State(), kStateClosed);
  EXPECT_EQ(serverLog.lines, (std::vector<std::string>{"ConnectionRequest 0", "DataArrival 1 5",
                                                       "SendProgress 1 5 0", "Close 1"}));
}

TEST_F(SocketControlTest, AClientResolvesConnectsAndReportsEveryByteSent) {
  StartListener();
  std::string atServer;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    std::string part;
    socket.GetData(part);
    atServer += part;
  };
  MakeClient();
  client->RemoteHost("localhost");
  client->RemotePort(port);
  client->Connect();
  EXPECT_EQ(client->State(), kStateResolvingHost);
  EXPECT_TRUE(clientLog.lines.empty());

  ASSERT_TRUE(WaitForLine(clientLog, "Connect 0")) << clientLog.Text();
  EXPECT_EQ(client->State(), kStateConnected);
  EXPECT_GT(client->LocalPort(), 0);
  const std::string ip = client->RemoteHostIP();
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  ASSERT_TRUE(WaitForAccepted(1));

  // Two calls, 1 MiB in all: the notices add up to every byte, and the last leaves 0.
  const std::string big = Pattern(0, 1 << 20);
  client->SendData(std::string_view(big).substr(0, 1000));
  client->SendData(std::string_view(big).substr(1000));
  EXPECT_EQ(clientLog.Count("SendProgress"), 0);
  ASSERT_TRUE(loop.WaitFor(
      [&] { return atServer.size() == big.size() && clientLog.lastRemaining == 0; }, 20s))
      << atServer.size();
  EXPECT_TRUE(atServer == big) << "the stream arrived changed";
  EXPECT_EQ(clientLog.bytesSent, static_cast<std::int64_t>(big.size()));

  accepted[0]->SendData("pong");
  ASSERT_TRUE(WaitForLine(clientLog, "DataArrival 0 4")) << clientLog.Text();
  client->Close();
  EXPECT_EQ(client->State(), kStateClosed);
  ASSERT_TRUE(WaitForLine(serverLog, "Close 1"));
}

TEST_F(SocketControlTest, EveryConnectedSocketHasNagleOff) {
  StartListener();
  MakeClient();
  client->RemoteHost("127.0.0.1");
  client->RemotePort(port);
  client->Connect();
  ASSERT_TRUE(WaitForLine(clientLog, "Connect 0"));
  ASSERT_TRUE(WaitForAccepted(1));
  // Both ends are ours: every connected TCP socket of the process must have TCP_NODELAY.
  int connected = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0) << "descriptor " << fd;
    ++connected;
  }
  EXPECT_EQ(connected, 2);
}

TEST_F(SocketControlTest, AFailedConnectIsReportedPromptlyAndNeverConnects) {
  struct Case {
    const char* host;
    int port;
    std::int16_t number;
    const char* words;
  };
  // A name with an empty label fails inside the resolver without asking any name server.
  const Case cases[] = {{"127.0.0.1", test::UnusedPort(), errors::kConnectionRefused, "refused"},
                        {"a..b", 80, errors::kHostNotFound, "host not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    clientLog = NoticeLog();
    MakeClient();
    client->RemoteHost(c.host);
    client->RemotePort(c.port);
    const auto start = MessageLoop::Clock::now();
    client->Connect();
    ASSERT_TRUE(WaitForLine(clientLog, "Error 0"));
    EXPECT_LT(MessageLoop::Clock::now() - start, 3s);
    EXPECT_EQ(clientLog.lastErrorNumber, c.number);
    EXPECT_NE(clientLog.lastErrorText.find(c.words), std::string::npos) << clientLog.lastErrorText;
    EXPECT_EQ(client->State(), kStateError);
    loop.WaitFor([] { return false; }, 50ms);
    EXPECT_EQ(clientLog.lines.size(), 1u) << clientLog.Text();

    // Closed again, the socket can start a new attempt.
    client->Close();
    EXPECT_EQ(client->State(), kStateClosed);
    client->Connect();
    EXPECT_EQ(client->State(), kStateResolvingHost);
  }
}

TEST_F(SocketControlTest, WhatOneTurnHandsOverLeavesAsOneWrite) {
  StartListener();
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  const std::vector<std::string> pieces = {"GET / HTTP/1.1\r\n", "Host: a\r\n",
                                           "Content-Length: 0\r\n", "\r\n"};
  std::string whole;
  for (const std::string& piece : pieces) {
    accepted[0]->SendData(piece);
    whole += piece;
  }
  ASSERT_TRUE(PumpUntil(loop, [&] {
    peer.Poll();
    return peer.received.size() >= whole.size();
  }));
  loop.WaitFor([] { return false; }, 50ms);
  EXPECT_EQ(peer.received, whole);
  EXPECT_EQ(serverLog.Count("SendProgress"), 1) << serverLog.Text();
  EXPECT_EQ(serverLog.Count("SendProgress 1 " + std::to_string(whole.size()) + " 0"), 1);
}

TEST_F(SocketControlTest, TakenAndCopiedPiecesLeaveInOrderAndAreAllReported) {
  // A peer with a small window takes the bytes slowly, and there are more of them than the
  // kernel's send buffer holds (4 MiB at most), so writes end inside pieces and wait for room
  // again and again while more is handed over; every byte must still arrive, in order.
  StartListener();
  RawPeer peer(port, 0, 16 * 1024);
  ASSERT_TRUE(WaitForAccepted(1));
  SocketControl& connection = *accepted[0];
  std::string expected;
  std::size_t at = 0;
  auto next = [&](std::size_t size) {
    std::string piece = Pattern(at, size);
    at += size;
    expected += piece;
    return piece;
  };
  connection.SendData(next(100));
  std::string large = next(5 << 20);
  connection.SendBuffer(std::move(large));
  EXPECT_TRUE(large.empty()) << "a large buffer is taken, not copied";
  std::string small = next(SocketControl::kTakeFrom - 1);
  connection.SendBuffer(std::move(small));
  connection.SendData(next(7));
  loop.DoEvents();  // the write starts; most of it waits for the peer
  connection.SendBuffer(next(3 << 20));
  connection.SendData(next(5));
  connection.SendBuffer(next(SocketControl::kTakeFrom));
  ASSERT_TRUE(PumpUntil(
      loop,
      [&] {
        peer.Poll();
        return peer.received.size() >= expected.size();
      },
      20s));
  ASSERT_TRUE(WaitForLine(serverLog, "SendProgress 1 ", 1));
  loop.WaitFor([] { return false; }, 50ms);
  EXPECT_EQ(peer.received.size(), expected.size());
  EXPECT_TRUE(peer.received == expected) << "the bytes arrived changed";
  std::size_t reported = 0;
  std::string last;
  for (const std::string& line : serverLog.lines) {
    if (line.rfind("SendProgress 1 ", 0) != 0) continue;
    reported += std::stoul(line.substr(15));
    last = line;
  }
  EXPECT_EQ(reported, expected.size());
  EXPECT_TRUE(last.ends_with(" 0")) << last;
}

TEST_F(SocketControlTest, ReadAheadStaysBoundedWhileTheOwnerDoesNotRead) {
  StartListener();
  RawPeer peer(port, 64 * 1024);
  ASSERT_TRUE(WaitForAccepted(1));
  SocketControl& connection = *accepted[0];

  constexpr std::size_t kTotal = 10 << 20;
  constexpr std::size_t kChunk = 64 * 1024;
  std::atomic<bool> senderFailed{false};
  std::thread sender([&] {
    try {
      for (std::size_t at = 0; at < kTotal; at += kChunk)
        peer.Send(Pattern(at, kChunk));
    } catch (...) {
      senderFailed = true;
    }
  });
  std::int32_t largestAnnounced = 0;
  serverLog.onDataArrival = [&](SocketControl&, std::int32_t bytesTotal) {
    largestAnnounced = std::max(largestAnnounced, bytesTotal);
  };
  loop.WaitFor([] { return false; }, 300ms);
  EXPECT_GT(connection.BytesReceived(), 0);
  EXPECT_LE(connection.BytesReceived(), 64 * 1024);
  EXPECT_LE(largestAnnounced, 64 * 1024);

  // Reading now brings the whole stream, unchanged, through the same small window.
  std::size_t got = 0;
  bool intact = true;
  auto take = [&](SocketControl& socket) {
    std::string part;
    socket.GetData(part);
    for (std::size_t i = 0; i < part.size() && intact; ++i)
      intact = part[i] == PatternByte(got + i);
    got += part.size();
  };
  take(connection);
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t bytesTotal) {
    largestAnnounced = std::max(largestAnnounced, bytesTotal);
    take(socket);
  };
  EXPECT_TRUE(loop.WaitFor([&] { return got >= kTotal || !intact; }, 60s)) << got;
  sender.join();
  EXPECT_FALSE(senderFailed);
  EXPECT_TRUE(intact);
  EXPECT_EQ(got, kTotal);
  EXPECT_LE(largestAnnounced, 64 * 1024);
}

TEST_F(SocketControlTest, ReadIntoTakesTheReadAheadThenTheKernelsBytesAndTheClose) {
  StartListener();
  RawPeer peer(port, 64 * 1024);
  ASSERT_TRUE(WaitForAccepted(1));
  constexpr std::size_t kTotal = 4 << 20;
  std::thread sender([&] {
    for (std::size_t at = 0; at < kTotal; at += 64 * 1024)
      peer.Send(Pattern(at, 64 * 1024));
    peer.Close();
  });
  // Reads of every size go into one buffer, as a body's storage takes them; reads past the
  // read-ahead limit can only have come from the kernel straight.
  std::string stream(kTotal + 1, '\0');
  std::size_t got = 0;
  std::size_t largest = 0;
  const std::size_t rooms[] = {1, 700, 64 * 1024, 300 * 1024, 1 << 20};
  std::size_t turn = 0;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    // A reader slower than the sender lets the kernel's queue grow past the read-ahead, so
    // that the large rooms are filled from it straight.
    std::this_thread::sleep_for(2ms);
    for (;;) {
      const std::size_t room = std::min(rooms[turn++ % std::size(rooms)], stream.size() - got);
      const std::size_t n = socket.ReadInto(stream.data() + got, room);
      got += n;
      largest = std::max(largest, n);
      if (n < room) return;
    }
  };
  EXPECT_TRUE(WaitForLine(serverLog, "Close 1")) << got;
  sender.join();
  ASSERT_EQ(got, kTotal);
  EXPECT_EQ(stream.substr(0, kTotal), Pattern(0, kTotal));
  EXPECT_GT(largest, 64u * 1024);
  EXPECT_EQ(serverLog.Count("Close"), 1);
  EXPECT_EQ(serverLog.Count("Error"), 0);
  EXPECT_EQ(accepted[0]->State(), kStateClosing);
}

TEST_F(SocketControlTest, APeersCloseFollowsItsDataAlsoWhenNobodyReads) {
  StartListener();
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  peer.Send("abc");
  peer.Close();
  ASSERT_TRUE(WaitForLine(serverLog, "Close 1")) << serverLog.Text();
  EXPECT_EQ(serverLog.lines,
            (std::vector<std::string>{"ConnectionRequest 0", "DataArrival 1 3", "Close 1"}));
  SocketControl& connection = *accepted[0];
  EXPECT_EQ(connection.State(), kStateClosing);
  EXPECT_EQ(connection.BytesReceived(), 3);
  std::string received;
  connection.GetData(received);
  EXPECT_EQ(received, "abc");
}

// A peer's end of stream or reset is reported wherever it comes after many reads: in the
// kernel behind the last bytes before the loop looks, or after they were read; on a loop that
// also reads again soon, and on one crowded enough to read on readiness alone (where a read
// wait follows a short read without asking the kernel again).
TEST_F(SocketControlTest, APeersEndIsReportedWhereverItComesAfterManyReads) {
  struct Ending {
    const char* name;
    bool afterRead;  // the end comes once the last bytes were read, else right behind them
    bool reset;
  };
  const Ending endings[] = {
      {"close behind the bytes", false, false},
      {"close after the bytes were read", true, false},
      {"reset behind the bytes", false, true},
      {"reset after the bytes were read", true, true},
  };
  StartListener();
  std::vector<std::unique_ptr<RawPeer>> crowd;
  for (const bool crowded : {false, true}) {
    if (crowded) {
      const std::size_t before = accepted.size();
      for (int i = 0; i < MessageLoop::Impl::kReadSoonSockets; ++i) {
        crowd.push_back(std::make_unique<RawPeer>(port));
        if (i % 100 == 99) loop.DoEvents();
      }
      ASSERT_TRUE(loop.WaitFor([&] { return accepted.size() == before + crowd.size(); }, 20s));
    }
    for (const Ending& ending : endings) {
      SCOPED_TRACE(std::string(ending.name) + (crowded ? ", crowded" : ""));
      RawPeer peer(port);
      const std::size_t count = accepted.size() + 1;
      ASSERT_TRUE(WaitForAccepted(count));
      SocketControl& connection = *accepted[count - 1];
      const std::string index = std::to_string(connection.Index());
      auto seen = [&](const std::string& line) {
        return std::count(serverLog.lines.begin(), serverLog.lines.end(), line) > 0;
      };
      std::string received;
      for (int round = 0; round < 8; ++round) {
        serverLog.lines.clear();
        peer.Send("request " + std::to_string(round));
        ASSERT_TRUE(loop.WaitFor([&] { return connection.BytesReceived() > 0; }, 5s));
        // Pauses between requests make the loop wait for readiness rather than read soon.
        if (round % 2 == 1) loop.WaitFor([] { return false; }, 5ms);
        connection.GetData(received);
        EXPECT_EQ(received, "request " + std::to_string(round));
      }
      serverLog.lines.clear();
      peer.Send("last");
      if (ending.afterRead) {
        ASSERT_TRUE(loop.WaitFor([&] { return connection.BytesReceived() > 0; }, 5s));
        connection.GetData(received);
        EXPECT_EQ(received, "last");
      }
      ending.reset ? peer.Reset() : peer.ShutdownWrite();
      ASSERT_TRUE(loop.WaitFor([&] { return seen("Close " + index); }, 5s)) << serverLog.Text();
      EXPECT_EQ(seen("Error " + index + " 10054"), ending.reset) << serverLog.Text();
      if (!ending.afterRead && !ending.reset) {
        connection.GetData(received);
        EXPECT_EQ(received, "last");
      }
    }
  }
}

// On a crowded loop a connection's bytes stay in the kernel until its DataArrival notice is
// delivered, also when the loop lets Asio run while a thousand notices wait: the read-ahead
// holds only the bytes of the connection being served, and each one is served once.
TEST_F(SocketControlTest, ACrowdedLoopReadsAConnectionsBytesInItsTurn) {
  StartListener();
  constexpr int kPeers = MessageLoop::Impl::kReadSoonSockets + 88;
  std::vector<std::unique_ptr<RawPeer>> peers;
  ASSERT_NO_FATAL_FAILURE(Crowd(peers, kPeers));
  std::size_t mostHeld = 0;
  const auto countHeld = [&] {
    std::size_t held = 0;
    for (const auto& connection : accepted)
      held += static_cast<std::size_t>(connection->BytesReceived());
    mostHeld = std::max(mostHeld, held);
  };
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  for (const auto& peer : peers)
    peer->Send(request);
  for (int i = 0; i < 1000; ++i)
    loop.Post(countHeld);
  std::size_t taken = 0;
  std::vector<int> served(accepted.size() + 1, 0);
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    countHeld();
    std::string data;
    socket.GetData(data);
    taken += data.size();
    ++served[static_cast<std::size_t>(socket.Index())];
  };
  ASSERT_TRUE(loop.WaitFor([&] { return taken == peers.size() * request.size(); }, 20s)) << taken;
  EXPECT_EQ(mostHeld, request.size());
  EXPECT_EQ(std::count(served.begin() + 1, served.end(), 1), kPeers);
}

// The peer's close that comes while a crowded loop's read waits for the connection's turn,
// and that the loop learns of meanwhile, with no read wait to take it, is still reported
// once the bytes before it are read.
TEST_F(SocketControlTest, ACloseThatComesWhileACrowdedLoopsReadWaitsIsReported) {
  StartListener();
  std::vector<std::unique_ptr<RawPeer>> crowd;
  ASSERT_NO_FATAL_FAILURE(Crowd(crowd, MessageLoop::Impl::kReadSoonSockets));
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(accepted.size() + 1));
  SocketControl& connection = *accepted.back();
  const std::string index = std::to_string(connection.Index());
  std::string received;
  // A first request and its read: from then on epoll tells in each report whether the peer
  // has closed.
  peer.Send("first");
  ASSERT_TRUE(loop.WaitFor([&] { return connection.BytesReceived() > 0; }, 5s));
  connection.GetData(received);
  serverLog.lines.clear();
  peer.Send("last");
  // The loop lets Asio run every 16 notices: the first run reports the bytes and queues
  // their notice behind these tasks, a later one reports the close.
  for (int i = 0; i < 200; ++i)
    loop.Post([&peer, i] {
      if (i == 100) peer.ShutdownWrite();
    });
  ASSERT_TRUE(WaitForLine(serverLog, "Close " + index)) << serverLog.Text();
  EXPECT_EQ(serverLog.lines,
            (std::vector<std::string>{"DataArrival " + index + " 4", "Close " + index}));
  connection.GetData(received);
  EXPECT_EQ(received, "last");
}

// Connections that wait in the kernel's queue before the loop runs, more than one turn takes
// in, each with its bytes (and every other one with its close) there before its accept: every
// one is taken, and each socket's first wait sees what came before it.
TEST_F(SocketControlTest, ConnectionsQueuedWithTheirDataBeforeTheLoopRunsAreAllTaken) {
  StartListener();
  constexpr int kPeers = 2 * SocketControl::Impl::kMaxWaitingRequests + 20;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port));
    peers.back()->Send("peer " + std::to_string(i));
    if (i % 2 == 1) peers.back()->Close();
  }
  ASSERT_TRUE(PumpUntil(loop,
                        [&] {
                          return accepted.size() == static_cast<std::size_t>(kPeers) &&
                                 serverLog.Count("DataArrival") == kPeers &&
                                 serverLog.Count("Close") == kPeers / 2;
                        }))
      << accepted.size() << " accepted\n"
      << serverLog.Text();
  std::vector<std::string> received;
  for (const auto& socket : accepted) {
    std::string data;
    socket->GetData(data);
    received.push_back(data);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kPeers; ++i)
    sent.push_back("peer " + std::to_string(i));
  std::sort(received.begin(), received.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(received, sent);
}

TEST_F(SocketControlTest, APeersResetIsAnErrorThenAClose) {
  StartListener();
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  peer.Reset();
  ASSERT_TRUE(WaitForLine(serverLog, "Close 1")) << serverLog.Text();
  EXPECT_EQ(serverLog.lines,
            (std::vector<std::string>{"ConnectionRequest 0", "Error 1 10054", "Close 1"}));
  EXPECT_EQ(accepted[0]->State(), kStateError);
  ExpectSocketError(errors::kNotConnected, [&] { accepted[0]->SendData("late"); });
}

TEST_F(SocketControlTest, AConnectionThatNobodyAcceptsIsClosedAfterItsNotice) {
  StartListener();
  serverLog.onConnectionRequest = nullptr;
  RawPeer peer(port);
  ASSERT_TRUE(WaitForLine(serverLog, "ConnectionRequest 0"));
  EXPECT_TRUE(PumpUntil(loop, [&] {
    peer.Poll();
    return peer.eof;
  }));
  SocketControl late(loop, &serverLog, 5);
  ExpectSocketError(errors::kInvalidArgument, [&] { late.Accept(serverLog.requestIds.at(0)); });
  EXPECT_EQ(late.State(), kStateClosed);
}

TEST_F(SocketControlTest, CloseAndDestructionCancelTheSocketsPendingNotices) {
  StartListener();
  RawPeer first(port);
  RawPeer second(port);
  ASSERT_TRUE(WaitForAccepted(2));

  // The bytes are read and their notice queued, but not yet delivered, when Close comes.
  first.Send("data");
  ASSERT_TRUE(loop.WaitFor([&] { return accepted[0]->BytesReceived() > 0; }, 5s));
  accepted[0]->SendData("bye");
  accepted[0]->Close();
  EXPECT_EQ(accepted[0]->BytesReceived(), 0);
  // What was handed over before Close still leaves, then the connection ends.
  EXPECT_TRUE(PumpUntil(loop, [&] {
    first.Poll();
    return first.eof;
  }));
  EXPECT_EQ(first.received, "bye");

  second.Send("data");
  ASSERT_TRUE(loop.WaitFor([&] { return accepted[1]->BytesReceived() > 0; }, 5s));
  accepted[1].reset();
  loop.WaitFor([] { return false; }, 50ms);
  EXPECT_EQ(serverLog.lines,
            (std::vector<std::string>{"ConnectionRequest 0", "ConnectionRequest 0"}));
}

TEST_F(SocketControlTest, AClosedConnectionsAnswerLeavesWholeAndEndsWithoutAReset) {
  // The answer is far larger than what the peer's window lets through before it reads, so
  // most of it is still to go when Close comes. Closing a descriptor with unread input makes
  // the kernel answer with a reset, which throws away at the peer what it has not read yet.
  struct Case {
    const char* name;
    bool unreadInput;  // bytes wait unread in the kernel, and more come after the close
    bool flushFirst;   // the answer's write is under way in Asio when Close comes
    bool peerShutsFirst;
    bool taken = false;  // the answer goes over as buffers that the socket takes
  };
  const Case cases[] = {{"unread input before and after the close", true, false, false},
                        {"the same with a write in flight", true, true, false},
                        {"the peer had shut its sending side down", false, true, true},
                        {"taken buffers, with a write in flight", true, true, false, true},
                        {"taken buffers, closed in the same turn", false, false, false, true}};
  StartListener();
  const std::string answer = Pattern(0, 4 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = accepted.size();
    const std::string number = std::to_string(index + 1);
    RawPeer peer(port, 0, 16 * 1024);
    ASSERT_TRUE(WaitForAccepted(index + 1));
    SocketControl& connection = *accepted[index];
    if (c.unreadInput) {
      // The read-ahead fills; what comes behind it stays in the kernel.
      constexpr std::size_t kFull = SocketControl::Impl::kReadAheadLimit;
      peer.Send(std::string(kFull, 'q'));
      ASSERT_TRUE(loop.WaitFor(
          [&] { return static_cast<std::size_t>(connection.BytesReceived()) >= kFull; }, 5s));
      peer.Send(std::string(16 * 1024, 'r'));
    }
    if (c.peerShutsFirst) {
      peer.Send("last request");
      peer.ShutdownWrite();
      ASSERT_TRUE(WaitForLine(serverLog, "Close " + number));
    }
    if (c.taken) {
      connection.SendData(answer.substr(0, 10));
      connection.SendBuffer(answer.substr(10, 3 << 20));
      connection.SendData(answer.substr(10 + (3 << 20), 100));
      connection.SendBuffer(answer.substr(110 + (3 << 20)));
    } else {
      connection.SendData(answer);
    }
    if (c.flushFirst) loop.DoEvents();
    connection.Close();
    EXPECT_EQ(connection.State(), kStateClosed);
    if (c.unreadInput) peer.Send("GET /next HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(PumpUntil(
        loop,
        [&] {
          peer.Poll();
          return peer.eof || peer.error != 0;
        },
        20s))
        << peer.received.size();
    EXPECT_EQ(peer.error, 0) << std::strerror(peer.error);
    EXPECT_EQ(peer.received.size(), answer.size());
    EXPECT_TRUE(peer.received == answer) << "the answer arrived changed";
    peer.Close();
    EXPECT_TRUE(loop.WaitFor([&] { return loop.impl().LingeringCount() == 0; }, 5s));
  }
  // A closed socket raises nothing more.
  EXPECT_EQ(serverLog.Count("Error"), 0) << serverLog.Text();
}

TEST_F(SocketControlTest, AClosedConnectionWhosePeerNeverClosesIsLetGoWithinBounds) {
  struct Case {
    const char* name;
    bool keepsSending;  // let go after a bounded number of bytes, not at the end of the time
  };
  const Case cases[] = {{"a silent peer", false}, {"a peer that keeps sending", true}};
  StartListener();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = accepted.size();
    RawPeer peer(port);
    ASSERT_TRUE(WaitForAccepted(index + 1));
    const int open = OpenDescriptors();
    std::atomic<bool> refused{false};
    std::thread sender;
    if (c.keepsSending) {
      sender = std::thread([&] {
        const std::string piece(16 * 1024, 's');
        const auto until = MessageLoop::Clock::now() + 10s;
        try {
          while (MessageLoop::Clock::now() < until)
            peer.Send(piece);
        } catch (const std::exception&) {
          refused = true;
        }
      });
    }
    accepted[index]->Close();
    accepted[index].reset();
    if (!c.keepsSending) {
      const double before = CpuSeconds();
      loop.WaitFor([] { return false; }, 300ms);
      EXPECT_LT(CpuSeconds() - before, 0.1) << "a lingering connection keeps the loop busy";
      EXPECT_EQ(loop.impl().LingeringCount(), 1u);
      EXPECT_EQ(OpenDescriptors(), open);
      peer.Poll();
      EXPECT_TRUE(peer.eof) << "the end of the stream comes with the close";
    }
    EXPECT_TRUE(loop.WaitFor([&] { return loop.impl().LingeringCount() == 0; }, 5s));
    EXPECT_EQ(OpenDescriptors(), open - 1);
    if (sender.joinable()) sender.join();
    EXPECT_EQ(refused, c.keepsSending);
  }
  EXPECT_EQ(serverLog.lines,
            (std::vector<std::string>{"ConnectionRequest 0", "ConnectionRequest 0"}));
}

TEST(SocketLinger, DestroyingTheLoopClosesTheConnectionsThatLinger) {
  const int before = OpenDescriptors();
  auto loop = std::make_unique<MessageLoop>();
  NoticeLog log;
  std::vector<std::unique_ptr<SocketControl>> connections;
  auto listener = std::make_unique<SocketControl>(*loop, &log, 0);
  listener->LocalPort(0);
  listener->Listen();
  log.onConnectionRequest = [&](SocketControl&, std::int32_t requestId) {
    connections.push_back(std::make_unique<SocketControl>(*loop, &log, 1));
    connections.back()->Accept(requestId);
  };
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(std::make_unique<RawPeer>(listener->LocalPort()));
  ASSERT_TRUE(loop->WaitFor([&] { return connections.size() == 3; }, 5s));
  for (auto& connection : connections) {
    connection->SendData("bye");
    connection->Close();
  }
  connections.clear();
  listener.reset();
  loop->DoEvents();
  EXPECT_EQ(loop->impl().LingeringCount(), 3u);
  loop.reset();
  EXPECT_EQ(OpenDescriptors(), before + 3) << "only the peers' own descriptors are left";
  for (auto& peer : peers) {
    for (int i = 0; i < 100 && !peer->eof; ++i) {
      peer->Poll();
      if (!peer->eof) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(peer->received, "bye");
    EXPECT_TRUE(peer->eof);
    EXPECT_EQ(peer->error, 0);
  }
}

TEST_F(SocketControlTest, AHandlerMayDestroyItsOwnSocket) {
  StartListener();
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    accepted.at(static_cast<std::size_t>(socket.Index() - 1)).reset();
  };
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  peer.Send("x");
  peer.Close();
  ASSERT_TRUE(WaitForLine(serverLog, "DataArrival 1"));
  loop.WaitFor([] { return false; }, 50ms);
  // The Close notice that was on its way went with the socket.
  EXPECT_EQ(serverLog.lines, (std::vector<std::string>{"ConnectionRequest 0", "DataArrival 1 1"}));
}

TEST_F(SocketControlTest, FailingOperationsThrowTheirSocketErrors) {
  StartListener();
  SocketControl other(loop, &serverLog, 9);
  other.LocalPort(port);
  ExpectSocketError(errors::kAddressInUse, [&] { other.Listen(); });
  EXPECT_EQ(other.State(), kStateClosed);
  ExpectSocketError(errors::kWrongState, [&] { listener->Listen(); });
  ExpectSocketError(errors::kNotConnected, [&] { listener->SendData("x"); });
  ExpectSocketError(errors::kNotConnected, [&] { other.SendData("x"); });
  ExpectSocketError(errors::kInvalidArgument, [&] { other.LocalPort(65536); });
  ExpectSocketError(errors::kInvalidArgument, [&] { other.RemotePort(-1); });
  ExpectSocketError(errors::kInvalidArgument, [&] { other.Connect(); });  // no remote host
  ExpectSocketError(errors::kInvalidArgument, [&] { other.Accept(12345); });

  // A closed listener keeps its port and can listen on it again at once.
  listener->Close();
  EXPECT_EQ(listener->State(), kStateClosed);
  EXPECT_EQ(listener->LocalPort(), port);
  listener->Listen();
  EXPECT_EQ(listener->State(), kStateListening);
  RawPeer peer(port);
  EXPECT_TRUE(WaitForAccepted(1));
}

TEST_F(SocketControlTest, ANoticeHandlerMayWaitForItsOwnSendWhileOthersAreServed) {
  StartListener();
  RawPeer first(port);
  RawPeer second(port);
  ASSERT_TRUE(WaitForAccepted(2));

  // Like a response sent from a request handler: answer, then wait for the send to be
  // reported. The first handler also waits until the second connection has been answered,
  // which can only happen in a notice delivered inside its wait.
  std::vector<std::string> log;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    std::string request;
    socket.GetData(request);
    const std::string index = std::to_string(socket.Index());
    log.push_back(request + " at depth " + std::to_string(loop.Depth()));
    if (request == "a") second.Send("b");
    socket.SendData("re:" + request);
    const bool ended = loop.WaitFor(
        [&] {
          return serverLog.Count("SendProgress " + index) >= 1 &&
                 (request != "a" || serverLog.Count("SendProgress 2") >= 1);
        },
        5s);
    log.push_back(request + (ended ? " sent" : " timed out"));
  };
  first.Send("a");
  ASSERT_TRUE(PumpUntil(loop,
                        [&] {
                          first.Poll();
                          second.Poll();
                          return first.received == "re:a" && second.received == "re:b" &&
                                 log.size() == 4;
                        }))
      << first.received << " / " << second.received;
  EXPECT_EQ(log, (std::vector<std::string>{"a at depth 1", "b at depth 2", "b sent", "a sent"}));
  EXPECT_GE(loop.DeepestDepth(), 2);
}

TEST_F(SocketControlTest, AWaitNestedAtTheBoundServesOnlyItsOwnSocket) {
  StartListener();
  RawPeer first(port);
  RawPeer second(port);
  ASSERT_TRUE(WaitForAccepted(2));
  std::vector<std::string> log;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    std::string data;
    socket.GetData(data);
    log.push_back(data + " at depth " + std::to_string(loop.Depth()));
  };
  // Tasks wait inside one another down to the bound; there both peers send, the second
  // first, and the wait is for the first socket's bytes.
  std::function<void()> nest = [&] {
    if (loop.Depth() < MessageLoop::kMaxNesting) {
      bool inner = false;
      loop.Post([&] {
        nest();
        inner = true;
      });
      loop.WaitFor([&] { return inner; }, 5s);
      return;
    }
    second.Send("y");
    first.Send("x");
    const bool got =
        accepted[0]->WaitUntil([&] { return !log.empty(); }, MessageLoop::Clock::now() + 5s);
    log.push_back(std::string(got ? "own delivered" : "own not delivered") + ", other " +
                  std::to_string(serverLog.Count("DataArrival 2")));
  };
  loop.Post(nest);
  ASSERT_TRUE(loop.WaitFor([&] { return log.size() == 3; }, 10s)) << serverLog.Text();
  const std::string deepest = std::to_string(MessageLoop::kMaxNesting + 1);
  EXPECT_EQ(log, (std::vector<std::string>{"x at depth " + deepest, "own delivered, other 0",
                                           "y at depth 1"}));
}

TEST_F(SocketControlTest, AWaitForItsOwnSendEndsBeforeOtherConnectionsAreServed) {
  StartListener();
  RawPeer first(port);
  RawPeer second(port);
  ASSERT_TRUE(WaitForAccepted(2));

  // The second connection's request is already in when the first one answers; the answer's
  // wait ends on its own send instead of serving the second request inside it first.
  std::vector<std::string> log;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    std::string request;
    socket.GetData(request);
    log.push_back(request + " at depth " + std::to_string(loop.Depth()));
    if (request == "a") second.Send("b");
    socket.SendData("re:" + request);
    const std::string sent = "SendProgress " + std::to_string(socket.Index());
    loop.WaitFor([&] { return serverLog.Count(sent) >= 1; }, 5s);
    log.push_back(request + " sent");
  };
  first.Send("a");
  ASSERT_TRUE(loop.WaitFor([&] { return log.size() == 4; }, 5s));
  EXPECT_EQ(log, (std::vector<std::string>{"a at depth 1", "a sent", "b at depth 1", "b sent"}));
  EXPECT_EQ(loop.DeepestDepth(), 2);  // only the send's own notice ran inside a wait
}

TEST_F(SocketControlTest, AWaitForASendThatFailsEndsBeforeOtherConnectionsAreServed) {
  StartListener();
  RawPeer first(port);
  RawPeer second(port);
  ASSERT_TRUE(WaitForAccepted(2));

  // Both requests are in the queue; the first peer is gone by the time its answer is sent.
  // The answer's wait ends on that connection's Close instead of serving the second request
  // inside it (a wave of broken connections would otherwise nest one wait inside the next).
  std::vector<std::string> log;
  serverLog.onDataArrival = [&](SocketControl& socket, std::int32_t) {
    std::string request;
    socket.GetData(request);
    log.push_back(request + " at depth " + std::to_string(loop.Depth()));
    if (request == "a") first.Reset();
    const std::string index = std::to_string(socket.Index());
    socket.SendData("re:" + request);
    loop.WaitFor(
        [&] {
          return serverLog.Count("SendProgress " + index) >= 1 ||
                 serverLog.Count("Close " + index) >= 1;
        },
        5s);
    log.push_back(request + " ended");
  };
  first.Send("a");
  ASSERT_TRUE(loop.WaitFor([&] { return accepted[0]->BytesReceived() > 0; }, 5s));
  second.Send("b");
  loop.DoEvents();  // takes the second request in behind the first, then delivers both
  ASSERT_TRUE(PumpUntil(loop, [&] { return log.size() == 4; })) << serverLog.Text();
  EXPECT_EQ(log, (std::vector<std::string>{"a at depth 1", "a ended", "b at depth 1", "b ended"}));
  EXPECT_EQ(serverLog.Count("Error 1"), 1) << serverLog.Text();
  EXPECT_EQ(serverLog.Count("Close 1"), 1);
}

TEST_F(SocketControlTest, ASendThatFailsAfterThePeersCloseIsReportedWithoutASecondClose) {
  StartListener();
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  SocketControl& connection = *accepted[0];
  peer.Close();
  ASSERT_TRUE(WaitForLine(serverLog, "Close 1"));
  // The peer's kernel answers the first bytes with a reset; a later send then fails.
  connection.SendData("x");
  ASSERT_TRUE(WaitForLine(serverLog, "SendProgress 1"));
  std::this_thread::sleep_for(20ms);
  connection.SendData("y");
  ASSERT_TRUE(WaitForLine(serverLog, "Error 1")) << serverLog.Text();
  loop.WaitFor([] { return false; }, 50ms);
  EXPECT_EQ(serverLog.Count("Close 1"), 1) << serverLog.Text();
  EXPECT_EQ(connection.State(), kStateError);
}

TEST_F(SocketControlTest, NoticesThatNeverStopComingLeaveTheSocketsTheirTurn) {
  StartListener();
  // A task that posts itself again keeps the queue from ever running empty; the sockets
  // must still be served, in a wait and in Run.
  bool spinning = true;
  long spins = 0;
  std::function<void()> spin = [&] {
    ++spins;
    if (spinning) loop.Post(spin);
  };
  loop.Post(spin);
  RawPeer peer(port);
  ASSERT_TRUE(WaitForAccepted(1));
  peer.Send("x");
  ASSERT_TRUE(WaitForLine(serverLog, "DataArrival 1")) << spins;
  accepted[0]->SendData("y");
  ASSERT_TRUE(PumpUntil(loop, [&] {
    peer.Poll();
    return peer.received == "y";
  }));

  serverLog.onDataArrival = [&](SocketControl&, std::int32_t) { loop.Quit(); };
  peer.Send("z");
  loop.Run();
  EXPECT_EQ(accepted[0]->BytesReceived(), 2);
  spinning = false;
  loop.DoEvents();
  EXPECT_GT(spins, 16);
}

// The number that the next open() would get: with the limit there, every open fails.
int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST_F(SocketControlTest, AListenerOutOfDescriptorsReportsOnceAndRetriesWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory";
#endif
  StartListener();
  RawPeer peer(port);  // waits in the backlog until the listener can take it
  rlimit normal{};
  getrlimit(RLIMIT_NOFILE, &normal);
  rlimit tight = normal;
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool reported = WaitForLine(serverLog, "Error 0");
  const double before = CpuSeconds();
  loop.WaitFor([] { return false; }, 300ms);
  const double spent = CpuSeconds() - before;
  setrlimit(RLIMIT_NOFILE, &normal);

  ASSERT_TRUE(reported) << serverLog.Text();
  EXPECT_LT(spent, 0.1);
  EXPECT_EQ(serverLog.Count("Error 0"), 1);
  EXPECT_EQ(listener->State(), kStateListening);
  // With descriptors to spare again, the waiting connection is taken.
  EXPECT_TRUE(WaitForAccepted(1)) << serverLog.Text();
}

TEST_F(SocketControlTest, AThousandIdleConnectionsUseNoCpu) {
  StartListener();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 1000; ++i) {
    peers.push_back(std::make_unique<RawPeer>(port));
    if (i % 100 == 99) loop.DoEvents();
  }
  ASSERT_TRUE(loop.WaitFor([&] { return accepted.size() == 1000; }, 20s)) << accepted.size();
  const double before = CpuSeconds();
  loop.WaitFor([] { return false; }, 1s);
  EXPECT_LT(CpuSeconds() - before, 0.1);
}

}  // namespace
}  // namespace netlace
