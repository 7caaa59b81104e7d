// Faults a server survives: peers that reset at every stage of a request and during the
// response, half-close, never read, or crawl; host handlers that throw; and, on the client
// side, a server that resets in the middle of its response. After each, the component is
// consistent and answers the next peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using netlace::testing::ScriptedServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: faults\r\n\r\n";
}

// A peer that sends without ever reading, on a non-blocking socket with a small receive
// buffer, so the server's sends stall soon and the peer itself never blocks.
class NonReader {
 public:
  explicit NonReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~NonReader() { ::close(fd_); }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;

  bool Open() const { return open_; }
  // Closes the sending side; the peer still never reads.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Sends what the kernel takes now; false once the connection is gone.
  bool Offer(const std::string& bytes, std::size_t& taken) {
    taken = 0;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) taken = static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) open_ = false;
    return open_;
  }

 private:
  int fd_ = -1;
  bool open_ = false;
};

// Gives the listening socket on port a small send buffer, which every connection it accepts
// inherits, locked against the kernel's growing it: a peer that does not read then stalls
// the server's sends after a few KiB instead of a few MiB.
void ShrinkAcceptedSendBuffers(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) {
      continue;
    }
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    // A dual-stack listener and an IPv4 one keep the port in the same place.
    if (ntohs(local.sin6_port) != port) continue;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
}

struct Faults : ::testing::Test {
  // A fresh connection gets its answer: the server still serves.
  bool CanaryAnswered() {
    bool answered = false;
    server.RunPeers(
        1,
        [&](int) {
          RawConnection c;
          answered = c.Connect(server.Port()) && c.Send(Get("/canary")) &&
                     IsAnswer(c.ReadResponse(5s), "/canary");
        },
        10s);
    return answered;
  }

  // Every connection is gone and every end was reported once.
  bool AllClosed() {
    return server.PumpUntil(
        [&] { return server.OpenConnections() == 0 && server.connected == server.disconnected; },
        10s);
  }

  ConnectionRecord& Entry(int n) { return netlace::testing::Internals(server.endpoint).table[n]; }

  StressServer server;
};

TEST_F(Faults, ResetAtEveryStageOfARequest) {
  struct Case {
    const char* stage;
    const char* sent;
  };
  const Case cases[] = {
      {"request line", "GET /partial-requ"},
      {"head", "GET /x HTTP/1.1\r\nHost: a\r\nX-Half: va"},
      {"body", "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nsome of the body"},
      {"chunk", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf a ch"},
      {"chunk-size line", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1"},
      {"trailer", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1"},
  };
  for (const Case& c : cases) {
    const long requestsBefore = server.requests;
    server.RunPeers(
        1,
        [&](int) {
          RawConnection peer;
          ASSERT_TRUE(peer.Connect(server.Port()));
          peer.Send(c.sent);
          std::this_thread::sleep_for(50ms);
          peer.Reset();
        },
        10s);
    EXPECT_TRUE(AllClosed()) << c.stage;
    EXPECT_EQ(server.requests, requestsBefore) << c.stage << ": no request was complete";
    EXPECT_EQ(Entry(1).ParseDepth, 0) << c.stage;
    EXPECT_TRUE(Entry(1).PendingInput.empty()) << c.stage;
    EXPECT_TRUE(CanaryAnswered()) << c.stage;
  }
  for (const std::string& e : server.errors)
    EXPECT_EQ(e.rfind("1 10054 ", 0), 0u) << "only resets are reported: " << e;
}

TEST_F(Faults, ResetDuringTheResponseWaitWhileOthersAreServed) {
  // The response is far larger than the socket buffers, so its wait lasts until the reset;
  // another connection is served inside that wait.
  std::atomic<bool> waiting{false};
  std::atomic<bool> otherServed{false};
  int returned = -1;
  std::int16_t bigConnection = 0;
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url != "/big") return server.Answer(n, url);
    bigConnection = n;
    server.endpoint.AddMessage(n, std::string(32 << 20, 'x'));
    waiting = true;
    returned = server.endpoint.SendResponse(n);
  };
  int disconnectsOfBig = 0;
  server.onDisconnected = [&](std::int16_t n) { disconnectsOfBig += n == bigConnection; };
  server.RunPeers(
      2,
      [&](int i) {
        RawConnection c;
        if (i == 0) {
          ASSERT_TRUE(c.Connect(server.Port()));
          c.Send(Get("/big"));
          c.ReadSome(2s, 1000);
          const Clock::time_point limit = Clock::now() + 5s;
          while (!otherServed && Clock::now() < limit)
            std::this_thread::sleep_for(1ms);
          c.Reset();
          return;
        }
        while (!waiting)
          std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(c.Connect(server.Port()));
        otherServed = c.Send(Get("/other")) && IsAnswer(c.ReadResponse(3s), "/other");
      },
      15s);
  EXPECT_TRUE(otherServed) << "another connection is served inside the wait";
  EXPECT_TRUE(server.PumpUntil([&] { return returned == 0; }));
  EXPECT_TRUE(AllClosed());
  EXPECT_EQ(disconnectsOfBig, 1) << "the end of the reset connection is reported once";
  EXPECT_EQ(server.loop.Depth(), 0);
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, HalfCloseAfterSendingStillGetsTheAnswers) {
  const char* sends[] = {
      "GET /one HTTP/1.1\r\n\r\n",
      "POST /body HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n",
  };
  const std::vector<std::vector<std::string>> answers = {
      {"/one"}, {"/body"}, {"/first", "/second"}};
  for (std::size_t k = 0; k < std::size(sends); ++k) {
    std::string received;
    server.RunPeers(
        1,
        [&](int) {
          RawConnection c;
          ASSERT_TRUE(c.Connect(server.Port()));
          c.Send(sends[k]);
          c.ShutdownWrite();
          received = c.ReadUntilClose(5s);
        },
        10s);
    std::size_t at = 0;
    for (const std::string& url : answers[k]) {
      const std::string expected =
          "Content-Length: " + std::to_string(url.size()) + "\r\n\r\n" + url;
      const std::size_t found = received.find(expected, at);
      EXPECT_NE(found, std::string::npos)
          << sends[k] << " lacks the answer to " << url << ": " << received;
      if (found != std::string::npos) at = found + expected.size();
    }
    EXPECT_TRUE(AllClosed()) << sends[k];
  }
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
}

TEST_F(Faults, HalfCloseBeforeALargeAnswerStillGetsAllOfIt) {
  // The answer is far larger than the socket buffers, so it is still on its way out when
  // the peer's end of stream is seen.
  const std::string body(16 << 20, 'h');
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    server.endpoint.AddMessage(n, body);
    server.endpoint.SendResponse(n);
  };
  std::size_t received = 0;
  server.RunPeers(
      1,
      [&](int) {
        RawConnection c;
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send(Get("/large"));
        c.ShutdownWrite();
        std::this_thread::sleep_for(300ms);  // the server sees the end before it can send all
        received = c.ReadUntilClose(10s).size();
      },
      20s);
  EXPECT_GT(received, body.size()) << "the answer was cut short";
  EXPECT_TRUE(AllClosed());
}

TEST_F(Faults, HalfCloseAfterARequestSentDuringTheFirstAnswer) {
  // The second request and the end of the peer's stream arrive while the first answer is
  // still on its way out: the second is still answered, then the connection ends.
  const std::string body(16 << 20, 'f');
  std::atomic<bool> answering{false};
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    server.endpoint.AddMessage(n, url == "/first" ? body : url);
    answering = true;
    server.endpoint.SendResponse(n);
  };
  std::string first, second;
  server.RunPeers(
      1,
      [&](int) {
        RawConnection c;
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send(Get("/first"));
        while (!answering)
          std::this_thread::sleep_for(1ms);
        c.Send(Get("/second"));
        c.ShutdownWrite();
        std::this_thread::sleep_for(200ms);
        first = c.ReadResponse(10s);
        second = c.ReadUntilClose(5s);
      },
      20s);
  EXPECT_EQ(first.size() > body.size() &&
                first.compare(first.size() - body.size(), std::string::npos, body) == 0,
            true)
      << "the first answer was cut short: " << first.size() << " bytes";
  EXPECT_TRUE(IsAnswer(second, "/second")) << second.substr(0, 200);
  EXPECT_TRUE(AllClosed());
  EXPECT_EQ(server.disconnected, 1);
}

TEST_F(Faults, AHalfClosedPeerThatNeverReadsIsLetGoAfterTheWait) {
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url != "/never") return server.Answer(n, url);
    server.endpoint.AddMessage(n, std::string(16 << 20, 'w'));
    server.endpoint.SendResponse(n);
  };
  std::atomic<bool> done{false};
  const Clock::time_point start = Clock::now();
  std::thread peer([&] {
    NonReader c(server.Port());
    std::size_t taken = 0;
    c.Offer(Get("/never"), taken);
    c.ShutdownWrite();
    while (!done)
      std::this_thread::sleep_for(10ms);
  });
  const bool ended = server.PumpUntil([&] { return server.disconnected == 1; }, 15s);
  const auto took = Clock::now() - start;
  done = true;
  peer.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(took, 10s) << "held for longer than the answer's wait";
  EXPECT_EQ(server.OpenConnections(), 0);
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, APeerThatNeverReadsIsBoundedAndDoesNotHoldOthersUp) {
  // Each answer is larger than what the socket buffers take while nobody reads, so the send
  // stalls; the peer goes on sending pipelined requests as fast as it can.
  const std::string body(256 * 1024, 'n');
  std::int16_t stalled = 0;
  std::size_t deepestPending = 0;
  // Looked at from every request, the others' too: they are answered inside the stalled
  // connection's wait, while its text would pile up.
  auto watch = [&] {
    if (stalled > 0) {
      deepestPending = std::max(deepestPending, Entry(stalled).PendingInput.size());
    }
  };
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    watch();
    if (url.rfind("/nr/", 0) != 0) return server.Answer(n, url);
    stalled = n;
    server.endpoint.AddMessage(n, body);
    server.endpoint.SendResponse(n);
    watch();
  };
  std::atomic<bool> stop{false};
  std::atomic<long> othersServed{0};
  std::atomic<long> othersLost{0};
  std::atomic<std::int64_t> slowestOther{0};
  std::atomic<long long> offered{0};
  std::atomic<bool> dropped{false};
  const Clock::time_point start = Clock::now();
  const auto limit = 25s;
  std::atomic<int> finished{0};
  std::thread nonReader([&] {
    NonReader peer(server.Port());
    const std::string request = Get("/nr/x");
    std::size_t sentOfCurrent = 0;
    while (!stop && peer.Open() && Clock::now() - start < limit) {
      std::size_t taken = 0;
      if (!peer.Offer(request.substr(sentOfCurrent), taken)) break;
      offered += static_cast<long long>(taken);
      sentOfCurrent = (sentOfCurrent + taken) % request.size();
      if (taken == 0) std::this_thread::sleep_for(1ms);
    }
    dropped = !peer.Open();
    stop = true;
    ++finished;
    server.loop.Post([] {});
  });
  std::thread other([&] {
    while (!stop && Clock::now() - start < limit) {
      RawConnection c;
      const Clock::time_point begin = Clock::now();
      const std::string url = "/other/" + std::to_string(othersServed.load());
      if (c.Connect(server.Port()) && c.Send(Get(url)) && IsAnswer(c.ReadResponse(6s), url)) {
        ++othersServed;
        const std::int64_t took = Micros(begin, Clock::now());
        if (took > slowestOther) slowestOther = took;
      } else {
        ++othersLost;
      }
      std::this_thread::sleep_for(50ms);
    }
    ++finished;
    server.loop.Post([] {});
  });
  server.PumpUntil([&] { return finished.load() == 2; }, 40s);
  stop = true;
  nonReader.join();
  other.join();
  Figure("never-reading peer: bytes of requests it got in", offered.load());
  Figure("never-reading peer: most request text queued in the entry",
         static_cast<long long>(deepestPending));
  Figure("never-reading peer: dropped by the server", dropped ? 1 : 0);
  Figure("others served meanwhile", othersServed.load());
  Figure("slowest other request (us)", slowestOther.load());
  EXPECT_EQ(othersLost.load(), 0);
  EXPECT_GT(othersServed.load(), 10);
  EXPECT_LT(slowestOther.load(), 2'000'000) << "others were held up";
  EXPECT_LE(deepestPending, 256u * 1024) << "queued request text must stay bounded";
  EXPECT_TRUE(dropped) << "a peer that takes no answer for a whole wait and keeps asking is let go";
  ASSERT_FALSE(server.errors.empty());
  EXPECT_EQ(
      server.errors.front().rfind(std::to_string(stalled) + " 10060 The peer took nothing", 0), 0u)
      << server.errors.front();
  EXPECT_TRUE(AllClosed());
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, APeerThatReadsTooSlowlyForWhatItAsksIsLetGoOnceFarBehind) {
  // It does read, so each wait sees progress, but it asks for more than it takes: once a wait
  // has passed and it is more than 16 MiB behind, its next request ends the connection. The
  // answers are so large that the socket buffers cannot hide that much.
  const std::string body(40 << 20, 's');
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    server.endpoint.AddMessage(n, url == "/canary" ? url : body);
    server.endpoint.SendResponse(n);
  };
  std::size_t received = 0;
  server.RunPeers(
      1,
      [&](int) {
        RawConnection c;
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send(Get("/slow-reader/1") + Get("/slow-reader/2"));
        const Clock::time_point limit = Clock::now() + 20s;
        while (Clock::now() < limit) {
          const std::string part = c.ReadSome(2s, 64 * 1024);
          if (part.empty()) break;
          received += part.size();
          std::this_thread::sleep_for(100ms);
        }
      },
      30s);
  EXPECT_TRUE(AllClosed());
  ASSERT_EQ(server.errors.size(), 1u);
  EXPECT_EQ(server.errors.front().rfind("1 10060 The peer is more than 16 MiB behind", 0), 0u)
      << server.errors.front();
  EXPECT_LT(received, body.size()) << "the peer was let go before it had its first answer";
  EXPECT_TRUE(CanaryAnswered());
}

// Many peers that never read, each asking for an answer larger than what the socket buffers
// take, all at once: every answer's send stalls. A wait that served the next peer's request
// inside it would nest one level deeper for each of them, and the stack with it.
TEST_F(Faults, StalledSendsOfManyPeersNestNoDeeperThanTheBound) {
  const int count = Scaled(200, 1000);
  ASSERT_GE(RaiseDescriptorLimit(2 * count + 256), 2 * count + 64);
  const std::string body(256 * 1024, 's');
  char outermost = 0;
  const char* const top = &outermost;
  std::ptrdiff_t deepestStack = 0;
  int stalledRequests = 0;
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    char here = 0;
    deepestStack = std::max(deepestStack, top - &here);
    if (url.rfind("/stall/", 0) != 0) return server.Answer(n, url);
    ++stalledRequests;
    server.endpoint.AddMessage(n, body);
    server.endpoint.SendResponse(n);
  };
  ShrinkAcceptedSendBuffers(server.Port());
  server.loop.ResetDeepestDepth();
  // The kernel completes the connections without the server: they all wait in its queue.
  std::vector<std::unique_ptr<NonReader>> peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<NonReader>(server.Port()));
    std::size_t taken = 0;
    ASSERT_TRUE(peers.back()->Open() &&
                peers.back()->Offer(Get("/stall/" + std::to_string(i)), taken));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> canaries{0};
  std::atomic<long> canariesLost{0};
  std::atomic<std::int64_t> slowestCanary{0};
  std::thread canary([&] {
    while (!stop) {
      RawConnection c;
      const Clock::time_point begin = Clock::now();
      const std::string url = "/canary/" + std::to_string(canaries.load());
      if (c.Connect(server.Port()) && c.Send(Get(url)) && IsAnswer(c.ReadResponse(20s), url)) {
        ++canaries;
        const std::int64_t took = Micros(begin, Clock::now());
        if (took > slowestCanary) slowestCanary = took;
      } else {
        ++canariesLost;
      }
      std::this_thread::sleep_for(20ms);
    }
    server.loop.Post([] {});
  });
  const Clock::time_point start = Clock::now();
  const bool allRaised = server.PumpUntil([&] { return stalledRequests == count; }, 120s);
  const std::int64_t raisedAndBack = Micros(start, Clock::now());
  // A few more canaries once every wait is over.
  server.PumpUntil([&] { return false; }, 500ms);
  stop = true;
  server.PumpUntil([&] { return false; }, 100ms);
  canary.join();
  const int deepest = server.loop.DeepestDepth();
  peers.clear();
  const bool closed = server.PumpUntil([&] { return server.OpenConnections() == 0; }, 30s);

  Figure("stalled peers", count);
  Figure("stalled peers: deepest nesting", deepest);
  Figure("stalled peers: stack used by the deepest Request (KiB)",
         static_cast<long long>(deepestStack / 1024));
  Figure("stalled peers: all requests raised and the outermost pump back (us)", raisedAndBack);
  Figure("stalled peers: canaries answered meanwhile", canaries.load());
  Figure("stalled peers: slowest canary (us)", slowestCanary.load());
  EXPECT_TRUE(allRaised);
  EXPECT_TRUE(closed);
  EXPECT_LE(deepest, MessageLoop::kMaxNesting + 1);
  EXPECT_EQ(canariesLost.load(), 0);
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, APeerThatTakesNothingOfItsAnswerIsLetGoByTheIdleLimit) {
  // One request, then nothing: no further request would show that it does not read. Once
  // the answer's wait has passed unsent, the idle limit counts from the last byte taken.
  ShrinkAcceptedSendBuffers(server.Port());
  server.endpoint.IdleTimeout(Variant(1));
  const std::string body(256 * 1024, 'i');
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url != "/never-read") return server.Answer(n, url);
    server.endpoint.AddMessage(n, body);
    server.endpoint.SendResponse(n);
  };
  NonReader peer(server.Port());
  std::size_t taken = 0;
  ASSERT_TRUE(peer.Open() && peer.Offer(Get("/never-read"), taken));
  EXPECT_TRUE(server.PumpUntil([&] { return server.disconnected == 1; }, 15s));
  ASSERT_EQ(server.errors.size(), 1u);
  EXPECT_EQ(server.errors.front(),
            "1 10060 The peer took nothing of its answer for 1 second; the connection is closed");
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, AnAnswerOnALaggingConnectionThatClosedIsRefusedAsForAnyClosedOne) {
  // The connection's last wait passed with its answer unsent, then its peer went away: the
  // next SendResponse on it must neither raise a second end nor an Error for it.
  server.onRequest = [](std::int16_t, const std::string&, const std::string&) {};
  server.RunPeers(
      1,
      [&](int) {
        RawConnection c;
        ASSERT_TRUE(c.Connect(server.Port()));
        c.Send(Get("/left"));
        std::this_thread::sleep_for(100ms);
      },
      10s);
  ASSERT_TRUE(AllClosed());
  Entry(1).SendLagging = true;  // as a timed-out wait leaves it
  Entry(1).Unsent = 1000;
  int number = 0;
  try {
    server.endpoint.SendResponse(1);
  } catch (const AutomationError& e) {
    number = e.Number();
  }
  EXPECT_EQ(number, errors::kNoSuchElement);
  EXPECT_EQ(server.disconnected, 1);
  EXPECT_TRUE(server.errors.empty()) << server.errors.front();
}

TEST_F(Faults, ASlowPeerDoesNotDelayOthers) {
  std::atomic<bool> slowDone{false};
  std::atomic<bool> slowAnswered{false};
  std::atomic<long> othersServed{0};
  std::atomic<std::int64_t> slowestOther{0};
  server.RunPeers(
      2,
      [&](int i) {
        if (i == 0) {
          RawConnection c;
          ASSERT_TRUE(c.Connect(server.Port()));
          for (const char ch : Get("/slow")) {
            c.Send(std::string(1, ch));
            std::this_thread::sleep_for(100ms);
          }
          slowAnswered = IsAnswer(c.ReadResponse(5s), "/slow");
          slowDone = true;
          return;
        }
        while (!slowDone) {
          RawConnection c;
          const std::string url = "/quick/" + std::to_string(othersServed.load());
          const Clock::time_point begin = Clock::now();
          if (c.Connect(server.Port()) && c.Send(Get(url)) && IsAnswer(c.ReadResponse(5s), url)) {
            ++othersServed;
            const std::int64_t took = Micros(begin, Clock::now());
            if (took > slowestOther) slowestOther = took;
          }
          std::this_thread::sleep_for(20ms);
        }
      },
      30s);
  Figure("requests served while a peer sent one byte every 100 ms", othersServed.load());
  Figure("slowest of them (us)", slowestOther.load());
  EXPECT_TRUE(slowAnswered);
  EXPECT_GT(othersServed.load(), 20);
  EXPECT_LT(slowestOther.load(), 1'000'000);
}

// What the host caught from its pumps: how many exceptions, and the last one's text.
struct Caught {
  int count = 0;
  std::string what;
};

TEST_F(Faults, AThrowingRequestHandlerReachesTheHostAndTheInstanceGoesOn) {
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url == "/throw") throw std::runtime_error("host handler failed");
    server.Answer(n, url);
  };
  std::atomic<bool> done{false};
  std::string afterPipelined, afterNext;
  std::thread peer([&] {
    RawConnection c;
    if (c.Connect(server.Port())) {
      // The request behind the one whose handler throws comes in the same block.
      c.Send(Get("/throw") + Get("/behind"));
      afterPipelined = c.ReadResponse(3s);
      c.Send(Get("/next"));
      afterNext = c.ReadResponse(3s);
    }
    done = true;
    server.loop.Post([] {});
  });
  Caught caught;
  const Clock::time_point limit = Clock::now() + 10s;
  while (!done && Clock::now() < limit) {
    try {
      server.PumpUntil([&] { return done.load(); }, 1s);
    } catch (const std::runtime_error& e) {
      ++caught.count;
      caught.what = e.what();
      EXPECT_EQ(server.loop.Depth(), 0);
    }
  }
  peer.join();
  EXPECT_EQ(caught.count, 1);
  EXPECT_EQ(caught.what, "host handler failed");
  EXPECT_EQ(Entry(1).ParseDepth, 0);
  EXPECT_TRUE(IsAnswer(afterPipelined, "/behind")) << afterPipelined;
  EXPECT_TRUE(IsAnswer(afterNext, "/next")) << afterNext;
  EXPECT_TRUE(AllClosed());
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, AHandlerThrowingInsideAWaitIsHeldUntilTheWaitEnds) {
  // Connection A's answer waits for its big send; inside that wait B connects and the
  // Connected handler throws. A's wait goes on to its end, then the host gets the exception.
  std::atomic<bool> waiting{false};
  std::atomic<bool> bConnected{false};
  std::size_t bigReceived = 0;
  bool bigReturned = false;
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url != "/big") return server.Answer(n, url);
    server.endpoint.AddMessage(n, std::string(8 << 20, 'b'));
    waiting = true;
    server.endpoint.SendResponse(n);
    bigReturned = true;
  };
  server.onConnected = [&](std::int16_t) {
    if (waiting && !bConnected) {
      bConnected = true;
      throw std::logic_error("Connected handler failed");
    }
  };
  std::atomic<int> done{0};
  std::string bAnswer;
  std::thread a([&] {
    RawConnection c;
    if (c.Connect(server.Port())) {
      c.Send(Get("/big"));
      while (!bConnected)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      bigReceived = c.ReadResponse(10s).size();
    }
    ++done;
    server.loop.Post([] {});
  });
  std::thread b([&] {
    while (!waiting)
      std::this_thread::sleep_for(1ms);
    RawConnection c;
    if (c.Connect(server.Port())) {
      while (!bConnected)
        std::this_thread::sleep_for(1ms);
      c.Send(Get("/b"));
      bAnswer = c.ReadResponse(10s);
    }
    ++done;
    server.loop.Post([] {});
  });
  Caught caught;
  bool returnedBeforeThrow = false;
  const Clock::time_point limit = Clock::now() + 20s;
  while (done < 2 && Clock::now() < limit) {
    try {
      server.PumpUntil([&] { return done.load() == 2; }, 1s);
    } catch (const std::logic_error& e) {
      ++caught.count;
      caught.what = e.what();
      returnedBeforeThrow = bigReturned;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(caught.count, 1);
  EXPECT_EQ(caught.what, "Connected handler failed");
  EXPECT_TRUE(returnedBeforeThrow) << "the wait that delivered the throw was not torn apart";
  EXPECT_GT(bigReceived, std::size_t{8 << 20});
  EXPECT_TRUE(IsAnswer(bAnswer, "/b")) << "the connection whose handler threw works";
  EXPECT_TRUE(AllClosed());
  EXPECT_TRUE(CanaryAnswered());
}

TEST_F(Faults, ThrowingErrorAndDisconnectedHandlersLeaveTheTableConsistent) {
  // The Error handler of a malformed request throws, and so does the Disconnected handler of
  // a connection that the peer closed. Every connection still ends, and is reported ended.
  bool throwOnError = true;
  bool throwOnDisconnect = false;
  server.onError = [&](std::int16_t, std::int16_t) {
    if (throwOnError) throw std::runtime_error("Error handler failed");
  };
  server.onDisconnected = [&](std::int16_t) {
    if (throwOnDisconnect) throw std::runtime_error("Disconnected handler failed");
  };
  auto runCaught = [&](const std::function<void()>& peerBody) {
    int caught = 0;
    std::atomic<bool> done{false};
    std::thread peer([&] {
      peerBody();
      done = true;
      server.loop.Post([] {});
    });
    const Clock::time_point limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
      try {
        if (server.PumpUntil([&] { return done.load() && server.OpenConnections() == 0; }, 1s))
          break;
      } catch (const std::runtime_error&) {
        ++caught;
      }
    }
    peer.join();
    return caught;
  };
  EXPECT_EQ(runCaught([&] {
              RawConnection c;
              if (!c.Connect(server.Port())) return;
              c.Send("GET / HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
              c.ReadUntilClose(3s);
            }),
            1);
  EXPECT_EQ(server.OpenConnections(), 0);
  EXPECT_EQ(server.disconnected, server.connected) << "the dropped connection was reported ended";
  throwOnError = false;
  throwOnDisconnect = true;
  EXPECT_EQ(runCaught([&] {
              RawConnection c;
              if (!c.Connect(server.Port())) return;
              c.Send(Get("/x"));
              c.ReadResponse(3s);
            }),
            1);
  throwOnDisconnect = false;
  EXPECT_EQ(server.OpenConnections(), 0);
  EXPECT_TRUE(CanaryAnswered());
  EXPECT_TRUE(AllClosed());
}

TEST_F(Faults, AServerThatResetsInTheMiddleOfItsResponse) {
  // Client side: the wait ends at once without a response, and the next request connects
  // anew and gets its answer.
  const char* partial[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of the body",
      "HTTP/1.1 200 OK\r\nContent-Le",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
  };
  for (const char* sent : partial) {
    ScriptedServer peer([&](RawConnection& c, int index) {
      c.ReadResponse(5s);
      if (index == 0) {
        c.Send(sent);
        std::this_thread::sleep_for(50ms);
        c.Reset();
        return;
      }
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      c.ReadUntilClose(5s);
    });
    Netlace& client = server.endpoint;
    client.RemoteHost(Variant("127.0.0.1"));
    client.RemotePort(Variant(peer.Port()));
    const Clock::time_point begin = Clock::now();
    EXPECT_EQ(client.SendMessage("GET /a"), 0) << sent;
    EXPECT_LT(Clock::now() - begin, 5s) << "the reset ends the wait, not the time limit";
    EXPECT_TRUE(client.ResponseTimeout()) << sent;
    EXPECT_FALSE(client.ResponseReceived()) << sent;
    EXPECT_EQ(client.SendMessage("GET /b"), 0) << sent;
    EXPECT_TRUE(client.ResponseReceived()) << sent;
    EXPECT_EQ(client.StatusCode(), "200");
    EXPECT_EQ(client.MessageBody(0), "ok");
    EXPECT_EQ(peer.Accepted(), 2);
    client.Disconnect();
  }
}

}  // namespace
}  // namespace netlace::stress
