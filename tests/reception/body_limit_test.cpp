// The body limit: a body announced or grown past it is refused before it is stored (413 on a
// server), on every framing; a request body of more elements than the queries reach is
// refused too, while a response's further elements are only counted.
#include <gtest/gtest.h>

#include <string>

#include "netlace/automation_error.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

const std::string kPost = "POST / HTTP/1.1\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

struct LimitCase {
  const char* name;
  std::int16_t nCID;
  std::string text;
  bool closeAfter;
  bool refused;
  std::size_t stored;  // the body bytes stored once the message is complete or refused
};

// With a limit of 10 bytes.
const LimitCase kLimitCases[] = {
    {"length at the limit", 1, kPost + "Content-Length: 10\r\n\r\n0123456789", false, false, 10},
    {"length past the limit", 1, kPost + "Content-Length: 11\r\n\r\n0123456789a", false, true, 0},
    {"chunks up to the limit", 1, kChunked + "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", false, false,
     10},
    {"a chunk past the limit", 1, kChunked + "5\r\n01234\r\n6\r\n56789a\r\n0\r\n\r\n", false, true,
     5},
    {"response until the close at the limit", 0, "HTTP/1.0 200 OK\r\n\r\n012345678\n", true, false,
     10},
    {"response until the close past the limit", 0, "HTTP/1.0 200 OK\r\n\r\n0123\n56789a", true,
     true, 10},
    {"response length past the limit", 0, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
     true, 0},
};

// Parses text with both limits at 10 bytes, in two blocks cut after cut characters.
std::vector<std::string> ParseWithLimit(const LimitCase& c, std::size_t cut, ParserRig& rig) {
  rig.input.MaxBodySize(10);
  rig.input.MaxResponseBodySize(10);
  rig.Feed(c.nCID, std::string_view(c.text).substr(0, cut));
  rig.Feed(c.nCID, std::string_view(c.text).substr(cut));
  if (c.closeAfter) rig.input.End(c.nCID);
  return rig.Snap(c.nCID);
}

TEST(BodyLimit, ABodyPastTheLimitIsRefusedBeforeItIsStored) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    ParserRig rig(false);
    const std::vector<std::string> whole = ParseWithLimit(c, c.text.size(), rig);
    EXPECT_EQ(rig.Entry(c.nCID).Failed, c.refused);
    EXPECT_EQ(rig.Entry(c.nCID).InputBody.Size(), c.stored);
    if (c.refused) {
      ASSERT_EQ(rig.observer.MalformedCalls(), 1);
      EXPECT_EQ(rig.sink.log.back(), "Malformed " + std::to_string(c.nCID) +
                                         " 31008 Received body larger than the limit of 10 bytes");
    } else {
      EXPECT_EQ(rig.observer.MalformedCalls(), 0);
    }
    // Every cut gives the same events and stores the same.
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
      ParserRig split(false);
      ASSERT_EQ(ParseWithLimit(c, cut, split), whole) << "cut after " << cut;
    }
  }
}

TEST(BodyLimit, ARequestBodyOfMoreElementsThanTheQueriesReachIsRefused) {
  ParserRig rig(false);
  rig.Feed(rig.server, kPost + "Content-Length: 32767\r\n\r\n" + std::string(32767, '\n'));
  EXPECT_FALSE(rig.Entry(rig.server).Failed);
  EXPECT_EQ(rig.queries.BodyCount(rig.server), 32767);

  rig.Feed(rig.server, kPost + "Content-Length: 32768\r\n\r\n" + std::string(32768, '\n'));
  EXPECT_TRUE(rig.Entry(rig.server).Failed);
  ASSERT_EQ(rig.observer.MalformedCalls(), 1);
  EXPECT_EQ(rig.sink.log.back(),
            "Malformed 1 31008 Received body of more than 32767 elements (lines, pieces of a long "
            "line, or chunks)");

  // A chunk is an element: the 32768th is refused at its size line, before its data.
  ParserRig chunks(false);
  std::string text = kChunked;
  for (int i = 0; i < 32767; ++i)
    text += "1\r\nx\r\n";
  chunks.Feed(chunks.server, text);
  EXPECT_FALSE(chunks.Entry(chunks.server).Failed);
  chunks.Feed(chunks.server, "1\r\ny\r\n");
  EXPECT_TRUE(chunks.Entry(chunks.server).Failed);
  EXPECT_EQ(chunks.Entry(chunks.server).InputBody.Size(), 32767u);
}

TEST(BodyLimit, AResponsesElementsBeyondTheQueriesAreCountedAndDelivered) {
  ParserRig rig(false);
  rig.Feed(0, "HTTP/1.1 200 OK\r\nContent-Length: 40002\r\n\r\n" + std::string(40000, '\n') + "ab");
  const ConnectionRecord& r = rig.Entry(0);
  EXPECT_FALSE(r.Failed);
  EXPECT_EQ(r.InputBody.Count(), 40001u);
  EXPECT_EQ(r.InputBody.Element(32767), "");
  EXPECT_EQ(r.InputBody.Element(40001), "") << "beyond what is stored";
  EXPECT_EQ(r.InputBody.Size(), 40002u);
  // Every element is still handed on as it arrives: the last one with its bytes.
  EXPECT_EQ(rig.sink.Count("Transfer 0 "), 40001);
  EXPECT_EQ(rig.sink.Count("Transfer 0 ab"), 1);
}

}  // namespace
}  // namespace netlace::testing
