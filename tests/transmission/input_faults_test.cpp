// Faults in reading what a connection receives, through real sockets on 127.0.0.1: a head
// line that only dropped bytes made empty, a response with more behind it than its framing
// takes, answers given after the Request event returned, a start line of the other side's
// kind, and malformed input, which is refused with an answer rather than a silent close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/served_endpoint.hpp"

namespace netlace {
namespace {

using testing::EventLog;
using testing::kBadRequest;
using testing::kFieldsTooLarge;
using testing::RawConnection;
using testing::Refused;
using testing::ScriptedServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The Error number for a start line of the other side's kind, or a line in its place that
// is no start line at all.
constexpr int kWrongStartLine = 31006;

// Bytes that a head line drops. A line made of one of them alone is not the empty line that
// ends a head: a parser in front of us that keeps the byte reads the lines after it as
// header lines, and so frames the message otherwise.
struct Dropped {
  const char* name;
  std::string byte;
};

const std::vector<Dropped>& DroppedBytes() {
  static const std::vector<Dropped> bytes = {
      {"tab", "\t"}, {"NUL", "\0"s}, {"VT", "\x0b"}, {"DEL", "\x7f"}, {"0x80", "\x80"},
  };
  return bytes;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// The first 517 bytes of a TLS 1.2 ClientHello, as a client sends them to a port it takes
// for https: record and handshake headers, random, session id, cipher suites, compression and
// extensions. Its supported_groups extension (type 0x000a) puts a line feed among the bytes,
// as in every real hello.
std::string TlsClientHello() {
  std::string hello = Bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03});
  hello += std::string(32, '\x5a');            // random
  hello += "\x20"s + std::string(32, '\x33');  // session id
  hello += Bytes({0x00, 0x04, 0x13, 0x01, 0x13, 0x02, 0x01, 0x00});
  const std::size_t total = 5 + 0x200;
  const std::size_t extensions = total - hello.size() - 2;
  hello += Bytes({static_cast<int>(extensions >> 8), static_cast<int>(extensions & 0xff)});
  hello += Bytes({0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});  // supported_groups
  const std::size_t padding = total - hello.size() - 4;
  hello += Bytes({0x00, 0x15, static_cast<int>(padding >> 8), static_cast<int>(padding & 0xff)});
  hello += std::string(padding, '\0');
  return hello;
}

// --- The server ---------------------------------------------------------------------------

using ServerInput = testing::ServedEndpoint;

TEST_F(ServerInput, AHeadLineOfOnlyDroppedBytesIsRefusedAsAmbiguous) {
  // Behind the line, a length covers a body that reads as a second request.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: hidden\r\n\r\n";
  ASSERT_EQ(hidden.size(), 40u);
  for (const Dropped& d : DroppedBytes()) {
    ExpectRefused(
        {d.name,
         "POST / HTTP/1.1\r\nHost: x\r\n" + d.byte + "\r\nContent-Length: 40\r\n\r\n" + hidden,
         errors::kAmbiguousHead});
  }
}

TEST_F(ServerInput, ALineThatIsNoRequestLineIsRefused) {
  const Refused cases[] = {
      {"status line", "HTTP/1.1 200 OK\r\n\r\n", kWrongStartLine},
      {"HTTP/0.9 request", "GET /\r\n", kWrongStartLine},
      {"TLS ClientHello", TlsClientHello(), kWrongStartLine},
      {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", kWrongStartLine},
      {"bare LF inside the target", "GET /a\nb HTTP/1.1\r\nHost: x\r\n\r\n", kWrongStartLine},
  };
  for (const Refused& k : cases)
    ExpectRefused(k);
}

TEST_F(ServerInput, EmptyLinesBeforeARequestAreSkipped) {
  std::string answer;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    answer = c.ReadResponse(3s);
  }));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nyou asked for /ok"), std::string::npos) << answer;
  EXPECT_TRUE(ErrorNumbers().empty());
}

TEST_F(ServerInput, MalformedInputIsAnsweredBeforeTheClose) {
  const Refused cases[] = {
      {"head line over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       errors::kHeadLineTooLong, kFieldsTooLarge},
      {"Content-Length beyond 32 bits",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n",
       errors::kBodyLengthOutOfRange},
      {"chunk size that is no hex number",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       errors::kBadChunkSize},
      {"head of 32768 lines",
       [] {
         std::string head = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 32768; ++i)
           head += "X-N: v\r\n";
         return head + "\r\n";
       }(),
       errors::kHeadTooLarge, kFieldsTooLarge},
      {"head over 1 MiB",
       [] {
         std::string head = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 17; ++i)
           head += "X-" + std::to_string(i) + ": " + std::string(63 * 1024, 'v') + "\r\n";
         return head + "\r\n";
       }(),
       errors::kHeadTooLarge, kFieldsTooLarge},
      {"carriage return inside a header line",
       "POST / HTTP/1.1\r\nHost: x\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello",
       errors::kAmbiguousHead},
  };
  for (const Refused& k : cases)
    ExpectRefused(k);
}

TEST_F(ServerInput, ABodyPastItsLimitIsAnswered413AndClosed) {
  const std::string post = "POST /up HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // The default limit, announced past; and a body of one element more than the queries reach.
  ExpectRefused({"Content-Length past 64 MiB", post + "Content-Length: 67108865\r\n\r\nabc",
                 errors::kBodyTooLarge, testing::kContentTooLarge});
  ExpectRefused({"32768 lines", post + "Content-Length: 32768\r\n\r\n" + std::string(32768, '\n'),
                 errors::kBodyTooLarge, testing::kContentTooLarge});
  endpoint.MaxBodySize(Variant(1000));
  const Refused cases[] = {
      {"Content-Length past the limit", post + "Content-Length: 1001\r\n\r\n",
       errors::kBodyTooLarge, testing::kContentTooLarge},
      {"chunks that grow past the limit",
       chunked + "258\r\n" + std::string(600, 'a') + "\r\n258\r\n" + std::string(600, 'b') +
           "\r\n0\r\n\r\n",
       errors::kBodyTooLarge, testing::kContentTooLarge},
  };
  for (const Refused& k : cases)
    ExpectRefused(k);
  // A body at the limit is read and answered (and the connection closed, as asked).
  log.events.clear();
  const testing::Seen seen =
      Exchange(post + "Connection: close\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c'),
               "HTTP/1.1 200");
  EXPECT_EQ(seen.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen.received.substr(0, 200);
  EXPECT_EQ(log.Count("Request"), 1);
  EXPECT_TRUE(ErrorNumbers().empty());
}

TEST_F(ServerInput, AnswersGivenLaterLeaveInRequestOrderWithTheirOwnLines) {
  // The host answers each request from a task it posts, not from the Request event; the
  // answer's lines are queued in the task, or in the event already.
  struct Case {
    int requests;
    bool queuedInEvent;
  };
  const Case cases[] = {{2, false}, {3, false}, {2, true}, {3, true}};
  std::vector<std::string> order;
  for (const Case k : cases) {
    SCOPED_TRACE(std::to_string(k.requests) + " requests, lines queued " +
                 (k.queuedInEvent ? "in the event" : "in the task"));
    order.clear();
    log.onRequest = [this, &order, k](std::int16_t n, const std::string&, const std::string& url) {
      order.push_back("Request " + url);
      if (k.queuedInEvent) {
        endpoint.AddHeader(n, "X-For: " + url);
        endpoint.AddMessage(n, url);
      }
      loop.Post([this, &order, k, n, url] {
        if (!k.queuedInEvent) {
          endpoint.AddHeader(n, "X-For: " + url);
          endpoint.AddMessage(n, url);
        }
        order.push_back("Answer " + url);
        try {
          endpoint.SendResponse(n, Variant(200));
        } catch (const AutomationError& e) {
          order.push_back("SendResponse failed: " + std::to_string(e.Number()));
        }
      });
    };
    std::string requests;
    std::vector<std::string> expectedOrder;
    for (int i = 1; i <= k.requests; ++i) {
      requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      expectedOrder.push_back("Request /" + std::to_string(i));
      expectedOrder.push_back("Answer /" + std::to_string(i));
    }
    std::vector<std::string> answers;
    EXPECT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(requests);  // in one write
      for (int i = 0; i < k.requests; ++i)
        answers.push_back(c.ReadResponse(3s));
    }));
    EXPECT_EQ(order, expectedOrder) << "a request is raised only once the one before is answered";
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(k.requests));
    for (int i = 1; i <= k.requests; ++i) {
      const std::string url = "/" + std::to_string(i);
      const std::string& answer = answers[static_cast<std::size_t>(i - 1)];
      if (answer.empty()) {
        ADD_FAILURE() << "no answer to " << url;
        continue;
      }
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\nX-For: " + url + "\r\n"), std::string::npos) << answer;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), url) << answer;
      EXPECT_EQ(answer.find("X-For: ", answer.find("X-For: ") + 1), std::string::npos)
          << "one X-For only: " << answer;
    }
    // The connection ends before the next case, so that each case starts on entry 1.
    loop.WaitFor([&] { return log.Count("Disconnected") > 0; }, 3s);
    log.events.clear();
  }
}

// --- The client ---------------------------------------------------------------------------

struct ClientInput : ::testing::Test {
  ClientInput() : endpoint(loop, &log) { endpoint.RemoteHost(Variant("127.0.0.1")); }

  // Sends a request, waiting 2 seconds at most for the response (the wait time goes back to
  // 10 seconds after each wait).
  std::int16_t Send(const std::string& request) {
    endpoint.WaitTime(Variant(2));
    return endpoint.SendMessage(request);
  }

  // A server whose first connection answers one request with first and then notes what else
  // comes on it until the client closes it; every later connection answers with "fresh".
  std::unique_ptr<ScriptedServer> AnswerOnceThenFresh(const std::string& first) {
    firstConnectionAfter.clear();
    auto server = std::make_unique<ScriptedServer>([this, first](RawConnection& c, int index) {
      c.ReadResponse(3s);
      c.Send(index == 0 ? first : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
      const std::string after = c.ReadUntilClose(4s);
      if (index == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        firstConnectionAfter = after;
      }
    });
    endpoint.RemotePort(Variant(server->Port()));
    return server;
  }

  // The numbers of the Error events of connection 0.
  std::vector<int> ClientErrors() const {
    std::vector<int> numbers;
    for (const std::string& e : log.events) {
      if (e.rfind("Error 0 ", 0) == 0) numbers.push_back(std::atoi(e.c_str() + 8));
    }
    return numbers;
  }

  // After a response that can be framed more than one way, or that has more behind it than
  // its framing takes, the connection carries no further response: the status and body are
  // the first response's, and the next request goes out on a new connection.
  void ExpectLastOnItsConnection(const std::string& response, const char* status,
                                 const char* body) {
    auto server = AnswerOnceThenFresh(response);
    EXPECT_EQ(Send("GET /"), 0);
    EXPECT_TRUE(endpoint.ResponseReceived());
    EXPECT_EQ(endpoint.StatusCode(), status) << "what follows is not read as a response";
    EXPECT_EQ(endpoint.MessageBody(0), body);
    EXPECT_EQ(Send("GET /next"), 0);
    EXPECT_TRUE(endpoint.ResponseReceived());
    EXPECT_EQ(endpoint.MessageBody(0), "fresh");
    EXPECT_EQ(server->Accepted(), 2) << "the second request needs a new connection";
    endpoint.Disconnect();
    server.reset();  // joins the scripts, so the first connection's notes are complete
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(firstConnectionAfter, "") << "the client sent more on the first connection";
  }

  MessageLoop loop;
  EventLog log;
  Netlace endpoint;
  std::mutex mutex;
  std::string firstConnectionAfter;  // what the first connection received after its answer
};

TEST_F(ClientInput, AResponseHeadThatCannotBeTrustedEndsTheWaitWithAnError) {
  struct Case {
    std::string name;
    std::string response;
    int error;
  };
  std::vector<Case> cases;
  for (const Dropped& d : DroppedBytes()) {
    cases.push_back(
        {std::string("line of only a ") + d.name,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n" + d.byte + "\r\nContent-Length: 5\r\n\r\nhello",
         errors::kAmbiguousHead});
  }
  cases.push_back({"request line", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kWrongStartLine});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log.events.clear();
    // The server closes after its answer, so that a body read until the close ends too.
    ScriptedServer server([&](RawConnection& c, int) {
      c.ReadResponse(3s);
      c.Send(k.response);
    });
    endpoint.RemotePort(Variant(server.Port()));
    EXPECT_EQ(Send("GET /"), 0);
    EXPECT_FALSE(endpoint.ResponseReceived());
    EXPECT_EQ(ClientErrors(), std::vector<int>{k.error});
    endpoint.Disconnect();
  }
}

TEST_F(ClientInput, AResponseBodyPastItsLimitEndsTheWaitWithAnError) {
  endpoint.MaxResponseBodySize(Variant(100));
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
          "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
      "HTTP/1.0 200 OK\r\n\r\n" + std::string(101, 'c'),
  };
  for (const std::string& response : cases) {
    SCOPED_TRACE(response.substr(0, 40));
    log.events.clear();
    ScriptedServer server([&](RawConnection& c, int) {
      c.ReadResponse(3s);
      c.Send(response);
    });
    endpoint.RemotePort(Variant(server.Port()));
    EXPECT_EQ(Send("GET /"), 0);
    EXPECT_FALSE(endpoint.ResponseReceived());
    EXPECT_EQ(ClientErrors(), std::vector<int>{errors::kBodyTooLarge});
    EXPECT_LE(endpoint.MessageBody(0).size(), 100u);
    endpoint.Disconnect();
  }
}

TEST_F(ClientInput, MoreBehindAResponseWithoutBodyIsNotReadAsAResponse) {
  ExpectLastOnItsConnection(
      "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED", "204",
      "");
}

TEST_F(ClientInput, AResponseFramedAmbiguouslyIsReadAsRequestsAreThenTheConnectionEnds) {
  // Chunked when the coding says so, else the first length's leading number; what comes
  // after the body is never a response.
  struct Case {
    const char* name;
    std::string framing;  // header lines, then the body as sent
  };
  const std::string behind = "HTTP/1.1 299 Smuggled\r\nContent-Length: 8\r\n\r\nSMUGGLED";
  const Case cases[] = {
      {"two lengths", "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"},
      {"length and chunked",
       "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked and length",
       "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"two codings",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"length with junk behind it", "Content-Length: 3x\r\n\r\nabc"},
      {"length with a sign", "Content-Length: +3\r\n\r\nabc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectLastOnItsConnection("HTTP/1.1 200 OK\r\n" + k.framing + behind, "200", "abc");
  }
}

}  // namespace
}  // namespace netlace
