// The server through real sockets on 127.0.0.1: accepts, events, responses, keep-alive and
// close, pipelining, and the peer's close during SendResponse's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::EventLog;
using testing::RawConnection;
using namespace std::chrono_literals;

// Serves on a port the system picks, with the test's own thread turning the loop. Handlers run
// only while that thread pumps, in RunPeer or PumpUntil, so tests read the log and their captured
// variables without locks once the peer is done. A test that needs other answers replaces
// log.onRequest before its peer connects.
struct Server : ::testing::Test {
  Server() : endpoint(loop, &log) {
    endpoint.LocalPort(Variant(0));
    port = endpoint.LocalPort().ToLong();
    // By default every request is answered with a short body.
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string& url) {
      endpoint.AddMessage(n, "you asked for " + url);
      endpoint.SendResponse(n);
    };
  }

  // Runs a peer on its own thread while this thread pumps the component's loop.
  void RunPeer(const std::function<void()>& peer, std::chrono::seconds limit = 20s) {
    EXPECT_TRUE(testing::RunBeside(loop, peer, limit)) << "peer did not finish";
  }

  // Pumps the loop until the condition holds (bounded).
  bool PumpUntil(const std::function<bool()>& condition) { return loop.WaitFor(condition, 5s); }

  // The endpoint is built on loop and log, so both are declared before it: they exist when it is
  // constructed and are still there while it is destroyed.
  MessageLoop loop;
  EventLog log;
  Netlace endpoint;
  int port = 0;
};

TEST_F(Server, ListensOnThePortTheSystemPicked) {
  EXPECT_GT(port, 0);
  endpoint.LocalPort(Variant(8081));
  EXPECT_EQ(endpoint.LocalPort().ToLong(), port) << "a second assignment is ignored";
}

// Two requests on one connection must give answers of the same shape. The second would carry
// doubled headers and Content-Length 14 if the first send left its lines queued.
TEST_F(Server, AnswersWithTheExactResponseAndKeepsHttp11Open) {
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddHeader(n, "X-A: 1");
    endpoint.AddHeader(n, "X-B: 2");
    endpoint.AddMessage(n, "abc");
    endpoint.AddMessage(n, "defg");
    endpoint.SendResponse(n);
  };
  std::string first, second;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    first = c.ReadResponse();
    c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    second = c.ReadResponse();
  });
  // Content-Length 7 is the sum of the two AddMessage pieces, 3 + 4 bytes, which arrive joined
  // with nothing between them. The header lines keep the order in which they were added.
  const std::regex shape(
      "HTTP/1\\.1 200 OK\r\nDate: (\\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT)\r\n"
      "X-A: 1\r\nX-B: 2\r\nContent-Length: 7\r\n\r\nabcdefg");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  EXPECT_EQ(m[1].length(), 29);
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  // Connected appears once although two requests were served, which shows that the connection was
  // kept; each request is fully transferred before its Request event.
  EXPECT_EQ(log.Of(1),
            (std::vector<std::string>{"Connected 1", "StartTransfer 1", "EndTransfer 1",
                                      "Request 1 GET /a", "StartTransfer 1", "EndTransfer 1",
                                      "Request 1 GET /b", "Disconnected 1"}));
  EXPECT_EQ(log.headers, (std::vector<std::string>{"1 Host=x", "1 Host=x"}));
}

TEST_F(Server, ALengthTheHostGivesReplacesTheComputedOne) {
  // A HEAD answer announces the size of what a GET would send, with no body.
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddHeader(n, "content-length : 1234");
    endpoint.SendResponse(n);
  };
  std::string response;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("HEAD /file HTTP/1.1\r\n\r\n");
    std::string head;
    // The head promises 1234 bytes that never follow, so the peer reads up to the blank line
    // rather than by length. An empty part means nothing more came, and ends the loop.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string part = c.ReadSome(2s);
      if (part.empty()) break;
      head += part;
    }
    response = head;
  });
  // The host's line goes out exactly as given, lower case and blank before the colon included, and
  // is still recognised as the length, so no computed line joins it.
  EXPECT_NE(response.find("\r\ncontent-length : 1234\r\n\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.find("Content-Length: 0"), std::string::npos) << response;
}

TEST_F(Server, ClosesAfterAnsweringHttp10AndConnectionCloseAndSaysSo) {
  // The close is due to the version in the first two cases, where even keep-alive does not prevent
  // it, and to a close token in the next three: in capitals, in a list, and in a second Connection
  // field with a trailing blank. The two requests with an unreadable version are closed like
  // HTTP/1.0.
  const char* requests[] = {
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: TE\r\nconnection:close \r\n\r\n",
      "GET / HTTP\r\n\r\n",
      "GET / HTTP/x\r\n\r\n",
      // Framed one way here and perhaps another by a proxy: the last request read on it.
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const char* request : requests) {
    std::string received;
    RunPeer([&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(request);
      received = c.ReadUntilClose();
    });
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << request;
    // Equal positions from the front and the back mean that the line does not occur twice. They
    // are also equal when it is missing altogether, which the next check rules out.
    const std::string head = testing::SplitHead(received).first;
    EXPECT_EQ(head.find("\r\nConnection: close\r\n"), head.rfind("\r\nConnection: close\r\n"))
        << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\nContent-Length: "), std::string::npos)
        << request << head;
    // Entry 1 must be free before the next request connects, or that connection would take number
    // 2 and the count of "Disconnected 1" after the loop would fall short.
    EXPECT_TRUE(PumpUntil([&] {
      return netlace::testing::Internals(endpoint).table[1].ConnectionId == 0;
    })) << request;
  }
  EXPECT_EQ(log.Count("Disconnected 1"), static_cast<int>(std::size(requests)));
  EXPECT_EQ(log.Count("Error"), 0);
}

TEST_F(Server, AConnectionLineOfTheHostsStandsAlone) {
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddHeader(n, "connection : Close");
    endpoint.SendResponse(n);
  };
  std::string received;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.0\r\n\r\n");
    received = c.ReadUntilClose();
  });
  // The match runs from the host's Connection line through Content-Length to the blank line, so
  // nothing can stand between them; the next check looks for an added line elsewhere.
  EXPECT_NE(received.find("\r\nconnection : Close\r\nContent-Length: 0\r\n\r\n"), std::string::npos)
      << received;
  EXPECT_EQ(received.find("Connection: close"), std::string::npos) << received;
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
}

TEST_F(Server, AnswersPipelinedRequestsInOrder) {
  std::string received;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    // All three requests leave in one Send. The body "abc" runs straight into "GET /3", so the
    // third request is found only if the second's Content-Length is obeyed to the byte.
    c.Send(
        "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
        "GET /3 HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 3; ++i)
      received += c.ReadResponse();
  });
  const std::size_t p1 = received.find("you asked for /1");
  const std::size_t p2 = received.find("you asked for /2");
  const std::size_t p3 = received.find("you asked for /3");
  ASSERT_NE(p1, std::string::npos) << received;
  ASSERT_NE(p2, std::string::npos) << received;
  ASSERT_NE(p3, std::string::npos) << received;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

TEST_F(Server, ReusesTheLowestFreeConnectionNumber) {
  log.onRequest = nullptr;
  RawConnection a, b, c, d;
  // These connects need no turn of the loop: the system completes them for the listening socket,
  // and the Connected events follow when PumpUntil runs.
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(c.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Connected") == 3; }));
  b.Close();
  // The server must have seen b's close before d connects, since entry 2 is not free until then.
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Disconnected 2") == 1; }));
  ASSERT_TRUE(d.Connect(port));
  ASSERT_TRUE(PumpUntil([&] { return log.Count("Connected") == 4; }));
  EXPECT_EQ(log.events.back(), "Connected 2");
  // Still 3 after four connections: d took the gap left by b instead of adding a fourth entry.
  EXPECT_EQ(netlace::testing::Internals(endpoint).table.UpperBound(), 3);
  EXPECT_EQ(endpoint.RemoteHostIP(2), "127.0.0.1");
}

TEST_F(Server, SendsTheStatusTexts) {
  struct Case {
    Variant status;
    const char* line;
  };
  const Case cases[] = {
      {Variant(), "HTTP/1.1 200 OK"},
      {Variant(""), "HTTP/1.1 200 OK"},
      {Variant("404"), "HTTP/1.1 404 Not Found"},
      {Variant("403"), "HTTP/1.1 403 Forbidden"},
      {Variant(500), "HTTP/1.1 500 Internal Server Error"},
      {Variant("204"), "HTTP/1.1 204 No Content"},
      {Variant("302"), "HTTP/1.1 302 Found"},
      {Variant(308), "HTTP/1.1 308 Permanent Redirect"},
      {Variant("413"), "HTTP/1.1 413 Content Too Large"},
      {Variant("422"), "HTTP/1.1 422 Unprocessable Content"},
      {Variant("429"), "HTTP/1.1 429 Too Many Requests"},
      {Variant("431"), "HTTP/1.1 431 Request Header Fields Too Large"},
      {Variant("451"), "HTTP/1.1 451 Unavailable For Legal Reasons"},
      {Variant("503"), "HTTP/1.1 503 Service Unavailable"},
      {Variant("418"), "HTTP/1.1 418 ???"},
      {Variant(" 404"), "HTTP/1.1  404 ???"},
      {Variant("999"), "HTTP/1.1 999 ???"},
  };
  std::size_t next = 0;
  // One request is sent per case and each answer is read before the next request, so next walks
  // through the cases in step with the peer's loop.
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    endpoint.SendResponse(n, cases[next++].status);
  };
  std::vector<std::string> lines;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      c.Send("GET / HTTP/1.1\r\n\r\n");
      const std::string response = c.ReadResponse();
      lines.push_back(response.substr(0, response.find("\r\n")));
    }
  });
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].line);
}

TEST_F(Server, RefusesConnectionZeroAndUnknownConnections) {
  // Gives the number of the AutomationError that the call raises, or 0 when it raises none, so a
  // call that wrongly succeeds fails the comparison.
  auto number = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const AutomationError& e) {
      return e.Number();
    }
    return 0;
  };
  EXPECT_EQ(number([&] { endpoint.SendResponse(0); }), errors::kWrongState);
  // Connection 0 is refused with a different error from numbers outside the table. No peer has
  // connected in this test, so 5 is outside it as well.
  EXPECT_EQ(number([&] { endpoint.SendResponse(-1); }), errors::kSubscriptOutOfRange);
  EXPECT_EQ(number([&] { endpoint.SendResponse(5); }), errors::kSubscriptOutOfRange);
}

TEST_F(Server, TracesEveryPieceBeforeItIsSent) {
  endpoint.TraceServer(true);
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddHeader(n, "A: 1");
    endpoint.AddHeader(n, "B: 2");
    for (const char* piece : {"x", "y", "z"})
      endpoint.AddMessage(n, piece);
    endpoint.SendResponse(n);
  };
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\n\r\n");
    c.ReadResponse();
  });
  std::vector<std::string> sent;
  for (const std::string& t : log.traces) {
    // The 5 is the length of " --> "; what follows it is the piece as traced, with its line end
    // written as [13][10].
    if (t.find(" --> ") != std::string::npos) sent.push_back(t.substr(t.find(" --> ") + 5));
  }
  // Nine pieces: the status line, Date, the two host headers, Content-Length, the blank line and
  // the three body pieces, each traced on its own.
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_EQ(sent[0], "HTTP/1.1 200 OK[13][10]");
  EXPECT_EQ(sent[1].rfind("Date: ", 0), 0u);
  EXPECT_EQ(sent[2], "A: 1[13][10]");
  EXPECT_EQ(sent[4], "Content-Length: 3[13][10]");
  EXPECT_EQ(sent[5], "[13][10]");
  EXPECT_EQ(sent[8], "z");
}

TEST_F(Server, LargeBodyPiecesLeaveWholeAndInOrderAmongSmallOnes) {
  // Large pieces go to the socket as they are and their storage serves later answers: each
  // answer must still carry exactly its own bytes, traced as before. A HEAD answer sends none.
  auto text = [](char first, std::size_t size) {
    // The pattern repeats every 23 characters. That shares no factor with a power of two, so data
    // displaced by a block of such a size does not match by chance.
    std::string piece(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
      piece[i] = static_cast<char>(first + i % 23);
    return piece;
  };
  const std::vector<std::vector<std::string>> answers = {
      {"<", text('a', 100 * 1024) + "\r\n", "-", text('A', 1 << 20), ">"},
      {text('b', 1 << 20), text('B', 20 * 1024)},
      {text('c', 64 * 1024)},
  };
  std::size_t next = 0;
  int taken = 0;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    // Every other answer hands its pieces over to be taken rather than copied.
    const bool moved = next % 2 == 1;
    for (const std::string& piece : answers[next % answers.size()]) {
      if (!moved) {
        endpoint.AddMessage(n, piece);
        continue;
      }
      std::string own = piece;
      // The address is noted before the move. The queue's last line having the same one proves
      // that the string's storage was taken over and not copied; lines are counted from 1, so
      // Count() is the last.
      const char* storage = own.data();
      endpoint.AddMessage(n, std::move(own));
      const LineList& queue = testing::Internals(endpoint).table[n].OutputBody;
      if (queue.Line(queue.Count()).data() == storage) ++taken;
    }
    ++next;
    endpoint.SendResponse(n);
  };
  endpoint.TraceServer(true);
  std::vector<std::string> bodies;
  std::string head;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    // One round more than there are answers, so the first is sent twice: copied at first, then
    // moved, after large pieces of other answers have passed through.
    for (std::size_t i = 0; i < answers.size() + 1; ++i) {
      c.Send("GET / HTTP/1.1\r\n\r\n");
      const std::string response = c.ReadResponse();
      // If no blank line is found, npos + 4 wraps round to 3, and min keeps the offset within a
      // shorter response, so substr does not throw and the comparison below reports the fault.
      bodies.push_back(response.substr(std::min(response.size(), response.find("\r\n\r\n") + 4)));
    }
    c.Send("HEAD / HTTP/1.1\r\n\r\n");
    head = c.ReadSome(2s);
  });
  ASSERT_EQ(bodies.size(), answers.size() + 1);
  std::vector<std::string> traced;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::string expected;
    for (const std::string& piece : answers[i % answers.size()]) {
      expected += piece;
      traced.push_back(piece.ends_with("\r\n") ? piece.substr(0, piece.size() - 2) + "[13][10]"
                                               : piece);
    }
    EXPECT_TRUE(bodies[i] == expected) << "answer " << i << " arrived changed";
  }
  // The HEAD is the fifth request, so it gets answers[4 % 3], the second one: 1048576 + 20480 =
  // 1069056 bytes announced, none sent.
  const std::size_t headLength = (1 << 20) + 20 * 1024;
  EXPECT_TRUE(head.ends_with("Content-Length: " + std::to_string(headLength) + "\r\n\r\n"))
      << head.substr(0, 200);
  std::vector<std::string> sent;
  for (const std::string& t : log.traces) {
    const std::size_t at = t.find(" --> ");
    // The limit of 1000 leaves out the head lines and the one-character pieces. The HEAD's pieces
    // are not in the expected list, so tracing them would make the lists differ.
    if (at != std::string::npos && t.size() - at > 1000) sent.push_back(t.substr(at + 5));
  }
  std::vector<std::string> tracedLarge;
  for (const std::string& t : traced) {
    if (t.size() > 1000) tracedLarge.push_back(t);
  }
  EXPECT_TRUE(sent == tracedLarge) << sent.size() << " large pieces traced";
  // Two pieces of the second answer and two of the first, on its second turn, reach 16 KiB; "<",
  // "-" and ">" do not.
  EXPECT_EQ(taken, 4) << "the moved pieces of 16 KiB or more are taken, the others copied";
}

TEST_F(Server, ARefusalIsSentAndTracedWithoutWaitingOrClosing) {
  struct Case {
    int status;
    const char* reason;
  };
  const Case cases[] = {{400, "Bad Request"},
                        {413, "Content Too Large"},
                        {431, "Request Header Fields Too Large"},
                        {505, "HTTP Version Not Supported"}};
  endpoint.TraceServer(true);
  std::size_t next = 0;
  std::vector<std::uint64_t> unsentAtReturn;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    // Called on the sender directly, because the host's own interface is not what refuses
    // malformed input; the requests here are well formed and serve only to open the way.
    netlace::testing::Internals(endpoint).sender.SendRefusal(n, cases[next++].status);
    // Nothing has left yet: the call handed the answer over and returned.
    unsentAtReturn.push_back(netlace::testing::Internals(endpoint).table[n].Unsent);
    // A refusal is no answer the connection reads on after; this test sends the next
    // request on the same connection all the same.
    netlace::testing::Internals(endpoint).input.Answered(n);
  };
  std::vector<std::string> responses;
  RawConnection c;  // outlives the checks: the refusals leave it open
  RunPeer([&] {
    ASSERT_TRUE(c.Connect(port));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      c.Send("GET / HTTP/1.1\r\n\r\n");
      responses.push_back(c.ReadResponse());
    }
  });
  ASSERT_EQ(responses.size(), std::size(cases));
  const std::regex date("\r\nDate: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  for (std::size_t i = 0; i < responses.size(); ++i) {
    const std::string reason = cases[i].reason;
    EXPECT_EQ(std::regex_replace(responses[i], date, "\r\nDate: D\r\n"),
              "HTTP/1.1 " + std::to_string(cases[i].status) + " " + reason +
                  "\r\nDate: D\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                  "Content-Length: " +
                  std::to_string(reason.size() + 2) + "\r\n\r\n" + reason + "\r\n");
    // The whole answer, head and body, was still counted as unsent when the call returned, so it
    // did not wait for any byte to leave.
    EXPECT_EQ(unsentAtReturn.at(i), responses[i].size());
  }
  std::vector<std::string> sent;
  for (const std::string& t : log.traces) {
    if (t.find(" --> ") != std::string::npos) sent.push_back(t.substr(t.find(" --> ") + 5));
  }
  // Seven pieces for each refusal: status line, Date, Connection, Content-Type, Content-Length,
  // blank line and body. The body is the reason and a line end, so "Bad Request" gives 11 + 2 =
  // 13.
  ASSERT_EQ(sent.size(), 7 * std::size(cases));
  EXPECT_EQ(sent[0], "HTTP/1.1 400 Bad Request[13][10]");
  EXPECT_EQ(sent[1].rfind("Date: ", 0), 0u);
  EXPECT_EQ(
      std::vector<std::string>(sent.begin() + 2, sent.begin() + 7),
      (std::vector<std::string>{"Connection: close[13][10]", "Content-Type: text/plain[13][10]",
                                "Content-Length: 13[13][10]", "[13][10]", "Bad Request[13][10]"}));
  EXPECT_EQ(log.Count("Disconnected"), 0);
  EXPECT_EQ(log.Count("Error"), 0);
}

TEST_F(Server, ARefusalOnAConnectionThatIsGoneOrBrokenRaisesNothing) {
  ResponseSender& sender = netlace::testing::Internals(endpoint).sender;
  // No peer has connected yet, so none of these numbers, from below zero to the largest int16_t,
  // has a connection; an exception from the call would fail the test.
  for (const std::int16_t n : {0, -1, 1, 5, 32767})
    sender.SendRefusal(n, 400);
  bool refused = false;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    // The peer resets the connection after its request: once the socket has reported that,
    // sending fails.
    SocketControl& socket = *netlace::testing::Internals(endpoint).server.Element(n);
    // This wait turns the loop from inside the Request event, which lets the reset be noticed
    // while the handler is still running.
    ASSERT_TRUE(loop.WaitFor([&] { return socket.State() == kStateError; }, 5s));
    sender.SendRefusal(n, 431);
    refused = true;
  };
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\n\r\n");
    // Gives the server time to read the request before the reset, which could otherwise discard it
    // and leave the handler uncalled.
    std::this_thread::sleep_for(100ms);
    c.Reset();
  });
  EXPECT_TRUE(PumpUntil([&] { return log.Count("Disconnected 1") == 1; }));
  EXPECT_TRUE(refused);
  EXPECT_EQ(log.Count("Error 1 10054"), 1);
}

TEST_F(Server, SendsContinueBeforeTheBodyOfAnExpectingRequest) {
  std::string interim, response;
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("PUT /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
    // The body is held back until the interim answer has been read, so a server that waited for
    // the body first would leave interim empty.
    interim = c.ReadSome(2s);
    c.Send("hello");
    response = c.ReadResponse();
  });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_NE(response.find("you asked for /up"), std::string::npos) << response;
  EXPECT_EQ(endpoint.MessageBody(1), "hello");
}

TEST_F(Server, APeerThatClosesDuringTheWaitEndsItWithoutASecondDisconnect) {
  // A response far larger than the socket buffers cannot leave while the peer does not read;
  // the peer then resets the connection in the middle of the wait.
  std::atomic<bool> waiting{false};
  // Starts at -1, so the 0 awaited below can come only from SendResponse having returned.
  int returned = -1;
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    endpoint.AddMessage(n, std::string(32 << 20, 'x'));
    // Set before the call because SendResponse does not return until its wait ends; the flag is
    // atomic since the peer's thread polls it.
    waiting = true;
    returned = endpoint.SendResponse(n);
  };
  RunPeer([&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send("GET / HTTP/1.1\r\n\r\n");
    c.ReadSome(2s, 1000);
    while (!waiting)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    c.Reset();
  });
  ASSERT_TRUE(PumpUntil([&] { return returned == 0; }));
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[1].ConnectionId, 0);
}

TEST_F(Server, AnEntryReusedDuringTheWaitIsLeftAlone) {
  // Connection 1 closes inside SendResponse's wait and a new connection takes entry 1; the
  // outer SendResponse must neither clear the new connection's queue nor close it.
  std::atomic<bool> waiting{false};
  std::atomic<bool> reopened{false};
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    if (url == "/big") {
      endpoint.AddMessage(n, std::string(32 << 20, 'x'));
      waiting = true;
      endpoint.SendResponse(n);
      return;
    }
    endpoint.AddMessage(n, "small");
    endpoint.SendResponse(n);
  };
  std::string second;
  RawConnection b;  // outlives the checks, so its own close is not counted
  RunPeer([&] {
    RawConnection a;
    ASSERT_TRUE(a.Connect(port));
    // Connection: close makes the outer SendResponse due to close its connection after the wait.
    // By then entry 1 may belong to b, and a close by number alone would hit the wrong peer.
    a.Send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
    while (!waiting)
      std::this_thread::sleep_for(10ms);
    a.Reset();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(b.Connect(port));
    reopened = true;
    b.Send("GET /small HTTP/1.1\r\n\r\n");
    second = b.ReadResponse();
    // A second exchange shows that b's connection is still open and served after its first answer.
    b.Send("GET /small HTTP/1.1\r\n\r\n");
    second += b.ReadResponse();
  });
  EXPECT_NE(second.find("small"), std::string::npos);
  EXPECT_EQ(log.Count("Disconnected 1"), 1) << "only the first connection ended";
}

}  // namespace
}  // namespace netlace
