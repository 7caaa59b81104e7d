// Responses: those that never have a body, interim responses, bodies that last until the
// close, and which completions end the client's wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// headRequest stands for a response to a HEAD request, which has no body whatever its status is.
// The other cases get the same result from their status code alone.
struct NoBodyResponse {
  std::string statusLine;
  bool headRequest;
};

class NoBodyResponseTest : public ::testing::TestWithParam<NoBodyResponse> {};

TEST_P(NoBodyResponseTest, CompletesAtItsHeadWhateverTheLengthSays) {
  ParserRig rig(false);
  // Has to be set before the response is fed, because the head alone cannot show that no body
  // follows.
  rig.Entry(0).ExpectNoBody = GetParam().headRequest;
  // The head announces a body in two ways, and both must be ignored. The text behind it is the
  // start of another status line, left unfinished so that the interim case below can complete it.
  rig.Feed(0, GetParam().statusLine +
                  "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nHTTP/1.1 200");
  // The response ends with its head: what follows is not swallowed as its body. It is not
  // read at all (the wait is over), and the connection, out of step, is not used again.
  EXPECT_EQ(rig.sink.Count("EndTransfer 0"), 1);
  EXPECT_TRUE(rig.sink.Starting("Transfer").empty());
  EXPECT_EQ(rig.Entry(0).InputBody.Size(), 0u);
  // Among the given cases only 199 gets here: " 1" finds a status in the 100s, and 101 is excluded
  // because it is final.
  if (GetParam().statusLine.find(" 1") != std::string::npos &&
      GetParam().statusLine.find(" 101 ") == std::string::npos) {
    // An interim response: the final one follows it, right after its head.
    rig.Feed(0, " OK\r\nContent-Length: 2\r\n\r\nok");
    // The new block continues the "HTTP/1.1 200" fed earlier. "ok" can arrive as the body only if
    // that text was kept and read as a status line.
    EXPECT_EQ(rig.sink.Starting("Transfer"), std::vector<std::string>{"Transfer 0 ok"});
    EXPECT_EQ(rig.sink.Count("EndTransfer 0"), 2);
    EXPECT_FALSE(rig.Entry(0).ReadNoMore);
  } else {
    EXPECT_TRUE(rig.Entry(0).ReadNoMore);
  }
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Idle);
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
}

INSTANTIATE_TEST_SUITE_P(Responses, NoBodyResponseTest,
                         ::testing::Values(NoBodyResponse{"HTTP/1.1 200 OK", true},
                                           NoBodyResponse{"HTTP/1.1 204 No Content", false},
                                           NoBodyResponse{"HTTP/1.1 304 Not Modified", false},
                                           NoBodyResponse{"HTTP/1.1 101 Switching", false},
                                           NoBodyResponse{"HTTP/1.1 199 Odd", false}),
                         [](const ::testing::TestParamInfo<NoBodyResponse>& info) {
                           // Named by position, since status lines contain spaces, slashes and
                           // dots, which test names may not.
                           return "status" + std::to_string(info.index);
                         });

TEST(InterimResponse, IsReportedButDoesNotEndTheWait) {
  ParserRig rig(false);
  rig.Feed(0, "HTTP/1.1 100 Continue\r\nX-Note: wait\r\n\r\n");
  // The interim response raises the same events as a complete one, so a host sees it, but the flag
  // that ends the wait stays unset.
  EXPECT_EQ(rig.Events(),
            (std::vector<std::string>{"Header 0 X-Note=wait", "StartTransfer 0", "EndTransfer 0"}));
  EXPECT_FALSE(rig.Entry(0).ResponseReceived);
  EXPECT_EQ(rig.queries.Header(0, "X-Note"), "wait");
  rig.Feed(0, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
  EXPECT_FALSE(rig.Entry(0).ResponseReceived);
  // The head of the final response is not enough; its one-byte body must arrive before the wait
  // ends.
  rig.Feed(0, "!");
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
  EXPECT_EQ(rig.Entry(0).StatusCode, 200);
  // Only Content-Length is left: the final head has replaced the interim one, X-Note included.
  EXPECT_EQ(rig.queries.HeadCount(0), 1);
}

TEST(InterimResponse, SwitchingProtocolsIsFinal) {
  ParserRig rig(false);
  // The head has no length, yet the response completes at once instead of waiting for a body until
  // the close, and unlike 100 it ends the wait.
  rig.Feed(0, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n");
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
}

TEST(ResponseReceived, OnlyACompletionOnConnectionZeroSetsIt) {
  ParserRig rig(false);
  // Two requests complete on the server entry. Their EndTransfer events must not be mistaken for
  // the client's response.
  rig.Feed(rig.server, "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(rig.sink.Count("EndTransfer 1"), 2);
  EXPECT_FALSE(rig.Entry(0).ResponseReceived);
  rig.Feed(0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
}

TEST(UntilClose, BodyLastsUntilTheCloseInPiecesAndLines) {
  ParserRig rig;
  // With neither a length nor chunked coding, the close is the only thing that can end the body of
  // a response.
  rig.Feed(0, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Body);
  EXPECT_TRUE(rig.Entry(0).BodyUntilClose);
  // The 5000 characters have no line end. The first 4096 are passed on as a piece and 904 stay
  // buffered, so the response is still incomplete.
  rig.Feed(0, "first\r\n" + std::string(5000, 'p'));
  EXPECT_FALSE(rig.Entry(0).ResponseReceived);
  // Leaves only what the close itself produces for the comparison below.
  rig.sink.Clear();
  rig.input.End(0);
  // The partial line is the last element, traced, then the completion.
  EXPECT_EQ(rig.sink.log,
            (std::vector<std::string>{TraceOf(0, std::string(904, 'p')),
                                      "Transfer 0 " + std::string(904, 'p'), "EndTransfer 0"}));
  // Three elements: "first", the piece of 4096 and the rest of 904. MessageBody still gives the
  // bytes as they came, with no line break added where the pieces meet.
  EXPECT_EQ(rig.queries.BodyCount(0), 3);
  EXPECT_EQ(rig.queries.MessageBody(0), "first\r\n" + std::string(5000, 'p'));
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
  EXPECT_EQ(rig.Entry(0).State, ReceiveState::Idle);
  EXPECT_FALSE(rig.Entry(0).BodyUntilClose);
}

TEST(UntilClose, BodyEndingWithItsLineFeedHasNoEmptyLastElement) {
  ParserRig rig(false);
  rig.Feed(0, "HTTP/1.0 200 OK\r\n\r\nall\n");
  // Nothing is buffered at the close, so it raises the completion alone.
  rig.input.End(0);
  EXPECT_EQ(rig.sink.Starting("Transfer"), std::vector<std::string>{"Transfer 0 all"});
  EXPECT_EQ(rig.sink.Count("EndTransfer 0"), 1);
}

TEST(UntilClose, EndOfInputInAnyOtherStateDoesNothing) {
  // In order: nothing received, an unfinished head, a body short of its length, a chunk cut off,
  // and a response already complete. A close must not pass a cut-off message off as a finished
  // one, nor complete the last one twice.
  const std::vector<std::string> heads = {
      "", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
  for (const std::string& head : heads) {
    ParserRig rig(false);
    rig.Feed(0, head);
    const std::vector<std::string> before = rig.Snap(0);
    rig.input.End(0);
    EXPECT_EQ(rig.Snap(0), before) << head;
  }
}

TEST(UntilClose, PresentButNotPositiveLengthMeansNoBody) {
  // A length that is present, even if empty or not a number, rules out a body until the close;
  // only a missing one allows it. The -1 lies within 32 bits, so it means no body rather than a
  // malformed message.
  for (const std::string value : {"0", "-1", "none", ""}) {
    ParserRig rig(false);
    rig.Feed(0, "HTTP/1.1 200 OK\r\nContent-Length: " + value + "\r\n\r\n");
    EXPECT_EQ(rig.Entry(0).State, ReceiveState::Idle) << value;
    EXPECT_TRUE(rig.Entry(0).ResponseReceived) << value;
  }
}

TEST(UntilClose, RequestWithoutLengthHasNoBody) {
  ParserRig rig(false);
  // A response with such a head would read on until the close. A request completes at its head,
  // and "body?" waits in the line buffer as the possible start of the next request.
  rig.Feed(rig.server, "POST / HTTP/1.0\r\n\r\nbody?");
  EXPECT_EQ(rig.sink.Count("Request 1 POST /"), 1);
  EXPECT_EQ(rig.Entry(rig.server).State, ReceiveState::Idle);
  EXPECT_EQ(rig.Entry(rig.server).LineBuffer, "body?");
}

}  // namespace
}  // namespace netlace::testing
