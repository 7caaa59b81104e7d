// The framing headers (Transfer-Encoding, Content-Length, Expect) are found two ways: noted
// as the lines are stored, when one parse reads the whole head, or by a walk over the stored
// lines when the head came in several blocks. Both must frame every message alike.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "reception/parser_rig.hpp"
#include "reception/received_queries.hpp"

namespace netlace::testing {
namespace {

struct FramingCase {
  std::int16_t nCID;
  std::string head;  // up to and with the empty line
  std::string rest;  // what follows: a body, and the start of another message
  std::vector<std::string> events;
};

class FramingLookupTest : public ::testing::TestWithParam<FramingCase> {};

// Feeds the head in the given blocks, then the rest; the observer's calls are in the log.
std::vector<std::string> Parse(const FramingCase& c, const std::vector<std::string_view>& head) {
  ParserRig rig;
  for (std::string_view block : head)
    rig.Feed(c.nCID, block);
  rig.Feed(c.nCID, c.rest);
  return rig.Snap(c.nCID);
}

TEST_P(FramingLookupTest, NotedAndWalkedFramingAgree) {
  const FramingCase& c = GetParam();
  ParserRig rig(false);
  rig.Feed(c.nCID, c.head + c.rest);
  EXPECT_EQ(rig.Events(), c.events);
  const std::string_view head = c.head;
  const std::vector<std::string> whole = Parse(c, {head});
  // A cut after the start line, and one before the empty line, leave the walk to the end of
  // the head.
  const std::size_t afterStart = head.find('\n') + 1;
  EXPECT_EQ(Parse(c, {head.substr(0, afterStart), head.substr(afterStart)}), whole);
  const std::size_t beforeEnd = head.size() - 2;
  EXPECT_EQ(Parse(c, {head.substr(0, beforeEnd), head.substr(beforeEnd)}), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, FramingLookupTest,
    ::testing::Values(
        // The first of two lengths counts, in any case of the name; two lengths can be read
        // two ways, so nothing after the message is read.
        FramingCase{1,
                    "POST /a HTTP/1.1\r\ncontent-LENGTH: 2\r\nContent-Length: 5\r\n\r\n",
                    "okGET /b HTTP/1.1\r\n\r\n",
                    {"Header 1 content-LENGTH=2", "Header 1 Content-Length=5", "StartTransfer 1",
                     "Transfer 1 ok", "EndTransfer 1", "Request 1 POST /a"}},
        // A value with spaces after its colon, continued on the next line.
        FramingCase{1,
                    "POST /a HTTP/1.1\r\nTransfer-Encoding:  gzip\r\n , chunked\r\n\r\n",
                    "1\r\nz\r\n0\r\n\r\n",
                    {"Header 1 Transfer-Encoding=gzip", "Header 1 =, chunked", "StartTransfer 1",
                     "Transfer 1 z", "EndTransfer 1", "Request 1 POST /a"}},
        // Chunked coding wins over a length; a later chunked line does not count. A length
        // with a coding is ambiguous: the message is the last one read.
        FramingCase{1,
                    "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: identity\r\n"
                    "transfer-encoding: chunked\r\n\r\n",
                    "xGET /b HTTP/1.1\r\n\r\n",
                    {"Header 1 Content-Length=1", "Header 1 Transfer-Encoding=identity",
                     "Header 1 transfer-encoding=chunked", "StartTransfer 1", "Transfer 1 x",
                     "EndTransfer 1", "Request 1 POST /a"}},
        // Names that are near the framing names are none of them.
        FramingCase{1,
                    "POST /a HTTP/1.1\r\nContent-Lengths: 9\r\nExpects: 100-continue\r\n"
                    "Content-Length2: 9\r\n\r\n",
                    "GET /b HTTP/1.1\r\n\r\n",
                    {"Header 1 Content-Lengths=9", "Header 1 Expects=100-continue",
                     "Header 1 Content-Length2=9", "StartTransfer 1", "EndTransfer 1",
                     "Request 1 POST /a", "StartTransfer 1", "EndTransfer 1", "Request 1 GET /b"}},
        // Expect is read with the length it comes with.
        FramingCase{1,
                    "PUT /a HTTP/1.1\r\nEXPECT: 100-continue\r\nContent-Length: 1\r\n\r\n",
                    "y",
                    {"Header 1 EXPECT=100-continue", "Header 1 Content-Length=1", "StartTransfer 1",
                     "ContinueExpected 1", "Transfer 1 y", "EndTransfer 1", "Request 1 PUT /a"}},
        // A response without either ends at the close; trailer-like names do not matter.
        FramingCase{0,
                    "HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\n\r\n",
                    "abc\nde",
                    {"Header 0 X-Content-Length=3", "StartTransfer 0", "Transfer 0 abc"}}));

// The counts noted while a head is stored decide whether its framing can be read more than
// one way; the walk over the stored lines must come to the same verdict.
TEST(FramingLookup, NotedCountsJudgeAmbiguityAsTheWalkDoes) {
  const char* const heads[] = {
      "Content-Length: 2\r\n",
      "Content-Length: 2\r\ncontent-length: 2\r\n",
      "Content-Length: +2\r\n",
      "Content-Length: 2, 2\r\n",
      "Content-Length:\r\n",
      // Continued on the next line, the value is "2 3".
      "Content-Length: 2\r\n 3\r\n",
      "Transfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: gzip\r\n , chunked\r\n",
      "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
      "TRANSFER-ENCODING: chunked\r\nContent-Length: 2\r\n",
      "X-Content-Length: x\r\nContent-Lengths: x\r\nContent-Length: 2\r\n",
  };
  for (const char* lines : heads) {
    for (const char* start : {"POST /a HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n"}) {
      const bool response = start[0] == 'H';
      ParserRig rig(false);
      const std::int16_t nCID = response ? 0 : rig.server;
      rig.Feed(nCID, std::string(start) + lines + "\r\n");
      const ConnectionRecord& r = rig.Entry(nCID);
      if (r.Failed) continue;  // refused outright, so nothing after it is read either
      EXPECT_EQ(r.ReadNoMore, ReceivedQueries::FramingIsAmbiguous(r.InputHead)) << start << lines;
    }
  }
}

}  // namespace
}  // namespace netlace::testing
