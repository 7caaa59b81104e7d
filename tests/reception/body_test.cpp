// Bodies: Content-Length pieces and lines, chunked coding with its trailer, the exact bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/spare_buffers.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

using namespace std::string_literals;

// The length goes in as text and is not checked against the body, so a test can announce more than
// it sends or pass a value that is no number.
std::string Post(const std::string& length, const std::string& body) {
  return "POST /p HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// Copies the stored body out element by element. Elements are numbered from 1, so the loop runs up
// to and including Count().
std::vector<std::string> Elements(const ConnectionRecord& r) {
  std::vector<std::string> elements;
  for (std::size_t i = 1; i <= r.InputBody.Count(); ++i) {
    elements.emplace_back(r.InputBody.Element(i));
  }
  return elements;
}

// 10000 characters without a line feed come out as 4096 + 4096 + 1808. All three raise a Transfer
// event, but only the 1808 that end the body also get a trace line.
TEST(LengthBody, LongLineIsCutIntoPiecesOnlyTheLastTraced) {
  ParserRig rig;
  const std::string body(10000, 'x');
  rig.Feed(rig.server, Post("10000", body));
  const ConnectionRecord& r = rig.Entry(rig.server);
  EXPECT_EQ(Elements(r), (std::vector<std::string>{std::string(4096, 'x'), std::string(4096, 'x'),
                                                   std::string(1808, 'x')}));
  EXPECT_EQ(rig.sink.Count("Transfer 1 "), 3);
  EXPECT_EQ(rig.sink.Count("TraceServer 1 00000.00 <-- xxx"), 1);
  EXPECT_EQ(rig.sink.Starting("TraceServer 1 00000.00 <-- x").back(),
            TraceOf(1, std::string(1808, 'x')));
  EXPECT_EQ(r.InputBody.Bytes(), body);
  EXPECT_EQ(r.State, ReceiveState::Idle);
}

// The elements are given without their line feeds, and traced counts the trace lines of the body
// alone, not those of the head.
struct PieceCase {
  std::string body;
  std::vector<std::string> elements;
  int traced;
};

class PieceTest : public ::testing::TestWithParam<PieceCase> {};

// At 4096 characters two rules meet: the body's end makes a traced line, a full piece makes an
// untraced one. Checking the length first means a body of exactly 4096 is delivered once, with no
// empty element after it.
TEST_P(PieceTest, LengthTestComesBeforeThePieceTest) {
  const PieceCase& c = GetParam();
  ParserRig rig;
  rig.Feed(rig.server, Post(std::to_string(c.body.size()), c.body));
  const ConnectionRecord& r = rig.Entry(rig.server);
  EXPECT_EQ(Elements(r), c.elements);
  // The three subtracted lines are the head's own traces: the request line, Content-Length and the
  // empty line.
  EXPECT_EQ(rig.sink.Count("TraceServer 1 00000.00 <-- ") - 3, c.traced);
  EXPECT_EQ(rig.Events().back(), "Request 1 POST /p");
  // The elements alone do not show where line feeds stood: a body of 4096 characters and one with
  // a line feed behind them differ only by an empty element. Bytes() must still give back exactly
  // what was sent.
  EXPECT_EQ(r.InputBody.Bytes(), c.body);
}

// Only a line feed ends a line, so the carriage return stays in the element. A line feed that ends
// the body adds no empty element after it: "line\n" is one element, and two line feeds give two
// empty ones.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PieceTest,
    ::testing::Values(
        // Exactly 4096 characters end the body: delivered once, as a traced line.
        PieceCase{std::string(4096, 'a'), {std::string(4096, 'a')}, 1},
        // 4096 characters and a line feed: an untraced piece, then the empty line.
        PieceCase{std::string(4096, 'a') + "\n", {std::string(4096, 'a'), ""}, 1},
        PieceCase{std::string(4095, 'a') + "\nb", {std::string(4095, 'a'), "b"}, 2},
        PieceCase{"ab\r\ncd", {"ab\r", "cd"}, 2}, PieceCase{"line\n", {"line"}, 1},
        PieceCase{"\n\n", {"", ""}, 2}));

// Six is ab, the carriage return, the line feed and cd. The elements hold only five characters, so
// a count taken from them would never reach the announced length.
TEST(LengthBody, BodyReceivedCountsTheLineFeeds) {
  ParserRig rig;
  rig.Feed(rig.server, Post("6", "ab\r\ncd"));
  EXPECT_EQ(rig.Entry(rig.server).BodyReceived, 6);
  EXPECT_EQ(rig.Entry(rig.server).BodyLength, 6);
}

// An empty length stands for a request without any Content-Length line, not for a header with an
// empty value.
struct NoBodyCase {
  std::string length;
  int bodyLength;
};

class NoBodyTest : public ::testing::TestWithParam<NoBodyCase> {};

TEST_P(NoBodyTest, CompletesAtTheEmptyLine) {
  ParserRig rig;
  std::string text = "POST /n HTTP/1.1\r\n";
  if (!GetParam().length.empty()) text += "Content-Length: " + GetParam().length + "\r\n";
  rig.Feed(rig.server, text + "\r\n");
  std::vector<std::string> events = rig.Events();
  // Stops the test here if there are too few events, since end() - 3 below would otherwise point
  // before the start of the vector.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"StartTransfer 1", "EndTransfer 1", "Request 1 POST /n"}));
  // A negative length is kept as it was read, -5 here, and still means that there is no body to
  // wait for.
  EXPECT_EQ(rig.Entry(rig.server).BodyLength, GetParam().bodyLength);
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Idle);
}

// Text without a leading number reads as 0, and 0.4 and -0.5 both round to 0, so each of these
// requests completes without a body.
INSTANTIATE_TEST_SUITE_P(Lengths, NoBodyTest,
                         ::testing::Values(NoBodyCase{"", 0}, NoBodyCase{"0", 0},
                                           NoBodyCase{"-5", -5}, NoBodyCase{"abc", 0},
                                           NoBodyCase{"0.4", 0}, NoBodyCase{"-0.5", 0}));

struct LengthReadingCase {
  std::string value;
  int length;
};

class LengthReadingTest : public ::testing::TestWithParam<LengthReadingCase> {};

TEST_P(LengthReadingTest, ReadsTheLeadingNumberRoundedHalfToEven) {
  ParserRig rig;
  rig.input.MaxBodySize(0);  // the lengths up to 2^31 - 1 are all within the limit
  // No body is sent, so the parser stays in the Body state and the length it read can be looked
  // at.
  rig.Feed(rig.server, Post(GetParam().value, ""));
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Body);
  EXPECT_EQ(rig.Entry(rig.server).BodyLength, GetParam().length);
}

// A tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while 2.51 is past the tie and
// gives 3. Reading stops at the first character that does not fit: the comma in "5, 5" and the e
// in 1e3, which therefore counts as 1.
INSTANTIATE_TEST_SUITE_P(Values, LengthReadingTest,
                         ::testing::Values(LengthReadingCase{"12", 12}, LengthReadingCase{"2.5", 2},
                                           LengthReadingCase{"3.5", 4},
                                           LengthReadingCase{"2.51", 3}, LengthReadingCase{"+7", 7},
                                           LengthReadingCase{"5, 5", 5},
                                           LengthReadingCase{"1e3", 1},
                                           LengthReadingCase{"2147483647", 2147483647}));

// All four requests arrive in a single Feed, so each body has to end exactly at its length for the
// next start line to be found. The two GET requests add no Transfer event.
TEST(LengthBody, TwoRequestsInOneBlockAreBothRead) {
  ParserRig rig;
  rig.Feed(rig.server, Post("3", "abc") + Post("2", "de") + "GET /x HTTP/1.1\r\n\r\n" +
                           "GET /y HTTP/1.1\r\n\r\n");
  EXPECT_EQ(rig.sink.Starting("Request"),
            (std::vector<std::string>{"Request 1 POST /p", "Request 1 POST /p", "Request 1 GET /x",
                                      "Request 1 GET /y"}));
  EXPECT_EQ(rig.sink.Starting("Transfer"),
            (std::vector<std::string>{"Transfer 1 abc", "Transfer 1 de"}));
}

TEST(LengthBody, ShortBodyTakesWhatComesNext) {
  ParserRig rig;
  rig.Feed(rig.server, Post("10", "abc"));
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Body);
  // Seven more characters complete it; the rest is read as start-line text.
  rig.Feed(rig.server, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(rig.sink.Starting("Transfer"), (std::vector<std::string>{"Transfer 1 abcGET / H"}));
  // What is left of the second text, starting at TTP/1.1, must not raise a Request event; the one
  // counted is the POST.
  EXPECT_EQ(rig.sink.Count("Request"), 1);
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Idle);
}

// Clearing the log after the head leaves only the body's lines. A chunk is traced before its
// Transfer event, and the line end behind its data gives no trace of its own. The size 0 and the
// empty line that ends the trailer are both traced before EndTransfer.
TEST(ChunkedBody, TraceLinesOfSizeDataAndTrailer) {
  ParserRig rig;
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  rig.sink.Clear();
  rig.Feed(rig.server, "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(rig.sink.log,
            (std::vector<std::string>{TraceOf(1, "5"), TraceOf(1, "hello"), "Transfer 1 hello",
                                      TraceOf(1, "0"), TraceOf(1, ""), "EndTransfer 1",
                                      "Request 1 POST /"}));
}

// If the length of 3 won, the body would be the size line "4\r\n" itself. Getting wxyz shows that
// the chunk framing was used.
TEST(ChunkedBody, ChunkedBeatsContentLengthInAnyCase) {
  ParserRig rig;
  rig.Feed(rig.server,
           "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: ChUnKeD\r\n\r\n"
           "4\r\nwxyz\r\n0\r\n\r\n");
  EXPECT_EQ(rig.sink.Starting("Transfer"), (std::vector<std::string>{"Transfer 1 wxyz"}));
  EXPECT_EQ(rig.sink.Count("Request"), 1);
}

// Here chunked is not the last coding named, so Content-Length applies and the body is the two
// characters ab, passed on as they came.
TEST(ChunkedBody, OnlyALastChunkedCodingIsChunked) {
  ParserRig rig;
  rig.Feed(rig.server,
           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(rig.sink.Starting("Transfer"), (std::vector<std::string>{"Transfer 1 ab"}));
}

TEST(ChunkedBody, ExtensionsAndDroppedCharacters) {
  ParserRig rig;
  // 1a;name=x announces 26 characters; a size line keeps only hex digits and ";", so the
  // blanks after a size and the letters of an extension are dropped, and data followed by
  // junk before its line feed loses the junk.
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=x\r\n" +
                           std::string(26, 'q') + "\r\n3 \t\r\nabcJUNK\r\n0 ; last\r\n\r\n");
  // The a and e of name are hex digits and so survive the filter, leaving 1a;ae. The size must
  // still come out as 26, so the digits behind the semicolon may not count.
  EXPECT_EQ(Elements(rig.Entry(rig.server)),
            (std::vector<std::string>{std::string(26, 'q'), "abc"}));
}

// The data is 5000 + 2 + 100 = 5102 bytes, sent as size 13ee. Neither the line end inside it nor
// its length above 4096 splits it: one chunk is one element, unlike the lines of a body with a
// length.
TEST(ChunkedBody, ChunkDataKeepsLineEndsAndIsNeverCut) {
  ParserRig rig;
  const std::string data = std::string(5000, 'z') + "\r\n" + std::string(100, 'y');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                           "\r\n" + data + "\r\n0\r\n\r\n");
  EXPECT_EQ(Elements(rig.Entry(rig.server)), std::vector<std::string>{data});
}

// The blanks after the colon shrink to one. The two blanks after sum are kept and the folded line
// adds its own leading one, which makes three. The line without a colon is not stored.
TEST(ChunkedBody, TrailerLinesAreStoredBehindTheHeaderLinesWithoutEvents) {
  ParserRig rig;
  rig.Feed(rig.server,
           "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"
           "X-Check:  sum  \r\n folded\r\nno colon\r\n\r\n");
  const ConnectionRecord& r = rig.Entry(rig.server);
  EXPECT_EQ(r.InputHead.Lines(),
            (std::vector<std::string>{"Transfer-Encoding: chunked", "X-Check: sum   folded"}));
  EXPECT_EQ(rig.queries.Header(1, "x-check"), "sum   folded");
  // The one Header event belongs to Transfer-Encoding; the trailer line can be looked up by name
  // but is not announced.
  EXPECT_EQ(rig.sink.Count("Header"), 1);
}

TEST(MessageBodyBytes, ExactWithAndWithoutFinalLineFeedAndBinary) {
  // The s suffix keeps the zero byte at the front; as a plain literal the string would end there
  // and be empty.
  const std::vector<std::string> bodies = {"one\r\ntwo\r\n", "one\r\ntwo", "\0\x01\xff\n\n\r"s, ""};
  for (const std::string& body : bodies) {
    ParserRig rig;
    rig.Feed(rig.server, Post(std::to_string(body.size()), body));
    EXPECT_EQ(rig.queries.MessageBody(1), body);
  }
  ParserRig rig;
  rig.Feed(
      rig.server,
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na\nb\r\n2\r\n\0\xff\r\n0\r\n\r\n"s);
  // The two chunks are joined with nothing between them, and the line feed inside the first does
  // not add to the count of 2.
  EXPECT_EQ(rig.queries.MessageBody(1), "a\nb\0\xff"s);
  EXPECT_EQ(rig.queries.BodyCount(1), 2);
}

// Declines Transfer events; everything else is logged as usual.
struct DecliningTransfers : AnsweringEvents {
  bool WantsTransferEvents() const override { return false; }
};

// Runs each message through two rigs, one with the usual sink and one that declines. Storage must
// match, and the logs may differ only by the Transfer lines. The first message covers a carriage
// return, a line cut into pieces and an end without a line feed.
TEST(MessageBodyBytes, ASinkThatDeclinesTransferEventsStillHasTheBodyStoredAndTraced) {
  const std::string lines = "one\ntwo\r\n" + std::string(5000, 'x') + "\nend";
  const std::vector<std::string> messages = {
      Post(std::to_string(lines.size()), lines),
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na\nb\r\n2\r\ncd\r\n0\r\n\r\n",
  };
  for (const std::string& message : messages) {
    for (const bool tracing : {false, true}) {
      SCOPED_TRACE(message.substr(0, 40) + (tracing ? " traced" : ""));
      ParserRig all(tracing);
      all.Feed(all.server, message);
      ParserRig declining(tracing);
      DecliningTransfers sink;
      sink.driver = &declining.input;
      declining.events.SetSink(&sink);
      declining.Feed(declining.server, message);
      EXPECT_EQ(Elements(declining.Entry(1)), Elements(all.Entry(1)));
      EXPECT_EQ(declining.queries.MessageBody(1), all.queries.MessageBody(1));
      std::vector<std::string> expected;
      for (const std::string& line : all.sink.log) {
        // Matching only at position 0 keeps StartTransfer and EndTransfer in the expected log, as
        // well as trace lines that contain the word.
        if (line.rfind("Transfer ", 0) != 0) expected.push_back(line);
      }
      EXPECT_EQ(sink.log, expected);
    }
  }
}

// Parses message on server connection 1 with a sink that declines Transfer events: as one
// block (step 0), or arriving as through a socket, step bytes at most a read. Gives what the
// POST's Request event found, then everything at the end; readsInPlace counts the reads
// that went straight into the body's storage.
std::vector<std::string> ParseDeclining(const std::string& message, std::size_t step,
                                        bool tracing = false, int* readsInPlace = nullptr) {
  ParserRig rig(tracing);
  DecliningTransfers sink;
  sink.driver = &rig.input;
  rig.events.SetSink(&sink);
  std::vector<std::string> seen;
  // The snapshot is taken inside the event because a request following in the same block is parsed
  // before Feed returns, and by then the entry no longer describes the POST.
  sink.onEvent = [&](const std::string& line) {
    if (line.rfind("Request 1 POST", 0) == 0) seen = Snapshot(sink.log, rig.Entry(1));
  };
  if (step == 0) {
    rig.Feed(rig.server, message);
  } else {
    rig.observer.readStep = step;
    rig.Arrive(rig.server, message);
  }
  const std::vector<std::string> end = Snapshot(sink.log, rig.Entry(1));
  seen.insert(seen.end(), end.begin(), end.end());
  // The owner's calls (Malformed) went into the rig's own log.
  seen.insert(seen.end(), rig.sink.log.begin(), rig.sink.log.end());
  if (readsInPlace != nullptr) *readsInPlace = rig.observer.ReadsInPlace();
  return seen;
}

// Lines of every length from 0 to past two pieces, some ending in CRLF, some in binary bytes.
std::string MixedLines(std::size_t size) {
  std::string body;
  // The lengths begin 0, 1013, 8104, 3741 and are the same on each run. The remainder by 3 picks
  // the line end: 0 gives CRLF, 8104 a bare line feed, 1013 the binary bytes.
  for (std::size_t n = 0; body.size() < size; n = (n * 7 + 1013) % 9000) {
    body.append(n, static_cast<char>('a' + n % 26));
    body += n % 3 == 0 ? "\r\n" : n % 3 == 1 ? "\n" : "\0\xff\n"s;
  }
  // The loop runs past size by part of a line, so the last line may be cut anywhere, even inside
  // its ending.
  body.resize(size);
  return body;
}

// Parsing the message as one block gives the reference, and each read size must reproduce it
// exactly. The GET behind the body shows that reading in place stops at the body's end and takes
// nothing from the next request.
TEST(BodyReadInPlace, CutsTheElementsOfTheBlocksWhereverTheReadsEnd) {
  const std::string kNext = "GET /next HTTP/1.1\r\n\r\n";
  const std::vector<std::string> bodies = {
      "one\r\ntwo\r\n",
      std::string(4096, 'x'),
      std::string(4096, 'x') + "\n",
      std::string(5000, 'y') + "\nend",
      MixedLines(600 * 1024),    // past the room handed out at a time
      std::string(40000, '\n'),  // more elements than a request may have
  };
  for (const std::string& body : bodies) {
    const std::string message = Post(std::to_string(body.size()), body) + kNext;
    const std::vector<std::string> blocks = ParseDeclining(message, 0);
    for (const std::size_t step : {1ul, 7ul, 4096ul, 4097ul, 65536ul, 1ul << 30}) {
      SCOPED_TRACE(std::to_string(body.size()) + " bytes, reads of " + std::to_string(step));
      int reads = 0;
      EXPECT_EQ(ParseDeclining(message, step, false, &reads), blocks);
      // A larger read, such as the one of 1 << 30, can bring the body in together with the head,
      // leaving nothing to read in place.
      if (step < body.size()) {
        EXPECT_GT(reads, 0) << "the body was not read in place";
      }
    }
  }
}

TEST(BodyReadInPlace, ABodyThatTricklesInHasLittleStorageFilledAheadOfIt) {
  // Without spares, the storage is new: what is handed out as room is filled first.
  while (SpareBuffers::Held() > 0)
    SpareBuffers::Take(SpareBuffers::kLeast);
  ParserRig rig(false);
  DecliningTransfers sink;
  sink.driver = &rig.input;
  rig.events.SetSink(&sink);
  rig.observer.readStep = 4;  // the rest of each arrival is read into the room
  // Announces 10 MiB but sends only the head, so the room could be sized from a length that is far
  // from arriving.
  rig.Arrive(rig.server, Post(std::to_string(10 << 20), ""));
  for (int i = 0; i < 100; ++i)
    rig.Arrive(rig.server, "0123456789");
  const MessageBody& body = rig.Entry(rig.server).InputBody;
  EXPECT_EQ(body.Size(), 1000u);
  // Without a read in place, the bound below would say nothing about the room handed out.
  EXPECT_GT(rig.observer.ReadsInPlace(), 0);
  // 100 arrivals of 10 bytes make 1000 stored bytes. Those and the storage behind them must stay
  // within 8192, so what is filled follows the bytes received and not the 10 MiB announced.
  EXPECT_LE(body.Size() + body.Behind(), 8192u) << "storage filled ahead of the bytes";
}

// 5002 counts the 5000 characters, the line feed and the b. With tracing on, reads of 100 bytes
// must still cut the long line at 4096 and leave 904, with the same trace lines as one block
// gives.
TEST(BodyReadInPlace, ATracedBodyShowsItsElementsAsBefore) {
  const std::string message = Post("5002", std::string(5000, 'z') + "\nb");
  EXPECT_EQ(ParseDeclining(message, 100, true), ParseDeclining(message, 0, true));
}

}  // namespace
}  // namespace netlace::testing
