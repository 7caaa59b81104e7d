// The client against scripted servers on 127.0.0.1: the request on the wire, the framings a
// response can have, interim responses, silence, closes and reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/client_fixture.hpp"
#include "transmission/client_request.hpp"

namespace netlace {
namespace {

using testing::EventLog;
using testing::RawConnection;
using testing::ScriptedServer;
using namespace std::chrono_literals;

// Reads one request head (up to the empty line) and the Content-Length body behind it.
std::string ReadRequest(RawConnection& c) {
  return c.ReadResponse();
}

class Client : public testing::ClientFixture {};

TEST_F(Client, SendsTheRequestLineQueuedLinesAndComputedLength) {
  ScriptedServer server([&](RawConnection& c, int) {
    for (int i = 0; i < 2; ++i) {
      std::string request = ReadRequest(c);
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
      }
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  EXPECT_EQ(endpoint.Version().ToText(), "HTTP/1.1");
  endpoint.AddHeader(0, "Host: example");
  endpoint.AddMessage(0, "ab");
  endpoint.AddMessage(0, "cd");
  EXPECT_EQ(endpoint.SendMessage("POST /form"), 0);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  EXPECT_EQ(requests[0], "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(requests[1], "POST /form HTTP/1.1\r\nHost: example\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(server.Accepted(), 1) << "the connection is kept between requests";
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputHead.Count(), 0u);
}

TEST(ClientHostLine, NamesTheTargetAsAUrlWould) {
  struct Case {
    const char* host;
    std::int32_t port;
    const char* line;
  };
  const Case cases[] = {
      {"127.0.0.1", 8080, "Host: 127.0.0.1:8080\r\n"},
      {"example.org", 80, "Host: example.org\r\n"},
      {"Example.ORG", 443, "Host: Example.ORG:443\r\n"},
      {"::1", 80, "Host: [::1]\r\n"},
      {"::1", 8080, "Host: [::1]:8080\r\n"},
      {"fe80::1%eth0", 81, "Host: [fe80::1]:81\r\n"},
  };
  std::string piece = "left over";
  for (const Case& c : cases) {
    ClientRequest::MakeHostLine(piece, c.host, c.port);
    EXPECT_EQ(piece, c.line) << c.host << " " << c.port;
  }
}

TEST_F(Client, AddsHostOnlyWhenTheHostQueuedNone) {
  struct Case {
    std::vector<std::string> queued;
    std::string head;  // the request's lines between its request line and Content-Length
  };
  ScriptedServer server([&](RawConnection& c, int) {
    for (std::string request; !(request = ReadRequest(c)).empty();) {
      Note(request);
      c.Send("HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  Use(server);
  const std::string ours = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
  const Case cases[] = {
      {{}, ours},
      {{"Accept: */*"}, ours + "Accept: */*\r\n"},
      {{"Accept: */*", "host: Example"}, "Accept: */*\r\nhost: Example\r\n"},
      {{"HOST:example:81"}, "HOST:example:81\r\n"},
      {{"Host : spaced"}, "Host : spaced\r\n"},
      {{"X-Host: no"}, ours + "X-Host: no\r\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& line : c.queued)
      endpoint.AddHeader(0, line);
    EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  }
  const std::vector<std::string> seen = Requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "GET / HTTP/1.1\r\n" + cases[i].head + "Content-Length: 0\r\n\r\n");
  }
}

TEST(ClientHost, NamesAnIpv6TargetInBrackets) {
  // A Netlace server listens on every address, ::1 among them.
  MessageLoop loop;
  EventLog serverLog;
  Netlace server(loop, &serverLog);
  server.LocalPort(Variant(0));
  std::string host;
  serverLog.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    host = server.Header(n, "Host");
    server.SendResponse(n, 204);
  };
  Netlace client(loop);
  client.RemoteHost(Variant("::1"));
  client.RemotePort(server.LocalPort());
  if (client.SendMessage("GET /") != 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(client.ResponseReceived());
  EXPECT_EQ(host, "[::1]:" + server.LocalPort().ToText());
}

TEST_F(Client, VersionIsTheHostsAndTheResponsesIsReadApart) {
  // An HTTP/1.0 server (which closes after each answer) and then an HTTP/1.1 one: neither
  // response changes the version that the requests carry.
  ScriptedServer old([&](RawConnection& c, int) {
    Note(ReadRequest(c));
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ScriptedServer current([&](RawConnection& c, int) {
    for (std::string request; !(request = ReadRequest(c)).empty();) {
      Note(request);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Use(old);
  EXPECT_EQ(endpoint.SendMessage("GET /old"), 0);
  EXPECT_EQ(endpoint.ResponseVersion(), "HTTP/1.0");
  EXPECT_EQ(endpoint.RequestVersion(0), "HTTP/1.0");
  EXPECT_EQ(endpoint.Version().ToText(), "HTTP/1.1");
  Use(current);
  EXPECT_EQ(endpoint.SendMessage("GET /new"), 0);
  EXPECT_EQ(endpoint.ResponseVersion(), "HTTP/1.1");
  endpoint.Version(Variant("1.0"));
  EXPECT_EQ(endpoint.SendMessage("GET /asked-old"), 0);
  EXPECT_EQ(endpoint.Version().ToText(), "HTTP/1.0");
  EXPECT_EQ(endpoint.ResponseVersion(), "HTTP/1.1");
  const std::vector<std::string> seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find('\r')), "GET /old HTTP/1.1");
  EXPECT_EQ(seen[1].substr(0, seen[1].find('\r')), "GET /new HTTP/1.1");
  EXPECT_EQ(seen[2].substr(0, seen[2].find('\r')), "GET /asked-old HTTP/1.0");
}

struct Framing {
  const char* name;
  std::string response;  // what the server sends
  bool closeAfter;       // the server closes once it has sent it
  const char* status;
  const char* reason;
  std::string body;  // MessageBody afterwards
};

class ClientFraming : public Client, public ::testing::WithParamInterface<Framing> {};

TEST_P(ClientFraming, ReadsTheWholeResponseAndNothingMore) {
  const Framing& f = GetParam();
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send(f.response);
    if (!f.closeAfter) {
      // A second request on the same connection must find the stream where it should be.
      ReadRequest(c);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      c.ReadUntilClose(2s);
    }
  });
  Use(server);
  const std::string method = std::string(f.name).rfind("head", 0) == 0 ? "HEAD /" : "GET /";
  const double seconds = Seconds([&] { EXPECT_EQ(endpoint.SendMessage(method), 0); });
  EXPECT_TRUE(endpoint.ResponseReceived()) << f.name;
  EXPECT_FALSE(endpoint.ResponseTimeout()) << f.name;
  EXPECT_LT(seconds, 5.0) << f.name << " waited out the silence limit";
  EXPECT_EQ(endpoint.StatusCode(), f.status) << f.name;
  EXPECT_EQ(endpoint.StatusDescription(), f.reason) << f.name;
  EXPECT_EQ(endpoint.MessageBody(0), f.body) << f.name;
  if (!f.closeAfter) {
    // The old connection lingers a little while its close completes, and the scripted server
    // takes the next connection only then.
    endpoint.MaxTime(Variant(10));
    EXPECT_EQ(endpoint.SendMessage("GET /next"), 0);
    EXPECT_TRUE(endpoint.ResponseReceived()) << f.name;
    EXPECT_EQ(endpoint.MessageBody(0), "next") << f.name;
    EXPECT_EQ(server.Accepted(), 1) << f.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ClientFraming,
    ::testing::Values(
        Framing{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "200", "OK",
                "hello"},
        Framing{"chunked",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
                "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
                false, "200", "OK", "hello world"},
        Framing{"headWithLength", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false, "200",
                "OK", ""},
        Framing{"noContent", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, "204",
                "No Content", ""},
        Framing{"notModified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
                "304", "Not Modified", ""},
        Framing{"interimThenFinal",
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
                false, "201", "Created", "ok"},
        Framing{"emptyReason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false, "200", "",
                "ok"},
        Framing{"untilClose", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nline one\nline two", true,
                "200", "OK", "line one\nline two"}),
    [](const ::testing::TestParamInfo<Framing>& info) { return std::string(info.param.name); });

TEST_F(Client, ReadsAResponseSentOneByteAtATime) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    for (char ch : response) {
      c.Send(std::string(1, ch));
      std::this_thread::sleep_for(1ms);
    }
    c.ReadUntilClose(2s);
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(endpoint.MessageBody(0), "abc");
}

// Megabytes of a body with line feeds at random places and a long run without any: the
// reads past the socket's read-ahead go straight into the parser's block, whose edges fall
// inside elements, lines and chunks.
std::string LargeBody() {
  std::string body(3 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& ch : body) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  std::fill_n(body.begin() + (1 << 20), 20000, 'z');
  return body;
}

// The elements a body that is not stored arrives in: each ends at a line feed (kept), after
// 4096 bytes without one, or at the body's end.
std::vector<std::size_t> ElementSizes(const std::string& body) {
  std::vector<std::size_t> sizes;
  std::size_t open = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    ++open;
    if (body[i] == '\n' || open == 4096 || i + 1 == body.size()) {
      sizes.push_back(open);
      open = 0;
    }
  }
  return sizes;
}

struct LargeResponse {
  const char* name;
  const char* framing;  // "length", "chunked", "close" (the body lasts until it), "cut"
  bool stored;
};

class ClientLargeResponse : public Client, public ::testing::WithParamInterface<LargeResponse> {};

TEST_P(ClientLargeResponse, ArrivesWholeInTheSameElementsAndNothingMore) {
  const LargeResponse& p = GetParam();
  const std::string framing = p.framing;
  const std::string body = LargeBody();
  // Unasked bytes behind a length-framed response come in the same reads as its end: the
  // connection is out of step and the next request takes a new one.
  const std::string unasked = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
  ScriptedServer server([&](RawConnection& c, int index) {
    ReadRequest(c);
    if (index > 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      c.ReadUntilClose(2s);
      return;
    }
    std::string response = "HTTP/1.1 200 OK\r\n";
    if (framing == "chunked") {
      response += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        const std::string data = body.substr(at, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        response += size + data + "\r\n";
      }
      response += "0\r\n\r\n";
    } else if (framing == "close") {
      response += "Connection: close\r\n\r\n" + body;
    } else {
      response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      response += framing == "cut" ? body.substr(0, 2 << 20) : body + unasked;
    }
    c.Send(response);
    if (framing == "chunked") {
      ReadRequest(c);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    }
    // A connection reused after the unasked bytes would read them as the next response.
    if (framing == "chunked" || framing == "length") c.ReadUntilClose(2s);
  });
  Use(server);
  endpoint.StoreBody(0, p.stored);
  EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  if (framing == "cut") {
    // The close met by a read straight from the kernel ends the wait as any close does.
    EXPECT_TRUE(endpoint.ResponseTimeout());
    EXPECT_FALSE(endpoint.ResponseReceived());
  } else {
    EXPECT_TRUE(endpoint.ResponseReceived());
  }
  const std::string expected = framing == "cut" ? body.substr(0, 2 << 20) : body;
  std::string joined;
  std::vector<std::size_t> sizes;
  for (const std::string& t : log.transfers) {
    ASSERT_EQ(t.rfind("0 ", 0), 0u);
    joined += t.substr(2);
    sizes.push_back(t.size() - 2);
  }
  if (p.stored) {
    EXPECT_TRUE(endpoint.MessageBody(0) == expected) << "the stored body is the body";
  } else {
    EXPECT_EQ(joined.size(), expected.size());
    EXPECT_TRUE(joined == expected) << "the elements joined are the body";
    if (framing == "length" || framing == "close") {
      EXPECT_EQ(sizes, ElementSizes(body));
    }
  }
  if (framing == "cut") return;
  endpoint.StoreBody(0, true);
  endpoint.MaxTime(Variant(10));
  EXPECT_EQ(endpoint.SendMessage("GET /next"), 0);
  EXPECT_EQ(endpoint.MessageBody(0), "next");
  EXPECT_EQ(server.Accepted(), framing == "chunked" ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Responses, ClientLargeResponse,
                         ::testing::Values(LargeResponse{"length", "length", false},
                                           LargeResponse{"lengthStored", "length", true},
                                           LargeResponse{"chunked", "chunked", false},
                                           LargeResponse{"chunkedStored", "chunked", true},
                                           LargeResponse{"untilClose", "close", false},
                                           LargeResponse{"cutShort", "cut", false},
                                           LargeResponse{"cutShortStored", "cut", true}),
                         [](const ::testing::TestParamInfo<LargeResponse>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Client, GivesUpAfterTheSilenceLimitAndWaitsTenSecondsNextTime) {
  ScriptedServer server([&](RawConnection& c, int) { c.ReadUntilClose(3s); });
  Use(server);
  endpoint.WaitTime(Variant(1));
  const double seconds = Seconds([&] { EXPECT_EQ(endpoint.SendMessage("GET /"), 0); });
  EXPECT_TRUE(endpoint.ResponseTimeout());
  EXPECT_FALSE(endpoint.ResponseReceived());
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 3.0);
  EXPECT_FLOAT_EQ(netlace::testing::Internals(endpoint).table[0].WaitTime, 10.0f);
}

TEST_F(Client, MaxTimeEndsAWaitThatAByteASecondWouldKeepGoing) {
  // Never silent for long, never done: only the wait's total limit ends it. The connection,
  // on which the server goes on sending, is closed, and the next request opens a new one.
  ScriptedServer server([&](RawConnection& c, int index) {
    ReadRequest(c);
    if (index == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      for (int i = 0; i < 1000 && c.Send("x"); ++i)
        std::this_thread::sleep_for(100ms);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.ReadUntilClose(2s);
  });
  Use(server);
  endpoint.TraceClient(true);
  endpoint.MaxTime(Variant(1));
  const double seconds = Seconds([&] { EXPECT_EQ(endpoint.SendMessage("GET /slow"), 0); });
  EXPECT_TRUE(endpoint.ResponseTimeout());
  EXPECT_FALSE(endpoint.ResponseReceived());
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(std::count_if(log.traces.begin(), log.traces.end(),
                          [](const std::string& t) {
                            return t.find("<-- MAXTIME PASSED") != std::string::npos;
                          }),
            1);
  // The old connection lingers a little while its close completes, and the scripted server
  // takes the next connection only then.
  endpoint.MaxTime(Variant(10));
  EXPECT_EQ(endpoint.SendMessage("GET /next"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(endpoint.MessageBody(0), "ok");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(Client, InterimResponsesAreTakenUpToTenBeforeTheFinalOne) {
  struct Case {
    int interim;
    bool apart;  // each in a send of its own, a little later, rather than all at once
    bool received;
  };
  for (const Case k : {Case{10, false, true}, Case{10, true, true}, Case{11, false, false},
                       Case{500, false, false}, Case{12, true, false}}) {
    SCOPED_TRACE(std::to_string(k.interim) + (k.apart ? " apart" : " at once"));
    ScriptedServer server([&](RawConnection& c, int) {
      ReadRequest(c);
      std::string interim;
      for (int i = 0; i < k.interim; ++i) {
        interim += "HTTP/1.1 100 Continue\r\n\r\n";
        if (!k.apart) continue;
        c.Send(interim);
        interim.clear();
        std::this_thread::sleep_for(20ms);
      }
      c.Send(interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      c.ReadUntilClose(2s);
    });
    Use(server);
    endpoint.SendMessage("GET /");
    EXPECT_EQ(endpoint.ResponseReceived(), k.received);
    EXPECT_EQ(endpoint.ResponseTimeout(), !k.received);
    if (k.received) {
      EXPECT_EQ(endpoint.MessageBody(0), "ok");
    }
    endpoint.Disconnect();
  }
}

TEST_F(Client, APeerThatClosesMidBodyEndsTheWaitAtOnce) {
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  Use(server);
  const double seconds = Seconds([&] { endpoint.SendMessage("GET /"); });
  EXPECT_TRUE(endpoint.ResponseTimeout());
  EXPECT_FALSE(endpoint.ResponseReceived());
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(endpoint.MessageBody(0), "partial") << "what came before the close was parsed";
}

TEST_F(Client, AFailedConnectReturnsOneAtOnce) {
  // A port that nothing listens on: bind one, then close it.
  int port;
  {
    ScriptedServer probe([](RawConnection&, int) {});
    port = probe.Port();
  }
  endpoint.RemotePort(Variant(port));
  endpoint.AddHeader(0, "X-Queued: 1");
  std::int16_t result = 0;
  const double seconds = Seconds([&] { result = endpoint.SendMessage("GET /"); });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(endpoint.ResponseTimeout());
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputHead.Count(), 0u);
  EXPECT_EQ(log.Count("Error 0"), 1);
}

TEST_F(Client, ReconnectsWhenTheServerClosedAnIdleConnection) {
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.Close();  // the server's keep-alive timeout, at once
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /1"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  // Let the close arrive while the client is idle.
  loop.WaitFor([&] { return log.Count("Disconnected 0") == 1; }, 2s);
  EXPECT_EQ(endpoint.SendMessage("GET /2"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(Client, ReconnectsWhenTheServerClosedWhileTheHostDidNotPump) {
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.Close();
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /1"), 0);
  std::this_thread::sleep_for(200ms);  // the close arrives while nobody pumps the loop
  EXPECT_EQ(endpoint.SendMessage("GET /2"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(Client, AnEndThatCameWithTheAnswerSendsTheNextRequestOnANewConnection) {
  // The server ends the connection in the segment of its answer, without a word of it in
  // the head, and reads on. The next request is asked for at once: it must go on a new
  // connection, never on the one that ended, whether it must not go twice (POST) or may be
  // sent once more after a connection that ended without an answer (GET).
  ScriptedServer server([&](RawConnection& c, int index) {
    Note(ReadRequest(c));
    if (index % 2 == 0) {  // the first connection of each round
      c.SendWithEnd("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
      const std::string late = c.ReadUntilClose(2s);
      if (!late.empty()) Note(late);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
    c.ReadUntilClose(2s);
  });
  Use(server);
  for (int i = 0; i < 6; ++i) {
    const char* const second = i % 2 == 0 ? "POST /2" : "GET /2";
    SCOPED_TRACE(second);
    requests.clear();
    EXPECT_EQ(endpoint.SendMessage("GET /1"), 0);
    EXPECT_EQ(endpoint.MessageBody(0), "one");
    if (i % 2 == 0) endpoint.AddMessage(0, "charge=1");
    EXPECT_EQ(endpoint.SendMessage(second), 0);
    EXPECT_TRUE(endpoint.ResponseReceived());
    EXPECT_EQ(endpoint.MessageBody(0), "two");
    // The server serves one connection after the other: the first one's script noted what
    // came on it before the second one read the request it answers.
    const std::vector<std::string> seen = Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].rfind(std::string(second) + " ", 0), 0u) << seen[1];
    endpoint.Disconnect();
  }
  EXPECT_EQ(server.Accepted(), 12);
}

TEST_F(Client, ATaskPostedFromAnotherThreadRunsWhileTheAnswerIsAwaited) {
  // The client's connection is the only one on the loop, and the answer is slow: a task
  // posted from another thread meanwhile runs inside the wait, not after it.
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ReadRequest(c);
    std::this_thread::sleep_for(400ms);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.ReadUntilClose(2s);
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /connect"), 0);
  bool ran = false;
  bool answeredThen = true;
  std::thread poster([&] {
    std::this_thread::sleep_for(100ms);
    loop.Post([&] {
      ran = true;
      answeredThen = endpoint.ResponseReceived();
    });
  });
  EXPECT_EQ(endpoint.SendMessage("GET /slow"), 0);
  poster.join();
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_TRUE(ran);
  EXPECT_FALSE(answeredThen);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(Client, AFastLargeResponseLeavesTheLoopATurnEveryMegabyteOrSo) {
  // The server sends faster than the client takes the bytes, so the kernel's queue is never
  // empty: the reads straight from it still let the loop run the host's tasks as they go.
  constexpr std::size_t kSize = 16 << 20;
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" +
           std::string(kSize, 'b'));
    c.ReadUntilClose(2s);
  });
  Use(server);
  endpoint.StoreBody(0, false);
  std::size_t received = 0;
  std::size_t postedAt = 0;
  std::size_t ranAt = 0;
  bool posted = false;
  log.onTransfer = [&](std::int16_t, const std::string& data) {
    received += data.size();
    if (posted || received < (1 << 20)) return;
    posted = true;
    postedAt = received;
    loop.Post([&] { ranAt = received; });
  };
  EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(received, kSize);
  ASSERT_TRUE(posted);
  ASSERT_GT(ranAt, postedAt) << "the task ran inside the wait";
  EXPECT_LE(ranAt - postedAt, 2u << 20) << "the task waited for " << ranAt - postedAt << " bytes";
}

TEST_F(Client, SendsOnceMoreWhenAReusedConnectionClosesBeforeAnyAnswer) {
  // The first connection answers one request, then closes as soon as the next one arrives
  // (an idle timeout that crosses our send); the request must go out again, once.
  ScriptedServer server([&](RawConnection& c, int index) {
    ReadRequest(c);
    if (index == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ReadRequest(c);
      return;  // closes without a word
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
    c.ReadUntilClose(2s);
  });
  Use(server);
  EXPECT_EQ(endpoint.SendMessage("GET /1"), 0);
  EXPECT_EQ(endpoint.SendMessage("GET /2"), 0);
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(endpoint.MessageBody(0), "again");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(Client, SendsOnceMoreOnlyWhatMaySafelyGoTwice) {
  // As above: the kept-alive connection closes as soon as the second request arrives. The
  // second connection answers, or closes in the same way when closeAgain is set.
  struct Case {
    const char* method;
    bool resent;
    bool closeAgain;
  };
  const Case cases[] = {
      {"HEAD", true, false},   {"OPTIONS", true, false}, {"TRACE", true, false},
      {"PUT", true, false},    {"DELETE", true, false},  {"POST", false, false},
      {"PATCH", false, false}, {"get", false, false},    {"GET", true, true},
  };
  for (const Case& k : cases) {
    requests.clear();
    ScriptedServer server([&](RawConnection& c, int index) {
      Note(ReadRequest(c));
      if (index == 0) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        Note(ReadRequest(c));
        return;  // closes without a word
      }
      if (k.closeAgain) return;
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      c.ReadUntilClose(2s);
    });
    Use(server);
    EXPECT_EQ(endpoint.SendMessage("GET /1"), 0);
    endpoint.AddMessage(0, "charge=1");
    EXPECT_EQ(endpoint.SendMessage(std::string(k.method) + " /2"), 0) << k.method;
    const bool answered = k.resent && !k.closeAgain;
    EXPECT_EQ(endpoint.ResponseReceived(), answered) << k.method;
    EXPECT_EQ(endpoint.ResponseTimeout(), !answered) << k.method;
    EXPECT_EQ(server.Accepted(), k.resent ? 2 : 1) << k.method;
    const std::vector<std::string> seen = Requests();
    ASSERT_EQ(seen.size(), k.resent ? 3u : 2u) << k.method;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind(std::string(k.method) + " /2 ", 0), 0u) << seen[i];
      EXPECT_NE(seen[i].find("\r\n\r\ncharge=1"), std::string::npos) << seen[i];
    }
    endpoint.Disconnect();
  }
}

TEST_F(Client, ClosesAfterAResponseThatEndsTheConnection) {
  struct Case {
    const char* version;  // of the request
    const char* response;
    bool closes;
  };
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive, Close\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       false},
      {"HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      // The first Connection line counts, in any case of its name and with its continuation.
      {"HTTP/1.1",
       "HTTP/1.1 200 OK\r\nServer: s\r\nconnection: CLOSE\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: "
       "2\r\n\r\nok",
       false},
      {"HTTP/1.1",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive,\r\n close\r\nContent-Length: 2\r\n\r\nok", true},
      // A trailer line is read as well as the head's.
      {"HTTP/1.1",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nConnection: "
       "close\r\n\r\n",
       true},
      // An HTTP/1.1 server closes after its answer to an HTTP/1.0 request unless it says
      // it keeps the connection.
      {"HTTP/1.0", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.0", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       false},
  };
  for (const Case& k : cases) {
    ScriptedServer server([&](RawConnection& c, int) {
      ReadRequest(c);
      c.Send(k.response);
      c.ReadUntilClose(2s);
    });
    Use(server);
    endpoint.Version(Variant(k.version));
    EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
    EXPECT_TRUE(endpoint.ResponseReceived()) << k.response;
    EXPECT_EQ(netlace::testing::Internals(endpoint).client.Socket().State() == kStateClosed,
              k.closes)
        << k.version << " " << k.response;
    endpoint.Disconnect();
  }
}

TEST_F(Client, DoesNotReuseAConnectionOnWhichUnaskedBytesArrived) {
  // Bytes that come after the response, while nobody asked for anything, are no answer to
  // the next request: where its response would start is unknown, so a new connection is made.
  ScriptedServer server([&](RawConnection& c, int index) {
    ReadRequest(c);
    if (index == 0) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
      std::this_thread::sleep_for(300ms);
      c.Send("HTTP/1.1 202 Accepted\r\nContent-Length: 1\r\n\r\nb");
    } else {
      c.Send("HTTP/1.1 203 Fresh\r\nContent-Length: 1\r\n\r\nc");
    }
    c.ReadUntilClose(3s);
  });
  Use(server);
  endpoint.SendMessage("GET /");
  EXPECT_EQ(endpoint.MessageBody(0), "a");
  std::this_thread::sleep_for(600ms);  // the late bytes wait in the socket, unread
  EXPECT_EQ(endpoint.MessageBody(0), "a");
  endpoint.SendMessage("GET /");
  EXPECT_TRUE(endpoint.ResponseReceived());
  EXPECT_EQ(endpoint.StatusCode(), "203");
  EXPECT_EQ(endpoint.MessageBody(0), "c");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(Lifecycle(),
            (std::vector<std::string>{"Connected 0", "Disconnected 0", "Connected 0"}));
}

TEST_F(Client, TracesOneRequestInOrder) {
  ScriptedServer server([&](RawConnection& c, int) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    c.ReadUntilClose(2s);
  });
  Use(server);
  endpoint.TraceClient(true);
  endpoint.SendMessage("GET /");
  std::vector<std::string> texts;
  for (const std::string& t : log.traces)
    texts.push_back(t.substr(t.find(' ', 2) + 1));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Netlace:SendMessage:Start", "--> GET / HTTP/1.1[13][10]",
                       "--> Host: 127.0.0.1:" + std::to_string(server.Port()) + "[13][10]",
                       "--> Content-Length: 0[13][10]", "--> [13][10]", "<-- HTTP/1.1 200 OK[10]",
                       "<-- Content-Length: 0[10]", "<-- [10]", "<-- RESPONSE RECEIVED[10]",
                       "Netlace:SendMessage:End"}));
}

TEST(ClientAndServer, TalkToEachOtherInOneProcess) {
  // The client's wait pumps the loop, which serves the request on the same loop: the waits
  // nest (SendMessage, then the Request event, then SendResponse).
  MessageLoop loop;
  EventLog serverLog, clientLog;
  Netlace server(loop, &serverLog);
  Netlace client(loop, &clientLog);
  server.LocalPort(Variant(0));
  serverLog.onRequest = [&](std::int16_t n, const std::string& method, const std::string& url) {
    server.AddHeader(n, "Content-Type: text/plain");
    server.AddMessage(n, method + " " + url + " " + server.MessageBody(n));
    server.SendResponse(n);
  };
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(server.LocalPort());
  for (int i = 0; i < 3; ++i) {
    client.AddMessage(0, "body" + std::to_string(i));
    ASSERT_EQ(client.SendMessage("POST /x"), 0);
    EXPECT_TRUE(client.ResponseReceived());
    EXPECT_EQ(client.MessageBody(0), "POST /x body" + std::to_string(i));
    EXPECT_EQ(client.Header(0, "content-type"), "text/plain");
  }
  EXPECT_EQ(serverLog.Count("Connected"), 1);
}

}  // namespace
}  // namespace netlace
