// Bodies handed over piece by piece: StartResponse, SendPiece, EndResponse and SendReady on
// the server, StartMessage, SendPiece(0) and EndMessage on the client, through real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/component.hpp"

#include "netlace/automation_error.hpp"
#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/event_log.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::ErrorNumber;
using testing::EventLog;
using testing::RawConnection;
using namespace std::chrono_literals;

// Piece i of a body: bytes that differ from piece to piece, so that a lost, doubled or
// reordered piece shows.
std::string Piece(int i, std::size_t size) {
  std::string piece(size, '\0');
  for (std::size_t k = 0; k < size; ++k)
    piece[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  return piece;
}

// The body of a chunked message (everything after its head), decoded; the trailer lines go
// to trailers. Fails the test on a malformed chunk.
std::string Unchunk(const std::string& coded, std::string* trailers = nullptr) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = coded.find("\r\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "no end of chunk-size line at " << at;
      return body;
    }
    const std::size_t size = std::stoul(coded.substr(at, end - at), nullptr, 16);
    at = end + 2;
    if (size == 0) break;
    body.append(coded, at, size);
    at += size;
    EXPECT_EQ(coded.substr(at, 2), "\r\n");
    at += 2;
  }
  if (trailers != nullptr) *trailers = coded.substr(at);
  return body;
}

// A server whose host answers each request with a body of `pieces` pieces of `size` bytes,
// handed over one per SendReady.
struct Pieces : ::testing::Test {
  Pieces() : endpoint(loop, &log) {
    endpoint.LocalPort(Variant(0));
    port = endpoint.LocalPort().ToLong();
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
      for (const std::string& line : head)
        endpoint.AddHeader(n, line);
      sent[n] = 0;
      endpoint.StartResponse(n, Variant(status));
    };
    log.onSendReady = [this](std::int16_t n) {
      ++ready;
      if (!produce) return;
      if (sent[n] < pieces) {
        endpoint.SendPiece(n, Piece(sent[n]++, size));
        // The backlog right after a piece was handed over: its peak.
        unsentSeen = std::max(unsentSeen, testing::Internals(endpoint).table[n].Unsent);
      } else {
        for (const std::string& line : trailers)
          endpoint.AddHeader(n, line);
        endpoint.EndResponse(n);
      }
    };
  }

  // What a raw peer gets for bytes, read until the server closes.
  std::string Exchange(const std::string& bytes) {
    std::string got;
    EXPECT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(bytes);
      got = c.ReadUntilClose(10s);
    }));
    return got;
  }

  MessageLoop loop;
  EventLog log;
  Netlace endpoint;
  int port = 0;
  std::vector<std::string> head;
  std::vector<std::string> trailers;
  std::string status = "200";
  int pieces = 3;
  std::size_t size = 1000;
  bool produce = true;
  int ready = 0;
  std::uint64_t unsentSeen = 0;
  std::map<int, int> sent;
};

TEST_F(Pieces, WithoutALengthTheBodyIsChunkedAndEndsWithItsTrailer) {
  trailers = {"X-Checksum: 42"};
  const std::string got = Exchange("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto [head, rest] = testing::SplitHead(got);
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  std::string trailer;
  EXPECT_EQ(Unchunk(rest, &trailer), Piece(0, 1000) + Piece(1, 1000) + Piece(2, 1000));
  EXPECT_EQ(trailer, "X-Checksum: 42\r\n\r\n");
}

TEST_F(Pieces, FramingFollowsTheLengthTheRequestAndTheStatus) {
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> head;
    std::string status;
    std::string body;  // exactly what follows the head, up to the close
  };
  const std::string all = Piece(0, 1000) + Piece(1, 1000) + Piece(2, 1000);
  const Case cases[] = {
      {"a stated length",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3000"},
       "200",
       all},
      {"HTTP/1.0 ends with the close", "GET / HTTP/1.0\r\n\r\n", {}, "200", all},
      {"HEAD sends no piece",
       "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3000"},
       "200",
       ""},
      {"304 sends no piece",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {},
       "304",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    head = k.head;
    status = k.status;
    const auto [gotHead, rest] = testing::SplitHead(Exchange(k.request));
    EXPECT_EQ(gotHead.find("Transfer-Encoding"), std::string::npos) << gotHead;
    EXPECT_EQ(rest, k.body);
  }
}

TEST_F(Pieces, KeptAliveTheNextRequestIsAnsweredOnlyOnceTheBodyHasEnded) {
  head = {"Content-Length: 3000"};
  const std::string got = Exchange(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string one = Piece(0, 1000) + Piece(1, 1000) + Piece(2, 1000);
  const std::size_t second = got.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_EQ(testing::SplitHead(got.substr(0, second)).second, one);
  EXPECT_EQ(testing::SplitHead(got.substr(second)).second, one);
  EXPECT_EQ(log.Count("Request 1"), 2);
}

TEST_F(Pieces, AProducerIsAskedOncePerPieceAndTheBacklogStaysNearTheMark) {
  // 32 MiB in 256 KiB pieces to a peer that reads slowly: the backlog never grows beyond the
  // mark and one piece, however far the producer could run ahead.
  pieces = 128;
  size = 256 * 1024;
  std::string got;
  std::size_t total = 0;
  EXPECT_TRUE(testing::RunBeside(
      loop,
      [&] {
        RawConnection c;
        ASSERT_TRUE(c.Connect(port));
        c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        for (;;) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          const std::string some = c.ReadSome(10s);
          if (some.empty()) break;
          total += some.size();
          if (got.size() < 200) got += some.substr(0, 200);
        }
      },
      60s));
  EXPECT_GT(total, 32u * 1024 * 1024);
  EXPECT_EQ(ready, pieces + 1) << "one SendReady after the head, one after each piece";
  EXPECT_LT(unsentSeen, BodyInPieces::kRoom + size + 16);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Pieces, AnIdleProducerIsNotAskedAgain) {
  produce = false;
  RawConnection c;
  testing::RunBeside(loop, [&] {
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadSome(5s).find("Transfer-Encoding: chunked"), std::string::npos);
  });
  const std::clock_t before = std::clock();
  loop.WaitFor([] { return false; }, 300ms);
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_EQ(ready, 1) << "asked once for the first piece, then not until a piece is handed over";
  EXPECT_LT(cpuMs, 100.0) << "the wait for the producer does not spin";
  // The host's piece, from outside any event (a file read finishing later, say).
  endpoint.SendPiece(1, "late");
  endpoint.EndResponse(1);
  std::string rest;
  testing::RunBeside(loop, [&] { rest = c.ReadSome(5s); });
  EXPECT_EQ(rest, "4\r\nlate\r\n0\r\n\r\n");
}

TEST_F(Pieces, CallsOutOfStepAreRefused) {
  produce = false;
  head = {"Content-Length: 5"};
  RawConnection c;
  testing::RunBeside(loop, [&] {
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadSome(5s);
  });
  EXPECT_EQ(ErrorNumber([&] { endpoint.SendResponse(1); }), errors::kPiecesOutOfStep);
  EXPECT_EQ(ErrorNumber([&] { endpoint.StartResponse(1); }), errors::kPiecesOutOfStep);
  EXPECT_EQ(ErrorNumber([&] { endpoint.SendPiece(1, "123456"); }), errors::kLengthMismatch);
  endpoint.SendPiece(1, "123");
  // Two bytes short: the peer would wait for them forever, so the connection ends.
  EXPECT_EQ(ErrorNumber([&] { endpoint.EndResponse(1); }), errors::kLengthMismatch);
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
  EXPECT_EQ(ErrorNumber([&] { endpoint.SendPiece(1, "x"); }), errors::kNoSuchElement);
  std::string got;
  testing::RunBeside(loop, [&] { got = c.ReadUntilClose(5s); });
  EXPECT_EQ(got, "123");
}

TEST_F(Pieces, CallsWithoutABodyUnderWayOrAFinalStatusAreRefused) {
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
    EXPECT_EQ(ErrorNumber([&] { endpoint.SendPiece(n, "x"); }), errors::kPiecesOutOfStep);
    EXPECT_EQ(ErrorNumber([&] { endpoint.EndResponse(n); }), errors::kPiecesOutOfStep);
    EXPECT_EQ(ErrorNumber([&] { endpoint.StartResponse(n, Variant("100")); }), errors::kWrongState);
    endpoint.SendResponse(n);
  };
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 200 OK", 0),
            0u);
}

TEST_F(Pieces, APeerThatStopsReadingIsLetGoByTheIdleLimit) {
  pieces = 1 << 20;  // 1 TiB in 1 MiB pieces: only the limit ends it
  size = 1 << 20;
  endpoint.IdleTimeout(Variant(1));
  RawConnection c;
  testing::RunBeside(loop, [&] {
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
  EXPECT_TRUE(loop.WaitFor([&] { return log.Count("Disconnected 1") == 1; }, 10s));
  EXPECT_EQ(log.Count("Error 1 10060"), 1);
  EXPECT_LT(unsentSeen, BodyInPieces::kRoom + size + 16);
}

// The client's upload to a server on the same loop that stores what it gets and answers with
// its length.
struct Upload : Pieces {
  Upload() : client(loop, &clientLog) {
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
      received = endpoint.MessageBody(n);
      coding = endpoint.Header(n, "Transfer-Encoding");
      trailer = endpoint.Header(n, "X-Sum");
      endpoint.AddMessage(n, std::to_string(received.size()));
      endpoint.SendResponse(n);
    };
    endpoint.MaxBodySize(Variant(0));
    client.RemoteHost(Variant("127.0.0.1"));
    client.RemotePort(Variant(port));
    clientLog.onSendReady = [this](std::int16_t n) {
      EXPECT_EQ(n, 0);
      if (next < pieces) {
        client.SendPiece(0, Piece(next++, size));
      } else {
        done = true;
      }
    };
  }

  // Starts the upload, pumps the loop until the last piece is handed over, ends it.
  void Run(const std::string& line = "POST /up") {
    ASSERT_EQ(client.StartMessage(line), 0);
    ASSERT_TRUE(loop.WaitFor([&] { return done; }, 30s));
    client.AddHeader(0, "X-Sum: 7");
    ASSERT_EQ(client.EndMessage(), 0);
    EXPECT_TRUE(client.ResponseReceived());
  }

  EventLog clientLog;
  Netlace client;
  int next = 0;
  bool done = false;
  std::string received, coding, trailer;
};

TEST_F(Upload, AChunkedUploadArrivesWholeWithItsTrailer) {
  pieces = 64;
  size = 64 * 1024;
  Run();
  EXPECT_EQ(coding, "chunked");
  EXPECT_EQ(received.size(), 64u * 64 * 1024);
  std::string expected;
  for (int i = 0; i < 64; ++i)
    expected += Piece(i, size);
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(trailer, "7");
  EXPECT_EQ(client.MessageBody(0), std::to_string(expected.size()));
}

TEST_F(Upload, AStatedLengthIsKeptToAndTheConnectionServesTheNextRequest) {
  client.AddHeader(0, "Content-Length: 3000");
  Run();
  EXPECT_EQ(coding, "");
  EXPECT_EQ(received.size(), 3000u);
  // Kept alive: the next request goes on the same connection.
  EXPECT_EQ(client.SendMessage("GET /after"), 0);
  EXPECT_EQ(client.MessageBody(0), "0");
  EXPECT_EQ(clientLog.Count("Connected 0"), 1);
}

TEST_F(Upload, ClientCallsOutOfStepAreRefused) {
  EXPECT_EQ(ErrorNumber([&] { client.SendPiece(0, "x"); }), errors::kPiecesOutOfStep);
  EXPECT_EQ(ErrorNumber([&] { client.EndMessage(); }), errors::kPiecesOutOfStep);
  client.Version(Variant("HTTP/1.0"));
  EXPECT_EQ(ErrorNumber([&] { client.StartMessage("POST /x"); }), errors::kLengthMismatch);
  client.Version(Variant("HTTP/1.1"));
  client.AddHeader(0, "Content-Length: 2");
  ASSERT_EQ(client.StartMessage("POST /x"), 0);
  EXPECT_EQ(ErrorNumber([&] { client.SendMessage("GET /"); }), errors::kPiecesOutOfStep);
  EXPECT_EQ(ErrorNumber([&] { client.StartMessage("POST /y"); }), errors::kPiecesOutOfStep);
  EXPECT_EQ(ErrorNumber([&] { client.SendPiece(0, "abc"); }), errors::kLengthMismatch);
  client.SendPiece(0, "a");
  EXPECT_EQ(ErrorNumber([&] { client.EndMessage(); }), errors::kLengthMismatch);
  EXPECT_EQ(clientLog.Count("Disconnected 0"), 1) << "the short body's connection is closed";
  // The next request starts afresh.
  EXPECT_EQ(client.SendMessage("GET /"), 0);
  EXPECT_TRUE(client.ResponseReceived());
}

}  // namespace
}  // namespace netlace
