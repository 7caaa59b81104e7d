// What SendResponse puts on the wire, byte for byte, and the answers it refuses to send: the
// bodiless statuses, the interim answers, the host's own lengths and its mistakes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::ErrorNumber;
using testing::RawConnection;
using namespace std::chrono_literals;

using Answer = std::function<void(Netlace&, std::int16_t)>;

// The answer to the request that ends every exchange below: the server closes after it.
constexpr const char* kLastRequest = "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
// Each exchange that pipelines kLastRequest must end with exactly these bytes. A stray body byte
// from the answer before would stand in front of them, and a connection closed too early would
// lose them.
constexpr const char* kLastAnswer =
    "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast";

// A log whose StartTransfer can answer as well, as a host that refuses an upload early does.
struct HostLog : testing::EventLog {
  std::function<void(std::int16_t)> onStart;
  // The event is logged first, then onStart runs if a test has set it.
  void StartTransfer(std::int16_t nCID) override {
    EventLog::StartTransfer(nCID);
    if (onStart) onStart(nCID);
  }
};

struct Answers : ::testing::Test {
  Answers() : endpoint(loop, &log) {
    // Port 0 lets the system pick a free port, which is read back for the peers to connect to.
    endpoint.LocalPort(Variant(0));
    port = endpoint.LocalPort().ToLong();
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string& url) {
      // The fixture answers /last itself, so a test's answer sees only the request under test.
      if (url == "/last") {
        endpoint.AddMessage(n, "last");
        endpoint.SendResponse(n);
      } else if (answer) {
        answer(endpoint, n);
      }
    };
  }

  // Sends bytes on a new connection and reads until the server closes (or stays silent for
  // the given time); every Date value reads "D".
  std::string Wire(const std::string& bytes, std::chrono::milliseconds silence = 3s) {
    std::string received;
    // The peer blocks in its reads, so it has to run beside the loop that serves it. A failed
    // ASSERT_TRUE leaves only the lambda; received then stays empty and the caller's comparison
    // fails.
    EXPECT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(bytes);
      received = c.ReadUntilClose(silence);
    }));
    // The pattern takes the line breaks on both sides, so only a whole header line matches, and
    // the replacement puts them back.
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(received, date, "\r\nDate: D\r\n");
  }

  // The order of these members matters: endpoint is built from loop and log, so both must be
  // constructed before it and destroyed after it.
  MessageLoop loop;
  HostLog log;
  Netlace endpoint;
  int port = 0;
  // How the host answers every request other than /last.
  Answer answer;
};

TEST_F(Answers, BodilessStatusesCarryNeitherALengthNorABody) {
  struct Case {
    const char* name;
    const char* request;
    Answer answer;
    const char* wire;  // before the answer to /last
  };
  // What the host queued for a bodiless answer is dropped, not kept for the answer to /last. HEAD
  // still states the length the body would have had: "abc" and "def" add up to 6. A 304 gets no
  // length of its own but passes on the one the host gives, 1234. The status may be a number or a
  // string.
  const Case cases[] = {
      {"204 with a queued body", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddHeader(n, "X-A: 1");
         e.AddMessage(n, "gone");
         e.SendResponse(n, Variant(204));
       },
       "HTTP/1.1 204 No Content\r\nDate: D\r\nX-A: 1\r\n\r\n"},
      {"304 with a queued body", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddMessage(n, "gone");
         e.SendResponse(n, Variant("304"));
       },
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {"304 stating the length of the 200", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddHeader(n, "Content-Length: 1234");
         e.SendResponse(n, Variant("304"));
       },
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nContent-Length: 1234\r\n\r\n"},
      {"HEAD with a queued body", "HEAD /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddMessage(n, "abc");
         e.AddMessage(n, "def");
         e.SendResponse(n);
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\n\r\n"},
      {"100 and then the final answer", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         // A 100 leaves the request waiting, so the second SendResponse is still accepted and goes
         // out as a 200.
         e.SendResponse(n, Variant(100));
         e.AddMessage(n, "a");
         e.SendResponse(n);
       },
       "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\na"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answer = k.answer;
    EXPECT_EQ(Wire(std::string(k.request) + kLastRequest), std::string(k.wire) + kLastAnswer);
  }
  // The log gathers events over all the cases, so this one check covers each of them.
  EXPECT_EQ(log.Count("Error"), 0);
}

TEST_F(Answers, AnInterimAnswerNeverEndsTheConnection) {
  // The request asks for the close; only its final answer closes.
  answer = [](Netlace& e, std::int16_t n) {
    e.SendResponse(n, Variant(100));
    e.AddMessage(n, "a");
    e.SendResponse(n);
  };
  // No kLastRequest here: the request under test asks for the close itself. Were the 100 to end
  // the connection, the 200 after it would be missing.
  EXPECT_EQ(Wire("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nContent-Length: 1\r\n\r\na");
  // A single Disconnected event shows that the interim answer did not report an end of its own.
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
}

// An upload that waits for its 100 Continue: the head, then what the server says within a
// short while, then (when asked) the body and the request that ends the exchange.
struct Upload {
  std::string beforeBody;
  std::string afterBody;
};

// Sends the head alone and records what comes back before any body is sent, then sends the body if
// asked to. The two parts are kept apart so that a test can tell an answer given to the head from
// one given to the whole request.
Upload SendUpload(MessageLoop& loop, int port, bool sendBody) {
  Upload seen;
  EXPECT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The connection stays open here, so it is the 500 ms of silence that ends this read.
    seen.beforeBody = c.ReadUntilClose(500ms);
    if (!sendBody) return;
    // "hello" is the 5 bytes the head promised; kLastRequest starts right behind them.
    c.Send(std::string("hello") + kLastRequest);
    seen.afterBody = c.ReadUntilClose(3s);
  }));
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  seen.beforeBody = std::regex_replace(seen.beforeBody, date, "\r\nDate: D\r\n");
  seen.afterBody = std::regex_replace(seen.afterBody, date, "\r\nDate: D\r\n");
  return seen;
}

// The client is still holding its body back when the 413 goes out. A 100 Continue sent after it
// would show up in beforeBody, which must hold the 413 and nothing else.
TEST_F(Answers, NoContinueFollowsAnAnswerSentFromStartTransfer) {
  log.onStart = [this](std::int16_t n) {
    endpoint.AddMessage(n, "too large");
    endpoint.SendResponse(n, Variant(413));
  };
  const Upload seen = SendUpload(loop, port, false);
  EXPECT_EQ(seen.beforeBody,
            "HTTP/1.1 413 Content Too Large\r\nDate: D\r\nContent-Length: 9\r\n\r\ntoo large");
}

TEST_F(Answers, AClientGetsOneContinueWhoeverSendsIt) {
  struct Case {
    const char* name;
    bool fromStart;    // the host sends a 100 from StartTransfer
    bool fromRequest;  // and (or) from the Request event, before its final answer
    const char* interim;
  };
  // The Date line tells who sent the 100: the component's own has none, while one sent by the host
  // through SendResponse does.
  const Case cases[] = {
      {"the component's own", false, false, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"the host's, from StartTransfer", true, false, "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"},
      {"the component's, then one of the host's", false, true, "HTTP/1.1 100 Continue\r\n\r\n"},
      {"the host's twice", true, true, "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bool upload = true;  // the first head of the exchange is the upload's
    log.onStart = [&](std::int16_t n) {
      // StartTransfer also comes for /last, so without the flag the host would send another 100
      // there.
      if (k.fromStart && upload) endpoint.SendResponse(n, Variant(100));
      upload = false;
    };
    answer = [&](Netlace& e, std::int16_t n) {
      // In both cases that get here a 100 has already gone out. This one must leave no trace on
      // the wire and must not keep the 201 from following, as the check of afterBody shows.
      if (k.fromRequest) e.SendResponse(n, Variant("100"));
      // Echoing the body proves that all 5 bytes arrived after the interim answer.
      e.AddMessage(n, e.MessageBody(n));
      e.SendResponse(n, Variant(201));
    };
    const Upload seen = SendUpload(loop, port, true);
    EXPECT_EQ(seen.beforeBody, k.interim);
    EXPECT_EQ(seen.afterBody,
              std::string("HTTP/1.1 201 Created\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello") +
                  kLastAnswer);
  }
}

TEST_F(Answers, AnAnswerThatNoRequestWaitsForIsRefused) {
  struct Case {
    const char* name;
    const char* request;
    bool fromStart;  // the host answers from StartTransfer too
    const char* wire;
  };
  // In the last case the final answer goes out before the body has been read. The three bytes
  // "abc" must still be consumed as that body, or the server would take them for the start of
  // /last.
  const Case cases[] = {
      {"a second answer", "GET /a HTTP/1.1\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\n1"},
      {"an answer after one sent from StartTransfer", "GET /a HTTP/1.1\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nearly"},
      {"the same with a body still to come", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       true, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nearly"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<int> numbers;
    bool upload = true;
    log.onStart = [&](std::int16_t n) {
      // Only the first head is answered early; the one of /last is left to the Request handler.
      if (!k.fromStart || !upload) return;
      upload = false;
      endpoint.AddMessage(n, "early");
      endpoint.SendResponse(n);
    };
    // The Request event comes even when StartTransfer has already answered, so the host can try
    // again here and be refused.
    answer = [&](Netlace& e, std::int16_t n) {
      if (!k.fromStart) {
        e.AddMessage(n, "1");
        e.SendResponse(n);
      }
      e.AddMessage(n, "2");
      numbers.push_back(ErrorNumber([&] { e.SendResponse(n); }));
      numbers.push_back(ErrorNumber([&] { e.SendResponse(n, Variant(100)); }));
      // Removes the "2" that was queued for the refused answer, so that it cannot turn up in the
      // answer to /last.
      e.ClearOutput(n);
    };
    EXPECT_EQ(Wire(std::string(k.request) + kLastRequest), std::string(k.wire) + kLastAnswer);
    // Exactly two numbers also means that the handler ran once; a final answer and an interim one
    // are refused alike.
    EXPECT_EQ(numbers, (std::vector<int>{errors::kNoRequestWaits, errors::kNoRequestWaits}));
  }
}

// The two threads take turns through step. The peer connects, and the test tries to answer and
// sets 1; the peer sends half a request line and sets 2; the test tries again and sets 3; the peer
// sends the rest, which is then answered normally.
TEST_F(Answers, NoAnswerGoesOutBeforeTheRequestHasCome) {
  std::vector<int> numbers;
  auto answerNow = [&] { numbers.push_back(ErrorNumber([&] { endpoint.SendResponse(1); })); };
  std::string received;
  // Atomic because the peer thread and the test thread both read and write it.
  std::atomic<int> step{0};
  std::thread peer([&] {
    // Each step waits for the one before, a few seconds at most.
    auto after = [&](int before) {
      // At least 5 s in all (1000 times 5 ms), after which the peer goes on regardless, so the
      // join below cannot hang on a step that never comes.
      for (int i = 0; i < 1000 && step < before; ++i)
        std::this_thread::sleep_for(5ms);
    };
    RawConnection c;
    if (c.Connect(port)) {
      after(1);
      c.Send("GET /a HT");  // not yet a start line
      step = 2;
      after(3);
      c.Send(std::string("TP/1.1\r\n\r\n") + kLastRequest);
      received = c.ReadUntilClose(3s);
    }
    loop.Post([] {});
  });
  // Connection 1 has to exist first, so that the refusal is about the missing request and not
  // about an unknown number.
  EXPECT_TRUE(loop.WaitFor([&] { return log.Count("Connected 1") == 1; }, 3s));
  answerNow();  // connected, nothing received
  step = 1;
  EXPECT_TRUE(loop.WaitFor([&] { return step == 2; }, 3s));
  // Step 2 says only that the bytes were sent. The condition never holds, so the loop runs for the
  // full 100 ms and has time to read them.
  loop.WaitFor([] { return false; }, 100ms);
  answerNow();  // part of a request line received
  // Set before step 3 releases the rest of the request, so the handler is in place when the
  // Request event comes.
  answer = [&](Netlace& e, std::int16_t n) {
    e.AddMessage(n, "a");
    e.SendResponse(n);
  };
  step = 3;
  EXPECT_TRUE(loop.WaitFor([&] { return log.Count("Disconnected 1") == 1; }, 5s));
  // The peer thread writes received, so it must have finished before the text is compared.
  peer.join();
  EXPECT_EQ(numbers, (std::vector<int>{errors::kNoRequestWaits, errors::kNoRequestWaits}));
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  EXPECT_EQ(std::regex_replace(received, date, "\r\nDate: D\r\n"),
            std::string("HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\na") + kLastAnswer);
}

TEST_F(Answers, AHostLengthThatTheBodyBeliesIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* body;
    int status;
    int error;  // 0: the answer goes out, with the host's lines as they are
  };
  // A host length passes only if it is one number that equals the body's size; blanks around it
  // and a repeated equal line do no harm. A 204 or a 100 may not state a length at all, not even a
  // true 0, unlike the 304 above.
  const Case cases[] = {
      {"longer than the body", {"Content-Length: 3"}, "ab", 200, errors::kLengthMismatch},
      {"shorter than the body", {"Content-Length: 1"}, "ab", 404, errors::kLengthMismatch},
      {"no body at all", {"content-length : 10"}, "", 200, errors::kLengthMismatch},
      {"not a number", {"Content-Length: two"}, "ab", 200, errors::kLengthMismatch},
      {"a list", {"Content-Length: 2, 2"}, "ab", 200, errors::kLengthMismatch},
      {"two that disagree",
       {"Content-Length: 2", "Content-Length: 3"},
       "ab",
       200,
       errors::kLengthMismatch},
      {"on a 204", {"Content-Length: 0"}, "", 204, errors::kLengthMismatch},
      {"on a 100", {"Content-Length: 0"}, "", 100, errors::kLengthMismatch},
      {"the length of the body", {"Content-Length:  2 "}, "ab", 200, 0},
      {"said twice", {"Content-Length: 2", "content-length: 2"}, "ab", 200, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Neither 0 nor an error number, so a handler that never ran fails the check below.
    int raised = -1;
    answer = [&](Netlace& e, std::int16_t n) {
      for (const std::string& line : k.lines)
        e.AddHeader(n, line);
      e.AddMessage(n, k.body);
      // ErrorNumber gives 0 when the call raises nothing, and then the answer is already out.
      raised = ErrorNumber([&] { e.SendResponse(n, Variant(k.status)); });
      if (raised == 0) return;
      // A refused answer leaves the request waiting. Once the wrong header and the body are
      // cleared, the host can send another, which goes out as a plain 200 even where the first try
      // was a 404.
      e.ClearOutput(n);
      e.AddMessage(n, "ok");
      e.SendResponse(n);
    };
    const std::string wire = Wire(std::string("GET /a HTTP/1.1\r\n\r\n") + kLastRequest);
    EXPECT_EQ(raised, k.error);
    std::string expected = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nok";
    if (k.error == 0) {
      expected = "HTTP/1.1 200 OK\r\nDate: D\r\n";
      // The host's lines are expected letter for letter, with their own case and blanks and with
      // both copies of a repeated one; no further Content-Length may be added.
      for (const std::string& line : k.lines)
        expected += line + "\r\n";
      expected += std::string("\r\n") + k.body;
    }
    EXPECT_EQ(wire, expected + kLastAnswer);
  }
}

}  // namespace
}  // namespace netlace
