// Hostile requests sent to a live server. Each has a defined outcome (answered, answered and
// then closed, dropped with Error and Disconnected, or waiting for more until the peer ends
// it), and after each the server answers a canary on a new connection. No request that two
// parsers could frame differently is presented to the host as two requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "netlace/netlace.hpp"
#include "stress/stress_figures.hpp"
#include "stress/stress_server.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::stress {
namespace {

using netlace::testing::RawConnection;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Sends malformed and oversized HTTP requests to a live server over raw connections and checks
// what the peer receives, what the host is shown and which errors are raised. Two tables pair
// request bytes with an expected outcome, and one shared routine plays them in turn against the
// fixture's server. That routine looks only at log entries added since the case began, so cases
// must not overlap. The last test drives its connection by hand, because it has to hold back the
// answer.
enum class Outcome {
  kAnswered,            // every request answered; the connection stays open
  kAnsweredThenClosed,  // answered, then the server closes: nothing more is read on it
  kDropped,             // Error with the number given, then Disconnected; no request
  kWaits,               // nothing complete yet: the server waits until the peer ends it
};

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAnswered:
      return "answered, kept open";
    case Outcome::kAnsweredThenClosed:
      return "answered, then closed";
    case Outcome::kDropped:
      return "dropped with Error";
    case Outcome::kWaits:
      return "waits for more";
  }
  return "";
}

// One row of the case tables, filled by position, so the order of the fields must match the
// initializers. An empty presented list means that the host must see no request at all, and a row
// that leaves out error gets 0, which makes Try skip the comparison of the number.
struct Hostile {
  const char* name;
  std::string bytes;
  Outcome outcome;
  std::vector<std::string> presented;  // the requests the host sees, "METHOD url"
  int error = 0;                       // the Error number when dropped
};

// Expects a count of zero or more, since a negative one would become a huge size in reserve. The
// 8-byte header line repeated 100,000 times gives 800,000 bytes of short lines, which aims at the
// limit on the whole head, not on one line.
std::string Repeat(const std::string& piece, int count) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

std::string Length(std::size_t n) {
  return std::to_string(n);
}

// The cases whose outcome is safe today.
std::vector<Hostile> SafeCases() {
  // A complete request of 35 bytes, placed behind or within the body of another. Should the server
  // read it as a request of its own, an entry for /smuggled would join the request log and the
  // comparison in Try would fail.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // The zero-size chunk ends a chunked body after 5 bytes, while a Content-Length of 40 covers the
  // whole text. The two framings therefore disagree on whether the last 35 bytes are body or a new
  // request.
  const std::string chunkedHidden = "0\r\n\r\n" + hidden;
  // Conflicting lengths give the body two possible ends: with 5 and 40, the first stops after
  // hello and leaves 35 bytes over, the second takes them in. Such rows expect one answer and then
  // a close. The row with a NUL needs the s suffix, because a plain literal turned into a
  // std::string stops at the first NUL.
  return {
      {"plain request (control)",
       "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n",
       Outcome::kAnswered,
       {"GET /plain"}},
      {"Content-Length with Transfer-Encoding (chunked wins)",
       "POST /cl-te HTTP/1.1\r\nHost: x\r\nContent-Length: " + Length(chunkedHidden.size()) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-te"}},
      {"Transfer-Encoding before Content-Length",
       "POST /te-cl HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n" +
           hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /te-cl"}},
      {"two different Content-Length values",
       "POST /two-cl HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: " +
           Length(5 + hidden.size()) + "\r\n\r\nhello" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /two-cl"}},
      {"Content-Length list of two values",
       "POST /cl-list HTTP/1.1\r\nContent-Length: 5, " + Length(5 + hidden.size()) +
           "\r\n\r\nhello" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-list"}},
      {"Content-Length negative",
       "POST /cl-negative HTTP/1.1\r\nContent-Length: -" + Length(hidden.size()) + "\r\n\r\n" +
           hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-negative"}},
      {"Content-Length not a number",
       "POST /cl-text HTTP/1.1\r\nContent-Length: abc\r\n\r\n" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-text"}},
      {"Content-Length with a sign",
       "POST /cl-plus HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-plus"}},
      {"Content-Length folded over two lines",
       "POST /cl-fold HTTP/1.1\r\nContent-Length: 5\r\n 0\r\n\r\nhello" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /cl-fold"}},
      {"Transfer-Encoding not ending in chunked",
       "POST /te-gzip HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + hidden,
       Outcome::kAnsweredThenClosed,
       {"POST /te-gzip"}},
      {"Transfer-Encoding twice",
       "POST /te-twice HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity"
       "\r\n\r\n" +
           chunkedHidden,
       Outcome::kAnsweredThenClosed,
       {"POST /te-twice"}},
      {"chunk size 7fffffff (2^31 - 1), past the body limit",
       "POST /chunk-max HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc",
       Outcome::kDropped,
       {},
       errors::kBodyTooLarge},
      {"chunk size 80000000 (2^31)",
       "POST /chunk-2-31 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc",
       Outcome::kDropped,
       {},
       errors::kBodyLengthOutOfRange},
      {"chunk size of 17 hex digits",
       "POST /chunk-huge HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000005\r\n",
       Outcome::kDropped,
       {},
       errors::kBodyLengthOutOfRange},
      {"chunk-size line empty",
       "POST /chunk-empty HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n",
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"Content-Length 2147483647, past the body limit",
       "POST /cl-max HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\nab",
       Outcome::kDropped,
       {},
       errors::kBodyTooLarge},
      {"body of 40,000 line feeds (more elements than the queries reach)",
       "POST /many-body-lines HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" +
           std::string(40'000, '\n'),
       Outcome::kDropped,
       {},
       errors::kBodyTooLarge},
      {"Content-Length 2147483648",
       "POST /cl-2-31 HTTP/1.1\r\nContent-Length: 2147483648\r\n\r\nab",
       Outcome::kDropped,
       {},
       errors::kBodyLengthOutOfRange},
      {"bytes above 127 in a header value",
       "GET /high HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n",
       Outcome::kAnswered,
       {"GET /high"}},
      {"NUL in a header value (not a framing header)",
       "GET /nul-value HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s,
       Outcome::kAnswered,
       {"GET /nul-value"}},
      {"obs-fold in an ordinary header",
       "GET /fold HTTP/1.1\r\nX-Fold: a\r\n b\r\n\r\n",
       Outcome::kAnswered,
       {"GET /fold"}},
      {"header line of 1 MB",
       "GET /long-line HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       Outcome::kDropped,
       {},
       errors::kHeadLineTooLong},
      {"100,000 header lines",
       "GET /many-lines HTTP/1.1\r\n" + Repeat("X-N: v\r\n", 100'000) + "\r\n",
       Outcome::kDropped,
       {},
       errors::kHeadTooLarge},
      {"start line of 1 MB",
       "GET /" + std::string(1 << 20, 's') + " HTTP/1.1\r\n\r\n",
       Outcome::kDropped,
       {},
       errors::kHeadLineTooLong},
      {"body shorter than its Content-Length, then close",
       "POST /short-body HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this",
       Outcome::kWaits,
       {}},
  };
}

// The cases that the parser would frame one way while a proxy in front of us may frame them
// another: each is dropped as malformed before the host sees any request.
std::vector<Hostile> RefusedCases() {
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  // Only the size text differs between these rows; the data is the same 5 bytes and a closing zero
  // chunk. A lenient number parser would take "+5", " 5" or "0x5" as 5 and find a well-formed
  // body, so a drop shows that the spelling itself is refused.
  auto chunk = [](const char* url, const char* size) {
    return std::string("POST ") + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
           "\r\nhello\r\n0\r\n\r\n";
  };
  // The literal with a NUL in the length's value is split in two because \0 followed directly by
  // the digit 0 would be one octal escape, losing that digit. The value is thus the three bytes 1,
  // NUL and 0, which a parser may read as 1 or as 10 depending on how it treats the NUL.
  return {
      {"chunk size with a sign",
       chunk("/chunk-plus", "+5"),
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"chunk size negative",
       chunk("/chunk-minus", "-5"),
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"chunk size after a space",
       chunk("/chunk-space", " 5"),
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"chunk size with 0x",
       chunk("/chunk-0x", "0x5"),
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"chunk size with junk after it",
       chunk("/chunk-junk", "5 z"),
       Outcome::kDropped,
       {},
       errors::kBadChunkSize},
      {"space between field name and colon",
       "POST /te-space HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
       Outcome::kDropped,
       {},
       errors::kAmbiguousHead},
      {"NUL inside Content-Length's name",
       "POST /nul-name HTTP/1.1\r\nContent-Len\0gth: "s + Length(hidden.size()) + "\r\n\r\n" +
           hidden,
       Outcome::kDropped,
       {},
       errors::kAmbiguousHead},
      {"NUL inside Content-Length's value",
       "POST /nul-length HTTP/1.1\r\nContent-Length: 1\0"s
       "0\r\n\r\n0123456789",
       Outcome::kDropped,
       {},
       errors::kAmbiguousHead},
      {"byte above 127 in a field name",
       "POST /high-name HTTP/1.1\r\nContent-Length\xff: " + Length(hidden.size()) + "\r\n\r\n" +
           hidden,
       Outcome::kDropped,
       {},
       errors::kAmbiguousHead},
      {"bare CR inside the head",
       "POST /bare-cr HTTP/1.1\r\nX-A: 1\rContent-Length: " + Length(hidden.size()) + "\r\n\r\n" +
           hidden,
       Outcome::kDropped,
       {},
       errors::kAmbiguousHead},
  };
}

struct Hostility : ::testing::Test {
  Hostility() { server.keepRequestLog = true; }

  // Opens a connection of its own, so it tests the server and not the connection of the case. The
  // && chain stops at the first step that fails, leaving answered false.
  bool CanaryAnswered() {
    bool answered = false;
    server.RunPeers(
        1,
        [&](int) {
          RawConnection c;
          answered = c.Connect(server.Port()) &&
                     c.Send("GET /canary HTTP/1.1\r\nHost: x\r\n\r\n") &&
                     IsAnswer(c.ReadResponse(5s), "/canary");
        },
        10s);
    return answered;
  }

  // Sends one hostile request on a new connection and reports what happened, as the outcome
  // it matched and a line for the figures; failures name the case.
  void Try(const Hostile& h, bool expectSafe) {
    // The counts taken here mark where this case's entries begin. The request log is cut back at
    // the end of a case, but errors is not, so without the second offset the errors of earlier
    // cases would be counted against this one.
    const std::size_t requestsBefore = server.requestLog.size();
    const std::size_t errorsBefore = server.errors.size();
    std::string received;
    bool closedByServer = false;
    bool answeredBeforeClose = true;
    std::int64_t closeMicros = 0;
    server.RunPeers(
        1,
        [&](int) {
          RawConnection c;
          ASSERT_TRUE(c.Connect(server.Port())) << h.name;
          c.Send(h.bytes);  // may fail part way when the server drops the connection
          if (h.outcome == Outcome::kAnswered) {
            for (std::size_t i = 0; i < h.presented.size(); ++i)
              received += c.ReadResponse(3s);
            return;
          }
          if (h.outcome == Outcome::kWaits) {
            // Nothing must come back while the request is incomplete.
            received = c.ReadSome(300ms);
            // Ends only the sending direction, so the server learns that no more bytes come while
            // the peer can still see whether anything is sent back before the close.
            c.ShutdownWrite();
          }
          const Clock::time_point start = Clock::now();
          received += c.ReadUntilClose(5s);
          closeMicros = Micros(start, Clock::now());
          // The read gives up after 5 s, so a shorter time stands for a close by the server: a
          // close after 20 ms gives about 20,000 and true, a timeout about 5,000,000 and false.
          // The 4 s bound must stay below the read's limit.
          closedByServer = closeMicros < 4'000'000;
        },
        20s);
    // The checks wait until the server holds no connection, so that entries logged during its
    // closing count for this case and not for the next.
    ASSERT_TRUE(server.PumpUntil([&] { return server.OpenConnections() == 0; }, 10s)) << h.name;
    const std::vector<std::string> presented(server.requestLog.begin() + requestsBefore,
                                             server.requestLog.end());
    const std::vector<std::string> errors(server.errors.begin() + errorsBefore,
                                          server.errors.end());
    std::vector<std::string> expected;
    for (const std::string& p : h.presented)
      expected.push_back("1 " + p);

    std::string seen = std::to_string(presented.size()) + " request(s)";
    // Takes the text between the first two spaces as the number. For "1 123 text" the spaces are
    // at 1 and 5, so three characters from position 2 give "123".
    for (const std::string& e : errors)
      seen +=
          ", Error " + e.substr(e.find(' ') + 1, e.find(' ', e.find(' ') + 1) - e.find(' ') - 1);
    // expectSafe changes only the wording of this figure; the checks below are the same for either
    // value.
    Figure(std::string("hostile: ") + h.name,
           seen + (expectSafe ? "; " : "; wanted: ") + OutcomeText(h.outcome));

    EXPECT_EQ(presented, expected) << h.name;
    switch (h.outcome) {
      case Outcome::kAnswered:
        for (const std::string& p : h.presented) {
          const std::string url = p.substr(p.find(' ') + 1);
          // Looks for the url right after the blank line that ends a head, so a url that appears
          // only in a header does not count as an answer.
          EXPECT_NE(received.find("\r\n\r\n" + url), std::string::npos)
              << h.name << " lacks the answer to " << url;
        }
        EXPECT_TRUE(errors.empty()) << h.name << ": " << errors.front();
        break;
      case Outcome::kAnsweredThenClosed:
        EXPECT_TRUE(closedByServer) << h.name << ": the server must close after the answer";
        for (const std::string& p : h.presented) {
          const std::string url = p.substr(p.find(' ') + 1);
          answeredBeforeClose =
              answeredBeforeClose && received.find("\r\n\r\n" + url) != std::string::npos;
        }
        EXPECT_TRUE(answeredBeforeClose) << h.name << ": " << received;
        EXPECT_TRUE(errors.empty()) << h.name << ": " << errors.front();
        break;
      case Outcome::kDropped:
        EXPECT_TRUE(closedByServer) << h.name;
        // Has to be an ASSERT, since errors[0] is read below. On failure it leaves Try at once,
        // before the canary and the trimming of the log.
        ASSERT_EQ(errors.size(), 1u) << h.name;
        if (h.error > 0) {
          // rfind with position 0 can match only at the start, so this is a prefix test. The space
          // after the number keeps a longer number with the same first digits from passing.
          EXPECT_EQ(errors[0].rfind("1 " + std::to_string(h.error) + " ", 0), 0u)
              << h.name << ": " << errors[0];
        }
        {
          // The peer is told why before the close, and gets nothing else: 431 for a head
          // over the limits, 413 for a body over them, 400 for the rest.
          const bool tooLarge =
              h.error == errors::kHeadLineTooLong || h.error == errors::kHeadTooLarge;
          const std::string status = tooLarge ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                     : h.error == errors::kBodyTooLarge
                                         ? "HTTP/1.1 413 Content Too Large\r\n"
                                         : "HTTP/1.1 400 ";
          EXPECT_EQ(received.rfind(status, 0), 0u) << h.name << ": " << received.substr(0, 80);
          EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << h.name;
          // The search starts at 1 to step over the status line at position 0; a later match would
          // mean that a second response was sent.
          EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << h.name;
        }
        break;
      case Outcome::kWaits:
        EXPECT_EQ(received, "") << h.name;
        EXPECT_TRUE(errors.empty()) << h.name << ": " << errors.front();
        break;
    }
    EXPECT_TRUE(CanaryAnswered()) << "after " << h.name;
    // Cuts off this case's own entries as well, back to the length at its start, so the log does
    // not grow from case to case.
    server.requestLog.resize(requestsBefore);  // the canary's own request
  }

  StressServer server;
};

TEST_F(Hostility, EveryHostileRequestHasADefinedOutcome) {
  // A fatal failure inside Try ends only that case, because the ASSERT returns from Try and not
  // from the test; the remaining rows still run.
  for (const Hostile& h : SafeCases()) {
    Try(h, true);
  }
  Figure("hostile requests tried", static_cast<long long>(SafeCases().size()));
}

TEST_F(Hostility, MalformedFramingIsRefusedBeforeTheHostSeesIt) {
  for (const Hostile& h : RefusedCases())
    Try(h, true);
  Figure("hostile requests refused", static_cast<long long>(RefusedCases().size()));
}

// The parser reads nothing after a request whose framing is ambiguous, so a host that
// answers it later, after its Request event returned, never sees what was smuggled behind it.
TEST_F(Hostility, ADeferredAnswerStillNeverShowsTheSmuggledRequest) {
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "0\r\n\r\n" + hidden;
  std::vector<std::int16_t> waiting;
  // Only notes the number and sends no answer, which keeps the first request pending while the
  // server goes on running.
  server.onRequest = [&](std::int16_t n, const std::string&, const std::string&) {
    waiting.push_back(n);
  };
  std::string received;
  std::atomic<bool> sent{false};
  std::thread peer([&] {
    RawConnection c;
    if (c.Connect(server.Port())) {
      c.Send("POST /cl-te HTTP/1.1\r\nContent-Length: " + Length(body.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
      sent = true;
      received = c.ReadUntilClose(5s);
    }
    server.loop.Post([] {});
  });
  ASSERT_TRUE(server.PumpUntil([&] { return !waiting.empty(); }, 5s));
  // The condition is never true, so this pumps for the full 300 ms and its false result is
  // expected. It gives the server time to parse the bytes behind the first request while that one
  // is still unanswered.
  server.PumpUntil([] { return false; }, 300ms);
  // The answer to the first request, given late; the server closes after it.
  server.endpoint.AddMessage(waiting.front(), "late");
  server.endpoint.SendResponse(waiting.front());
  peer.join();
  EXPECT_EQ(server.requestLog, (std::vector<std::string>{"1 POST /cl-te"}));
}

}  // namespace
}  // namespace netlace::stress
