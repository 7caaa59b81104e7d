// Start lines, header lines and the line lists: what the head of a message stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

struct StartLineCase {
  std::string line;
  ReceiveState state;
  std::string version;
  std::string method;
  std::string url;
  int code;
  std::string description;
};

class StartLineTest : public ::testing::TestWithParam<StartLineCase> {};

TEST_P(StartLineTest, SplitsTheLine) {
  const StartLineCase& c = GetParam();
  ParserRig rig;
  // A status line is read on the client connection, a request line on a server connection;
  // a line that is neither is dropped on the client's (a server refuses it).
  const bool client = c.line.rfind("HTTP", 0) == 0 || c.state == ReceiveState::Idle;
  const std::int16_t n = client ? 0 : rig.server;
  rig.Feed(n, c.line + "\r\n");
  const ConnectionRecord& r = rig.Entry(n);
  EXPECT_EQ(r.State, client && c.state == ReceiveState::Idle ? ReceiveState::Unset : c.state);
  EXPECT_EQ(r.ProtocolVersion, c.version);
  EXPECT_EQ(r.RequestMethod, c.method);
  EXPECT_EQ(r.RequestURL, c.url);
  EXPECT_EQ(r.StatusCode, c.code);
  EXPECT_EQ(r.StatusDescription, c.description);
  // The trace line shows the line as received, before its spaces are collapsed.
  EXPECT_EQ(rig.sink.log, std::vector<std::string>{TraceOf(n, c.line)});
}

const ReceiveState kHead = ReceiveState::Header;
const ReceiveState kIdle = ReceiveState::Idle;

INSTANTIATE_TEST_SUITE_P(
    Lines, StartLineTest,
    ::testing::Values(
        StartLineCase{"GET  /a/b  HTTP/1.1", kHead, "HTTP/1.1", "GET", "/a/b", 0, ""},
        StartLineCase{"GET   /index.html   HTTP/1.1", kHead, "HTTP/1.1", "GET", "/index.html", 0,
                      ""},
        StartLineCase{"  PUT /p HTTP/1.0  ", kHead, "HTTP/1.0", "PUT", "/p", 0, ""},
        StartLineCase{"POST /x y HTTP/1.0", kHead, "HTTP/1.0", "POST", "/x y", 0, ""},
        // Raw UTF-8 in a target is kept as received (a name typed into a tool as it is).
        StartLineCase{"GET /\xc3\xbc.txt HTTP/1.1", kHead, "HTTP/1.1", "GET", "/\xc3\xbc.txt", 0,
                      ""},
        StartLineCase{"HTTP/1.1 404 Not Found", kHead, "HTTP/1.1", "", "", 404, "Not Found"},
        StartLineCase{"HTTP/1.1 200", kHead, "HTTP/1.1", "", "", 200, ""},
        StartLineCase{"HTTP/1.1 200 ", kHead, "HTTP/1.1", "", "", 200, ""},
        // Lines that cannot be split are no start lines: dropped, the state stays.
        StartLineCase{"HTTP/1.1", kIdle, "", "", "", 0, ""},
        StartLineCase{"GET HTTP/1.1", kIdle, "", "", "", 0, ""},
        StartLineCase{"get / http/1.1", kIdle, "", "", "", 0, ""},
        StartLineCase{"GET / FTP/1.0", kIdle, "", "", "", 0, ""}),
    [](const ::testing::TestParamInfo<StartLineCase>& info) {
      return "line" + std::to_string(info.index);
    });

TEST(StartLine, TabInTheRequestLineCountsAsASpace) {
  ParserRig rig;
  rig.Feed(rig.server, "GET\t/ HTTP/1.1\r\n");
  EXPECT_EQ(rig.Entry(rig.server).RequestMethod, "GET");
  EXPECT_EQ(rig.Entry(rig.server).RequestURL, "/");
  EXPECT_EQ(rig.sink.log, std::vector<std::string>{TraceOf(1, "GET / HTTP/1.1")});
}

TEST(StartLine, AStatusCodeThatIsNotThreeDigitsIsMalformed) {
  // A client cannot act on such a code, and reading a leading number would make one up.
  for (const char* line : {"HTTP/1.1 99999 Big", "HTTP/1.1 -5 Negative", "HTTP/1.1 200.5 Even",
                           "HTTP/1.1 201.5 Up", "HTTP/1.1 abc Words", "HTTP/1.1 0200 OK",
                           "HTTP/1.1 200x OK", "HTTP/1.1 099 Low", "HTTP/1.1 65536"}) {
    ParserRig rig;
    rig.Feed(0, std::string(line) + "\r\n\r\n");
    EXPECT_TRUE(rig.Entry(0).Failed) << line;
    EXPECT_EQ(rig.sink.Count("Malformed 0 31006"), 1) << line;
    EXPECT_FALSE(rig.Entry(0).ResponseReceived) << line;
  }
}

TEST(StartLine, AStartLineOfTheOtherSideIsMalformed) {
  // A status line on a server connection, or a request line on the client's, would never
  // complete as the message of its side: it is refused, and nothing of it is stored.
  ParserRig rig;
  rig.Feed(rig.server, "HTTP/1.0 201 Made\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(rig.Entry(rig.server).Failed);
  EXPECT_EQ(rig.Entry(rig.server).StatusCode, 0);
  EXPECT_EQ(rig.sink.Count("Malformed 1 31006"), 1);
  rig.Feed(0, "GET /q HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(rig.Entry(0).Failed);
  EXPECT_TRUE(rig.Entry(0).RequestURL.empty());
  EXPECT_EQ(rig.sink.Count("Malformed 0 31006"), 1);
}

TEST(StartLine, OnlyARecognisedStartLineEmptiesTheLists) {
  ParserRig rig;
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nA: 1\r\nContent-Length: 2\r\n\r\nok");
  ConnectionRecord& r = rig.Entry(rig.server);
  r.OutputHead.Add("X-Queued: 1");
  r.OutputBody.Add("answer");
  // The stray line end after a body and an empty line.
  rig.Feed(rig.server, "\r\n\r\n");
  EXPECT_EQ(r.State, ReceiveState::Idle);
  EXPECT_EQ(r.InputHead.Count(), 2u);
  EXPECT_EQ(r.InputBody.Count(), 1u);
  EXPECT_EQ(r.OutputHead.Count(), 1u);
  EXPECT_EQ(r.OutputBody.Count(), 1u);
  rig.Feed(rig.server, "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(r.InputHead.Empty());
  EXPECT_EQ(r.InputBody.Count(), 0u);
  EXPECT_EQ(r.InputBody.Size(), 0u);
  EXPECT_TRUE(r.OutputHead.Empty());
  EXPECT_TRUE(r.OutputBody.Empty());
}

struct HeaderCase {
  std::vector<std::string> lines;
  std::vector<std::string> stored;
  std::vector<std::string> events;
};

class HeaderLineTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLineTest, StoresAndRaises) {
  const HeaderCase& c = GetParam();
  ParserRig rig;
  std::string text = "GET / HTTP/1.1\r\n";
  for (const std::string& line : c.lines)
    text += line + "\r\n";
  rig.Feed(rig.server, text);
  EXPECT_EQ(rig.Entry(rig.server).InputHead.Lines(), c.stored);
  EXPECT_EQ(rig.Events(), c.events);
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Header);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderLineTest,
    ::testing::Values(
        HeaderCase{{"Content-Type :  text/html  "},
                   {"Content-Type: text/html  "},
                   {"Header 1 Content-Type=text/html  "}},
        HeaderCase{{"Accept:\tx"}, {"Accept: x"}, {"Header 1 Accept=x"}},
        HeaderCase{{"Date: Mon, 01 Jan 2001 10:20:30 GMT"},
                   {"Date: Mon, 01 Jan 2001 10:20:30 GMT"},
                   {"Header 1 Date=Mon, 01 Jan 2001 10:20:30 GMT"}},
        HeaderCase{{":no name", "A B: c"},
                   {": no name", "A B: c"},
                   {"Header 1 =no name", "Header 1 A B=c"}},
        HeaderCase{{"NoColon"}, {}, {}},
        HeaderCase{{"X-A: 1", " 2", "   3"},
                   {"X-A: 1 2 3"},
                   {"Header 1 X-A=1", "Header 1 =2", "Header 1 =3"}},
        // Before any field line a continuation extends the unseen line 0: event only.
        HeaderCase{{" early", "B: b"}, {"B: b"}, {"Header 1 =early", "Header 1 B=b"}},
        // A tab does not start a continuation line: it is dropped like other controls.
        HeaderCase{{"X: a\x01\x7f\xc3\xa9z", "\tfolded"}, {"X: az"}, {"Header 1 X=az"}}));

// Declines Header events until told otherwise; everything else is logged as usual.
class DecliningHeaders : public RecordingEvents {
 public:
  bool WantsHeaderEvents() const override { return wants; }
  bool wants = false;
};

TEST(HeadLines, ASinkThatDeclinesHeaderEventsStillHasTheHeadStoredAndFramed) {
  ParserRig rig(false);
  DecliningHeaders sink;
  rig.events.SetSink(&sink);
  rig.Feed(rig.server, "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n");
  // The answer counts from the next block on.
  sink.wants = true;
  rig.Feed(rig.server, "Accept: b\r\n\r\nhi");
  EXPECT_EQ(rig.Entry(rig.server).InputHead.Lines(),
            (std::vector<std::string>{"Host: a", "Content-Length: 2", "Accept: b"}));
  EXPECT_EQ(sink.WithoutTraces(),
            (std::vector<std::string>{"Header 1 Accept=b", "StartTransfer 1", "Transfer 1 hi",
                                      "EndTransfer 1", "Request 1 POST /f"}));
  EXPECT_EQ(rig.queries.Header(rig.server, "host"), "a");
}

// A head of plain lines with a few that need the long way in the middle (a tab in a value, a
// folded line, a line without a colon), for a sink that declines Header events.
const std::string kQuietHead =
    "GET /q HTTP/1.1\r\nHost: a\r\nAccept: b\r\nX-Tab: a\tb\r\nX-One: 1\nFolded: a\r\n b\r\n"
    "no colon\r\nX-Two: 2\r\nX-Three: 3\r\n\r\n";

// The log of kQuietHead cut into two blocks at cut (none: whole), for a sink that declines
// Header events or takes them.
std::vector<std::string> QuietHeadLog(std::size_t cut, bool headerEvents) {
  ParserRig rig;
  DecliningHeaders sink;
  sink.wants = headerEvents;
  rig.events.SetSink(&sink);
  rig.Feed(rig.server, std::string_view(kQuietHead).substr(0, cut));
  rig.Feed(rig.server, std::string_view(kQuietHead).substr(std::min(cut, kQuietHead.size())));
  std::vector<std::string> log = sink.log;
  for (const std::string& head : rig.Entry(rig.server).InputHead.Lines())
    log.push_back("head " + EscapeForLog(head));
  return log;
}

TEST(HeadLines, HeaderLinesTracedWithoutHeaderEventsShowAsWithThem) {
  std::vector<std::string> expected;
  for (const std::string& line : QuietHeadLog(kQuietHead.size(), true)) {
    if (line.rfind("Header ", 0) != 0) expected.push_back(line);
  }
  ASSERT_EQ(expected.front(), TraceOf(1, "GET /q HTTP/1.1"));
  ASSERT_EQ(std::count(expected.begin(), expected.end(), TraceOf(1, "X-Three: 3")), 1);
  for (std::size_t cut = 0; cut <= kQuietHead.size(); ++cut)
    EXPECT_EQ(QuietHeadLog(cut, false), expected) << "cut at " << cut;
}

// What a trace handler does at the second header line ("Accept: b") while the head is read.
struct QuietHandlerCase {
  std::string name;
  std::function<void(ParserRig&, DecliningHeaders&)> act;
  std::vector<std::string> expected;
};

class QuietHeadHandler : public ::testing::TestWithParam<QuietHandlerCase> {};

TEST_P(QuietHeadHandler, SeesTheHeadAsEachLineArrives) {
  const QuietHandlerCase& c = GetParam();
  ParserRig rig;
  DecliningHeaders sink;
  rig.events.SetSink(&sink);
  sink.onEvent = [&](const std::string& line) {
    if (line.rfind("TraceServer", 0) != 0) return;
    // Every traced header line finds itself stored, and the lines after it not yet.
    const LineList& head = rig.Entry(rig.server).InputHead;
    sink.log.push_back("lines " + std::to_string(head.Count()));
    if (line == TraceOf(1, "Accept: b")) c.act(rig, sink);
  };
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\nAccept: b\r\nX-One: 1\r\n\r\n";
  try {
    rig.Feed(rig.server, text);
  } catch (const std::runtime_error&) {
    sink.log.push_back("thrown");
    rig.Feed(rig.server, "");
  }
  EXPECT_EQ(sink.log, c.expected);
  EXPECT_EQ(rig.Entry(rig.server).InputHead.Lines(),
            (std::vector<std::string>{"Host: a", "Accept: b", "X-One: 1"}));
}

INSTANTIATE_TEST_SUITE_P(
    HeadLines, QuietHeadHandler,
    ::testing::Values(
        QuietHandlerCase{
            "NothingChanges",
            [](ParserRig&, DecliningHeaders&) {},
            {TraceOf(1, "GET / HTTP/1.1"), "lines 0", TraceOf(1, "Host: a"), "lines 1",
             TraceOf(1, "Accept: b"), "lines 2", TraceOf(1, "X-One: 1"), "lines 3", TraceOf(1, ""),
             "lines 3", "StartTransfer 1", "EndTransfer 1", "Request 1 GET /"}},
        QuietHandlerCase{"TracingSwitchedOff",
                         [](ParserRig& rig, DecliningHeaders&) { rig.trace.SetServer(false); },
                         {TraceOf(1, "GET / HTTP/1.1"), "lines 0", TraceOf(1, "Host: a"), "lines 1",
                          TraceOf(1, "Accept: b"), "lines 2", "StartTransfer 1", "EndTransfer 1",
                          "Request 1 GET /"}},
        QuietHandlerCase{
            "HandlerThrows",
            [](ParserRig&, DecliningHeaders&) { throw std::runtime_error("host failure"); },
            {TraceOf(1, "GET / HTTP/1.1"), "lines 0", TraceOf(1, "Host: a"), "lines 1",
             TraceOf(1, "Accept: b"), "lines 2", "thrown", TraceOf(1, "X-One: 1"), "lines 3",
             TraceOf(1, ""), "lines 3", "StartTransfer 1", "EndTransfer 1", "Request 1 GET /"}}),
    [](const ::testing::TestParamInfo<QuietHandlerCase>& info) { return info.param.name; });

TEST(HeadLines, HeadRightAfterTheStartLineStoresNothing) {
  ParserRig rig;
  rig.Feed(rig.server, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(rig.Entry(rig.server).InputHead.Empty());
  EXPECT_EQ(rig.Events(),
            (std::vector<std::string>{"StartTransfer 1", "EndTransfer 1", "Request 1 GET /"}));
}

TEST(HeadLines, TwoEmptyLinesBeforeARequestAreTracedAndDropped) {
  ParserRig rig;
  rig.Feed(rig.server, "\r\n\n");
  EXPECT_EQ(rig.sink.log, (std::vector<std::string>{TraceOf(1, ""), TraceOf(1, "")}));
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Idle);
}

TEST(HeadLines, EntryZeroStartsUnsetAndReadsAsIdle) {
  ParserRig rig;
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Unset);
  rig.Feed(0, "\r\n");
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Unset);
  rig.Feed(0, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Header);
  EXPECT_EQ(rig.Entry(0).StatusCode, 200);
}

}  // namespace
}  // namespace netlace::testing
