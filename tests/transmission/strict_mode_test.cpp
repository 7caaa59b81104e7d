// The server's strict reading of requests, through real sockets on 127.0.0.1: with Strict on,
// what HTTP/1.1 says a server must refuse is answered 400 (or 505) and the connection closed,
// and trailer fields stay apart from the header; with it off, the same input is still read
// tolerantly. A browser's ordinary requests are served either way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"
#include "transmission/served_endpoint.hpp"

namespace netlace {
namespace {

using testing::kVersionNotSupported;
using testing::RawConnection;
using testing::Refused;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A request with the given start line and header lines (each with its CRLF) and nothing else.
std::string Request(const std::string& startLine, const std::string& fields) {
  // Each field line brings its own CRLF, so the last one added here is the blank line that ends
  // the head. Empty fields give a head without any header line.
  return startLine + "\r\n" + fields + "\r\n";
}

using StrictServer = testing::ServedEndpoint;

TEST_F(StrictServer, IsOffUntilSwitchedOn) {
  // Read before anything is set, so this checks the default; the calls after it check that the
  // switch works in both directions.
  EXPECT_FALSE(endpoint.Strict());
  endpoint.Strict(true);
  EXPECT_TRUE(endpoint.Strict());
  endpoint.Strict(false);
  EXPECT_FALSE(endpoint.Strict());
}

TEST_F(StrictServer, RefusesWhatAServerMustRefuse) {
  endpoint.Strict(true);
  const std::string get = "GET / HTTP/1.1";
  // Apart from its one defect each request is complete, with body bytes where the head announces
  // them, so a refusal can only come from that defect. Two literals need care: "\x01" is split
  // from "b", which would otherwise be read as another hex digit, and the target with a NUL has
  // the s suffix, without which the string would end at the NUL. The bare LF case is written out
  // because Request adds CRLF. Only the two version cases name a status of their own.
  const Refused cases[] = {
      {"HTTP/1.1 without Host", Request(get, ""), 0},
      {"two Host lines", Request(get, "Host: a\r\nHost: b\r\n"), 0},
      {"brackets in a field name", Request(get, "Host: x\r\nX-Invalid[]: 1\r\n"), 0},
      {"space inside a field name", Request(get, "Host: x\r\nBad Name: 1\r\n"), 0},
      {"space before the colon", Request(get, "Host : x\r\n"), 0},
      {"control byte in a field value",
       Request(get,
               "Host: x\r\nX: a\x01"
               "b\r\n"),
       0},
      {"Content-Length list",
       Request("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1, 1\r\n") + "a", 0},
      {"Content-Length with a sign",
       Request("POST / HTTP/1.1", "Host: x\r\nContent-Length: +1\r\n") + "a", 0},
      {"Content-Length in hex",
       Request("POST / HTTP/1.1", "Host: x\r\nContent-Length: 0x1\r\n") + "a", 0},
      {"two different Content-Length lines",
       Request("POST / HTTP/1.1", "Host: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n") + "ab",
       0},
      {"Content-Length with Transfer-Encoding",
       Request("POST / HTTP/1.1",
               "Host: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n",
       0},
      {"NUL inside the target", Request("GET /ec\0ho HTTP/1.1"s, "Host: x\r\n"), 0},
      {"two spaces before the version", Request("GET /a  HTTP/1.1", "Host: x\r\n"), 0},
      {"tab after the method", Request("GET\t/ HTTP/1.1", "Host: x\r\n"), 0},
      {"obs-fold with a space", Request(get, "Host: x\r\nX-A: 1\r\n 2\r\n"), 0},
      {"obs-fold with a tab", Request(get, "Host: x\r\nX-A: 1\r\n\t2\r\n"), 0},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 0},
      {"HTTP/2.0", Request("GET / HTTP/2.0", "Host: x\r\n"), 0, kVersionNotSupported},
      {"HTTP/0.9", Request("GET / HTTP/0.9", "Host: x\r\n"), 0, kVersionNotSupported},
  };
  for (const Refused& k : cases)
    ExpectRefused(k);
}

TEST_F(StrictServer, KeepsTrailerFieldsApartFromTheHeader) {
  endpoint.Strict(true);
  // Differs from the empty string expected below, so the test also fails if the Request event
  // never comes.
  std::string authorization = "(not asked)";
  std::string body;
  // Reads header and body inside the event, before the answer is sent. This handler has to send
  // the answer itself, or the peer's read would run out of time.
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    authorization = endpoint.Header(n, "Authorization");
    body = endpoint.MessageBody(n);
    endpoint.SendResponse(n);
  };
  std::string answer;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    // One chunk of 3 bytes, the last chunk of size 0, then a field line in the trailer section,
    // and the blank line that ends the message. Merged into the header, the trailer would make
    // Authorization read "secret".
    c.Send(
        "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nAuthorization: secret\r\n\r\n");
    answer = c.ReadResponse(3s);
  }));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(authorization, "") << "a trailer field is no header field";
}

TEST_F(StrictServer, WhenOffReadsTheSameInputTolerantly) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* url;  // as the Request event names it
  };
  // The same kinds of defect that the strict test expects to be refused. For the target with a NUL
  // the expected URL is "/echo": the NUL is dropped and the text behind it is kept.
  const Case cases[] = {
      {"brackets in a field name", Request("GET /t HTTP/1.1", "Host: x\r\nX-Invalid[]: 1\r\n"),
       "/t"},
      {"HTTP/1.1 without Host", Request("GET /t HTTP/1.1", ""), "/t"},
      {"NUL inside the target", Request("GET /ec\0ho HTTP/1.1"s, "Host: x\r\n"), "/echo"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts with an empty log, so the counts below concern its own request only.
    log.events.clear();
    std::string answer;
    ASSERT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(k.bytes);
      answer = c.ReadResponse(3s);
    }));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // The blank line in the search text ties the match to the start of the body, so the URL
    // appearing in a header field would not satisfy it.
    EXPECT_NE(answer.find("\r\n\r\nyou asked for " + std::string(k.url)), std::string::npos)
        << answer;
    EXPECT_EQ(log.Count("Request 1 GET " + std::string(k.url)), 1);
    EXPECT_TRUE(ErrorNumbers().empty());
    // Waits until this connection is gone before the next case starts. Each case expects
    // connection number 1, and a late Disconnected would otherwise land in the next case's log.
    loop.WaitFor([&] { return log.Count("Disconnected") > 0; }, 3s);
  }
  // The first case did send this field on the same connection number, so an empty result shows
  // that header fields do not linger from one request to the next.
  EXPECT_EQ(endpoint.Header(1, "X-Invalid[]"), "");  // the last request had no such field
}

TEST_F(StrictServer, ServesABrowsersRequestsOnOneConnection) {
  endpoint.Strict(true);
  // The cookie contains the bytes C3 A9, which are outside ASCII and must pass in strict mode,
  // unlike the control byte refused above. The literal is split after them because the following
  // "e" would be read as part of the hex escape.
  const std::string fields =
      "Host: 127.0.0.1:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: name=Ren\xc3\xa9"
      "e; theme=dark\r\n"
      "Upgrade-Insecure-Requests: 1\r\n";
  std::vector<std::string> cookies;
  // Collects one cookie per request, so the size of the vector also tells how many requests
  // reached the host.
  log.onRequest = [&](std::int16_t n, const std::string&, const std::string& url) {
    cookies.push_back(endpoint.Header(n, "Cookie"));
    endpoint.AddMessage(n, "you asked for " + url);
    endpoint.SendResponse(n);
  };
  std::vector<std::string> answers;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    RawConnection c;
    ASSERT_TRUE(c.Connect(port));
    c.Send(Request("GET /page?q=1 HTTP/1.1", fields));
    answers.push_back(c.ReadResponse(3s));
    // Sent on the same socket after the first answer has been read. The additional fields go
    // behind the shared ones, and "a=1&b=2" is exactly the 7 bytes that Content-Length announces.
    c.Send(Request("POST /form HTTP/1.1", fields +
                                              "Content-Type: application/x-www-form-urlencoded\r\n"
                                              "Content-Length: 7\r\n") +
           "a=1&b=2");
    answers.push_back(c.ReadResponse(3s));
  }));
  // Must hold before answers[1] is read below; ASSERT ends the test here if an answer is missing.
  ASSERT_EQ(answers.size(), 2u);
  for (const std::string& answer : answers)
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answers[1].find("you asked for /form"), std::string::npos) << answers[1];
  ASSERT_EQ(cookies.size(), 2u);
  for (const std::string& cookie : cookies)
    EXPECT_NE(cookie.find("theme=dark"), std::string::npos) << cookie;
  // Two answers but a single Connected event show that strict mode kept the connection open
  // between the requests.
  EXPECT_EQ(log.Count("Connected"), 1);
  EXPECT_TRUE(ErrorNumbers().empty());
}

}  // namespace
}  // namespace netlace
