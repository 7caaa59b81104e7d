// Handlers that let the loop run or throw: text that arrives meanwhile keeps its order, an
// entry that changes hands is not fed the old text, and the parser stays usable.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

const std::string kGetA = "GET /a HTTP/1.1\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\n\r\n";
const std::string kGetC = "GET /c HTTP/1.1\r\n\r\n";

TEST(Nesting, TextArrivingInsideAHandlerIsParsedAfterTheOuterBlock) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") {
      rig.Feed(1, kGetC);
      EXPECT_EQ(rig.Entry(1).PendingInput, kGetC);
      EXPECT_EQ(rig.sink.Count("Request"), 1);
    }
  };
  rig.Feed(rig.server, kGetA + kGetB);
  EXPECT_EQ(rig.sink.Starting("Request"),
            (std::vector<std::string>{"Request 1 GET /a", "Request 1 GET /b", "Request 1 GET /c"}));
  EXPECT_EQ(rig.Entry(1).ParseDepth, 0);
  EXPECT_TRUE(rig.Entry(1).PendingInput.empty());
}

TEST(Nesting, AnotherConnectionIsParsedAtOnce) {
  ParserRig rig(false);
  const std::int16_t second = static_cast<std::int16_t>(rig.table.TakeEntry("127.0.0.2"));
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") rig.Feed(second, kGetC);
  };
  rig.Feed(rig.server, kGetA + kGetB);
  EXPECT_EQ(rig.sink.Starting("Request"),
            (std::vector<std::string>{"Request 1 GET /a", "Request 2 GET /c", "Request 1 GET /b"}));
}

TEST(Nesting, ThrowingHandlerReachesTheCallerAndTheRestWaits) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") throw std::runtime_error("host failure");
  };
  EXPECT_THROW(rig.Feed(rig.server, kGetA + kGetB), std::runtime_error);
  EXPECT_EQ(rig.Entry(1).ParseDepth, 0);
  EXPECT_EQ(rig.Entry(1).State, ReceiveState::Idle);
  EXPECT_EQ(rig.Entry(1).PendingInput, kGetB);
  rig.sink.onEvent = nullptr;
  // An empty block takes up the waiting text; later text follows it.
  rig.Feed(rig.server, "");
  rig.Feed(rig.server, kGetC);
  EXPECT_EQ(rig.sink.Starting("Request"),
            (std::vector<std::string>{"Request 1 GET /a", "Request 1 GET /b", "Request 1 GET /c"}));
}

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const std::string& line : whole) {
    if (at < part.size() && part[at] == line) ++at;
  }
  return at == part.size();
}

TEST(Nesting, ThrowingHandlerInTheMiddleOfAMessageLeavesItConsistent) {
  // Each event in turn throws once. Once the waiting text is parsed, the stored message is
  // the same as without the throw, and only events of the interrupted step are missing;
  // never the completion of a message (EndTransfer, Request), which the next parse raises
  // when a throw came between the message's end and its Request.
  const std::string text =
      "POST /p HTTP/1.1\r\nA: 1\r\nContent-Length: 3\r\n\r\nx\nyGET /q HTTP/1.1\r\n\r\n";
  ParserRig plain;
  plain.Feed(plain.server, text);
  const std::vector<std::string> stored = Snapshot({}, plain.Entry(1));
  for (std::size_t victim = 0; victim < plain.sink.log.size(); ++victim) {
    ParserRig rig;
    std::size_t seen = 0;
    rig.sink.onEvent = [&](const std::string&) {
      if (seen++ == victim) throw std::runtime_error("once");
    };
    EXPECT_THROW(rig.Feed(rig.server, text), std::runtime_error);
    EXPECT_EQ(rig.Entry(1).ParseDepth, 0);
    rig.Feed(rig.server, "");
    EXPECT_EQ(Snapshot({}, rig.Entry(1)), stored) << "throw at " << plain.sink.log[victim];
    EXPECT_TRUE(IsSubsequence(rig.sink.log, plain.sink.log)) << victim;
    EXPECT_EQ(rig.sink.log[victim], plain.sink.log[victim]);
    for (const char* completion : {"EndTransfer 1", "Request 1 POST /p", "Request 1 GET /q"}) {
      EXPECT_EQ(rig.sink.Count(completion), plain.sink.Count(completion))
          << completion << " after a throw at " << plain.sink.log[victim];
    }
  }
}

TEST(Nesting, FreedEntryIsNotFedTheRestOfItsText) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") {
      rig.Feed(1, kGetC);
      rig.table.Release(1);
    }
  };
  rig.Feed(rig.server, kGetA + kGetB);
  EXPECT_EQ(rig.sink.Starting("Request"), (std::vector<std::string>{"Request 1 GET /a"}));
  EXPECT_TRUE(rig.Entry(1).PendingInput.empty());
  EXPECT_EQ(rig.Entry(1).ParseDepth, 0);
}

TEST(Nesting, ReusedEntryGetsOnlyTheNewConnectionsText) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") {
      rig.Feed(1, kGetC);  // the old connection's, dropped with it
      rig.table.Release(1);
      ASSERT_EQ(rig.table.TakeEntry("127.0.0.9"), 1);
      rig.Feed(1, "GET /new HTTP/1.1\r\n\r\n");
    }
  };
  rig.Feed(rig.server, kGetA + kGetB);
  EXPECT_EQ(rig.sink.Starting("Request"),
            (std::vector<std::string>{"Request 1 GET /a", "Request 1 GET /new"}));
  EXPECT_EQ(rig.Entry(1).ParseDepth, 0);
}

TEST(Nesting, CloseInsideAHandlerWaitsForTheTextBeforeIt) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Transfer 0 one") {
      rig.Feed(0, "two\nthree");
      rig.input.End(0);
      EXPECT_EQ(rig.sink.Count("EndTransfer"), 0);
    }
  };
  rig.Feed(0, "HTTP/1.0 200 OK\r\n\r\none\n");
  EXPECT_EQ(rig.Events(),
            (std::vector<std::string>{"StartTransfer 0", "Transfer 0 one", "Transfer 0 two",
                                      "Transfer 0 three", "EndTransfer 0"}));
  EXPECT_TRUE(rig.Entry(0).ResponseReceived);
  EXPECT_FALSE(rig.Entry(0).InputEnded);
}

TEST(Nesting, OwnerThatMarksTheEntryFailedStopsTheParse) {
  ParserRig rig(false);
  rig.sink.onEvent = [&](const std::string& line) {
    if (line == "Request 1 GET /a") rig.Entry(1).Failed = true;
  };
  rig.Feed(rig.server, kGetA + kGetB);
  EXPECT_EQ(rig.sink.Count("Request"), 1);
}

}  // namespace
}  // namespace netlace::testing
