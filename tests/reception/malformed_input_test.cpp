// Input that cannot be framed safely: the entry is marked failed, its owner is told once, and
// nothing more of the connection's text is taken.
#include <gtest/gtest.h>

#include <stdexcept>

#include <string>
#include <vector>

#include "netlace/automation_error.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// Ends every copy with CRLF, so Lines(2, "a: b") gives "a: b\r\na: b\r\n". No blank line is added,
// which means a head built with it stays open until the caller closes it.
std::string Lines(int count, const std::string& line) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += line + "\r\n";
  return text;
}

// Holds the start line alone, so a test can append header lines and decide itself where the head
// ends.
const std::string kPost = "POST / HTTP/1.1\r\n";
// Closes the head with its blank line, so whatever a test appends is read as the first chunk-size
// line. It is built from kPost and must stay below it, since constants of one source file are
// initialised in the order they are written.
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

// One input and the error it must end in. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores. nCID picks the side: 0 is the client
// entry and reads responses, 1 is the rig's server entry and reads requests.
struct MalformedCase {
  const char* name;
  std::int16_t nCID;
  std::string text;
  int number;
};

class MalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTest, FailsOnceAndTakesNoMoreText) {
  const MalformedCase& c = GetParam();
  ParserRig rig(false);
  // The whole input goes in as one block, and many cases end without a blank line or even a line
  // end. The failure must therefore come from the offending text itself, not from a later end of
  // the head.
  rig.Feed(c.nCID, c.text);
  const ConnectionRecord& r = rig.Entry(c.nCID);
  EXPECT_TRUE(r.Failed);
  EXPECT_TRUE(r.LineBuffer.empty());
  // Asserted rather than expected, as is the next check, because back() on an empty log would be
  // undefined.
  ASSERT_EQ(rig.observer.MalformedCalls(), 1);
  ASSERT_FALSE(rig.sink.log.empty());
  // rfind with position 0 can match only at the start, so a result of 0 means the line has this
  // prefix. Being the last line of the log, it also shows that no event followed the report.
  EXPECT_EQ(
      rig.sink.log.back().rfind(
          "Malformed " + std::to_string(c.nCID) + " " + std::to_string(c.number) + " Received ", 0),
      0u)
      << rig.sink.log.back();
  // The snapshot joins the log with the stored message. A well-formed request and then the close
  // must change neither, so a failed entry raises no event and does not recover when good text
  // arrives.
  const std::vector<std::string> after = rig.Snap(c.nCID);
  rig.Feed(c.nCID, "GET / HTTP/1.1\r\n\r\n");
  rig.input.End(c.nCID);
  EXPECT_EQ(rig.Snap(c.nCID), after);
}

// Sizes sit just past a limit: "X: " plus 65534 characters makes a line of 65537, and hex 80000000
// is 2147483648, one above the largest signed 32-bit number. The 17 lines of 64003 characters each
// pass the line limit, so only their sum of 1088051 can fail. Texts holding a NUL pass their
// length (20 and 21), since a plain literal would end at the NUL; the second is split so that the
// 0 after it is not taken into the octal escape.
INSTANTIATE_TEST_SUITE_P(
    Inputs, MalformedTest,
    ::testing::Values(
        MalformedCase{"start_line_too_long", 1, std::string(65537, 'a'), errors::kHeadLineTooLong},
        MalformedCase{"start_line_of_tabs_too_long", 1, std::string(65537, '\t'),
                      errors::kHeadLineTooLong},
        MalformedCase{"header_line_too_long", 0, "HTTP/1.1 200 OK\r\nX: " + std::string(65534, 'v'),
                      errors::kHeadLineTooLong},
        MalformedCase{"chunk_size_line_too_long", 1, kChunked + std::string(65537, '0'),
                      errors::kHeadLineTooLong},
        MalformedCase{"trailer_line_too_long", 1, kChunked + "0\r\nT: " + std::string(65534, 't'),
                      errors::kHeadLineTooLong},
        MalformedCase{"content_length_above_32_bits", 1,
                      kPost + "Content-Length: 2147483648\r\n\r\nbody",
                      errors::kBodyLengthOutOfRange},
        MalformedCase{"content_length_below_32_bits", 1,
                      kPost + "Content-Length: -2147483649\r\n\r\n", errors::kBodyLengthOutOfRange},
        MalformedCase{"content_length_of_many_digits", 0,
                      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
                      errors::kBodyLengthOutOfRange},
        MalformedCase{"chunk_size_above_32_bits", 1, kChunked + "80000000\r\n",
                      errors::kBodyLengthOutOfRange},
        MalformedCase{"chunk_size_of_many_digits", 1, kChunked + "1000000000000000000000\r\n",
                      errors::kBodyLengthOutOfRange},
        MalformedCase{"empty_chunk_size_line", 1, kChunked + "\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_line_of_junk", 1, kChunked + "zz;a=b\r\n", errors::kBadChunkSize},
        // Sizes that other parsers read otherwise, or not at all.
        MalformedCase{"chunk_size_with_a_sign", 1, kChunked + "+5\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_negative", 1, kChunked + "-5\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_after_a_blank", 1, kChunked + " 5\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_with_0x", 1, kChunked + "0x5\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_blank_digit", 1, kChunked + "5 5\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_then_junk", 1, kChunked + "5 z;a\r\n", errors::kBadChunkSize},
        MalformedCase{"chunk_size_bare_cr", 1, kChunked + "5\r0\r\n", errors::kBadChunkSize},
        // Heads that other parsers may frame otherwise.
        MalformedCase{"bare_cr_in_a_header_line", 1, kPost + "X-A: 1\rContent-Length: 5\r\n",
                      errors::kAmbiguousHead},
        MalformedCase{"space_before_a_framing_colon", 1, kPost + "Transfer-Encoding : chunked\r\n",
                      errors::kAmbiguousHead},
        MalformedCase{"nul_in_a_framing_name", 1,
                      kPost + std::string("Content-Len\0gth: 5\r\n", 20), errors::kAmbiguousHead},
        MalformedCase{"nul_in_a_framing_value", 1,
                      kPost + std::string("Content-Length: 1\0"
                                          "0\r\n",
                                          21),
                      errors::kAmbiguousHead},
        MalformedCase{"byte_above_126_in_a_framing_name", 1, kPost + "Content-Length\xff: 5\r\n",
                      errors::kAmbiguousHead},
        MalformedCase{"tab_in_a_framing_name", 1, kPost + "Transfer-\tEncoding: chunked\r\n",
                      errors::kAmbiguousHead},
        MalformedCase{"space_before_the_colon_in_a_response", 0,
                      "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n", errors::kAmbiguousHead},
        MalformedCase{"too_many_header_lines", 1, kPost + Lines(32768, "a: b"),
                      IncomingParser::kHeadTooLarge},
        MalformedCase{"too_large_a_head", 1, kPost + Lines(17, "a: " + std::string(64000, 'x')),
                      IncomingParser::kHeadTooLarge},
        MalformedCase{"too_long_a_continued_line", 1,
                      kPost + "a: b\r\n" + Lines(17, " " + std::string(64000, 'x')),
                      IncomingParser::kHeadTooLarge},
        MalformedCase{"too_many_trailer_lines", 1, kChunked + "0\r\n" + Lines(32768, "t: u"),
                      IncomingParser::kHeadTooLarge}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// Counterpart to the ambiguous heads above: the same kinds of oddity, placed where they cannot
// change where a message ends.
TEST(Malformed, LenientReadingsThatFrameAlikeEverywhereAreKept) {
  // Dropped bytes and spaces before the colon in other fields, white space around a framing
  // value, blanks between a chunk size and its extension.
  ParserRig rig(false);
  // Two messages go in back to back, so a wrong length in the first would show in the second. The
  // tabs around 3 must be dropped for "abc" to be the whole body, and the size line must read as 2
  // for "hi" to be the whole chunk.
  rig.Feed(rig.server,
           kPost +
               "Content-Type : text/html\r\nX-A\x01b: 1\x7f\r\n"
               "Content-Length:\t3\t \r\n\r\nabc" +
               kPost + "Transfer-Encoding: chunked\r\n\r\n2\t ;x=\"\x01 y\"\r\nhi\r\n0\r\n\r\n");
  EXPECT_FALSE(rig.Entry(rig.server).Failed);
  // Both requests completing proves that the second start line was found exactly after "abc".
  EXPECT_EQ(rig.sink.Count("Request 1 POST /"), 2);
  // The stored head is that of the latest message, so this answer comes from the second request.
  EXPECT_EQ(rig.queries.Header(rig.server, "Transfer-Encoding"), "chunked");
}

TEST(Malformed, LimitsThemselvesAreAccepted) {
  // With the body limit at its ceiling, the largest length that fits 32 bits is one.
  ParserRig rig(false);
  // Needed before the length checks below, so that the body limit does not refuse the length
  // before the 32-bit limit is reached.
  rig.input.MaxBodySize(0);
  // A line of the limit's length (not a start line: the client drops it, a server would
  // answer 400 to it as to any line that is no request line).
  rig.Feed(0, std::string(65536, 'a') + "\r\n");
  EXPECT_FALSE(rig.Entry(0).Failed);
  // "X: " and 65533 characters make a line of exactly 65536. With it, the 32765 short lines and
  // Content-Length, the head has 32767 header lines, one fewer than the refused 32768; the start
  // line is not counted.
  rig.Feed(rig.server, kPost + "X: " + std::string(65533, 'v') + "\r\n" + Lines(32765, "a: b") +
                           "Content-Length: 2147483647\r\n\r\n");
  EXPECT_FALSE(rig.Entry(rig.server).Failed);
  EXPECT_EQ(rig.queries.HeadCount(1), 32767);
  EXPECT_EQ(rig.Entry(rig.server).BodyLength, 2147483647);
  // A second rig is needed because the first one's server entry is now waiting for a body of
  // 2147483647 bytes and would take the new text as part of it.
  ParserRig chunks(false);
  chunks.input.MaxBodySize(0);
  // Hex 7fffffff is 2147483647. The three bytes after it leave the chunk unfinished, so the entry
  // must still be in ChunkData.
  chunks.Feed(chunks.server, kChunked + "7fffffff\r\nabc");
  EXPECT_FALSE(chunks.Entry(chunks.server).Failed);
  EXPECT_EQ(chunks.Entry(chunks.server).BodyLength, 2147483647);
  EXPECT_EQ(chunks.Entry(chunks.server).State, ReceiveState::ChunkData);
}

// Uses the rig with tracing on, since the order of the trace line and the report is what is
// checked.
TEST(Malformed, LineTraceComesBeforeTheOwnerIsTold) {
  ParserRig rig;
  rig.Feed(rig.server, kChunked);
  // Drops the traces and events of the valid head, so the comparison below covers only the bad
  // chunk-size line.
  rig.sink.Clear();
  // The empty first line is the bad size line. The valid chunk behind it must leave no trace, as
  // the log may hold just two lines.
  rig.Feed(rig.server, "\r\n5\r\nhello\r\n");
  EXPECT_EQ(rig.sink.log,
            (std::vector<std::string>{
                TraceOf(1, ""), "Malformed 1 31003 Received chunk-size line holds no hex digit"}));
}

TEST(Malformed, TheOwnerIsToldEvenWhenTheTraceHandlerThrows) {
  ParserRig rig;
  rig.Feed(rig.server, kChunked);
  // Installed after the head has been fed, so the first trace to throw is the one for the bad
  // line.
  rig.sink.onEvent = [](const std::string& line) {
    if (line.rfind("TraceServer", 0) == 0) throw std::runtime_error("host");
  };
  // The host's exception still reaches the caller of Feed. The checks after it show that the entry
  // was marked and the owner told on the way out, not skipped by the throw.
  EXPECT_THROW(rig.Feed(rig.server, "\r\n5\r\nhello\r\n"), std::runtime_error);
  EXPECT_TRUE(rig.Entry(rig.server).Failed);
  EXPECT_EQ(rig.observer.MalformedCalls(), 1) << "the connection must still be dropped";
}

TEST(Malformed, AFailedEntryDropsTextQueuedForIt) {
  ParserRig rig(false);
  // StartTransfer is raised while the outer block is still being parsed, so this nested text is
  // queued in PendingInput instead of being read at once.
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "StartTransfer 1") rig.Feed(1, "more text for later");
  };
  // The empty size line follows the head in the same block, so the entry fails while the queued
  // text is waiting. That text must be discarded, and must not cause a second report.
  rig.Feed(rig.server, kChunked + "\r\n");
  EXPECT_TRUE(rig.Entry(rig.server).PendingInput.empty());
  EXPECT_EQ(rig.observer.MalformedCalls(), 1);
}

}  // namespace
}  // namespace netlace::testing
