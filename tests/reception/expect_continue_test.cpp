// The owner is asked for the interim 100 answer exactly when a client waits for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// Feeds message heads through a ParserRig and checks whether the parser reports ContinueExpected.
// The table test compares the logged events of each head with the case's flag; the last test sends
// the body from inside the observer's callback, while the outer Feed is still running.
struct ContinueCase {
  std::string head;
  bool asked;
};

class ExpectContinueTest : public ::testing::TestWithParam<ContinueCase> {};

TEST_P(ExpectContinueTest, AsksTheOwnerBeforeTheBody) {
  ParserRig rig(false);
  // The added line end is the empty line that closes the head, so the cases must leave it out.
  rig.Feed(rig.server, GetParam().head + "\r\n");
  const std::vector<std::string> events = rig.Events();
  const bool asked = std::find(events.begin(), events.end(), "ContinueExpected 1") != events.end();
  EXPECT_EQ(asked, GetParam().asked);
  if (asked) {
    // Right after StartTransfer, before any body character is read.
    EXPECT_EQ(events.back(), "ContinueExpected 1");
    // Reading the last but one event stays in range because the cases that ask log two Header
    // events first.
    EXPECT_EQ(events[events.size() - 2], "StartTransfer 1");
  }
}

// Asking needs HTTP/1.1 or later, a nonzero length or chunked body, and the value 100-continue in
// any case with spaces around it ignored. HTTP/x is not a readable version and counts as older.
INSTANTIATE_TEST_SUITE_P(
    Heads, ExpectContinueTest,
    ::testing::Values(
        ContinueCase{"PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n", true},
        ContinueCase{"PUT /u HTTP/1.1\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n",
                     true},
        ContinueCase{"PUT /u HTTP/2.0\r\nEXPECT:  100-CONTINUE  \r\nContent-Length: 1\r\n", true},
        ContinueCase{"PUT /u HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 9\r\n", false},
        ContinueCase{"PUT /u HTTP/x\r\nExpect: 100-continue\r\nContent-Length: 9\r\n", false},
        ContinueCase{"PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n", false},
        ContinueCase{"PUT /u HTTP/1.1\r\nExpect: 100-continue\r\n", false},
        ContinueCase{"PUT /u HTTP/1.1\r\nExpect: something\r\nContent-Length: 9\r\n", false},
        ContinueCase{"HTTP/1.1 200 OK\r\nExpect: 100-continue\r\nContent-Length: 9\r\n", false}));

TEST(ExpectContinue, BodySentAfterTheAnswerIsRead) {
  ParserRig rig(false);
  rig.observer.onCall = [&](const std::string& line) {
    // The four characters fill the announced length exactly, so this nested call completes the
    // request.
    if (line == "ContinueExpected 1") rig.Feed(1, "data");
  };
  rig.Feed(rig.server, "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(rig.sink.Starting("Transfer"), std::vector<std::string>{"Transfer 1 data"});
  EXPECT_EQ(rig.sink.Count("Request 1 PUT /"), 1);
}

}  // namespace
}  // namespace netlace::testing
