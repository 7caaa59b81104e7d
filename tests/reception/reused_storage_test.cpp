// The parser reuses its storage from message to message: the texts it raises events with
// and the strings of the stored lines of the message before. What a handler is
// handed must stay as it was while the handler parses again, and what one message leaves
// behind must never show in the next.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "control/line_list.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// On the first Header, Transfer and Request of connection 1 it feeds connection 2 a whole
// message (a parse nested inside the handler), then checks that the texts it was handed
// still read as before.
class NestingSink : public RecordingEvents {
 public:
  explicit NestingSink(ParserRig& rig) : rig_(rig) {}

  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) override {
    RecordingEvents::Header(nCID, cField, cValue);
    if (nCID != 1 || headerDone_) return;
    headerDone_ = true;
    const std::string field = cField;
    const std::string value = cValue;
    Nest();
    EXPECT_EQ(cField, field);
    EXPECT_EQ(cValue, value);
  }
  void Transfer(std::int16_t nCID, const std::string& cData) override {
    RecordingEvents::Transfer(nCID, cData);
    if (nCID != 1 || transferDone_) return;
    transferDone_ = true;
    const std::string data = cData;
    Nest();
    EXPECT_EQ(cData, data);
  }
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override {
    // Answered at once, as a host that answers from its handler: the next request is read.
    rig_.input.Answered(nCID);
    RecordingEvents::Request(nCID, cRequest, cURL);
    if (nCID != 1 || requestDone_) return;
    requestDone_ = true;
    const std::string method = cRequest;
    const std::string url = cURL;
    Nest();
    EXPECT_EQ(cRequest, method);
    EXPECT_EQ(cURL, url);
  }

 private:
  void Nest() {
    rig_.Feed(2,
              "PUT /nested/other/path HTTP/1.1\r\nX-Nested-Header-Name: a much longer nested "
              "value\r\nContent-Length: 41\r\n\r\nnested body line of some length\nnine more");
  }
  ParserRig& rig_;
  bool headerDone_ = false;
  bool transferDone_ = false;
  bool requestDone_ = false;
};

TEST(ReusedStorage, TextsHandedToAHandlerSurviveAParseInsideIt) {
  ParserRig rig;
  ASSERT_EQ(rig.table.TakeEntry("127.0.0.2"), 2);
  NestingSink sink(rig);
  rig.events.SetSink(&sink);
  rig.Feed(1,
           "POST /outer HTTP/1.1\r\nOuter-Name: outer value here\r\nContent-Length: 25\r\n\r\n"
           "first body line, longer\nx");
  EXPECT_EQ(sink.Count("Request 1 POST /outer"), 1);
  EXPECT_EQ(sink.Count("Request 2 PUT /nested/other/path"), 3);
  EXPECT_EQ(sink.Starting("Header 1"),
            (std::vector<std::string>{"Header 1 Outer-Name=outer value here",
                                      "Header 1 Content-Length=25"}));
  EXPECT_EQ(sink.Starting("Transfer 1"),
            (std::vector<std::string>{"Transfer 1 first body line, longer", "Transfer 1 x"}));
}

TEST(ReusedStorage, EachMessageStoresOnlyItsOwnLines) {
  ParserRig rig(false);
  const std::vector<std::vector<std::string>> heads = {
      {"Long-Header-Number-One: " + std::string(200, 'a'), "B: short", "Cookie: c=1; d=2"},
      {"A: 1"},
      {"X-Other: " + std::string(40, 'x'), "Y: y", "Z: z", "W: w", "V: v"},
      {},
      {"Long-Header-Number-One: b"}};
  for (const std::vector<std::string>& head : heads) {
    std::string text = "GET / HTTP/1.1\r\n";
    for (const std::string& line : head)
      text += line + "\r\n";
    rig.Feed(rig.server, text + "\r\n");
    EXPECT_EQ(rig.Entry(rig.server).InputHead.Lines(), head);
  }
  EXPECT_EQ(rig.queries.Header(rig.server, "Long-Header-Number-One"), "b");
  EXPECT_EQ(rig.queries.Header(rig.server, "Cookie"), "");
}

// A large body's storage goes to the spares and comes back for the next body with the bytes
// of its last use in it: they must never show, whether a body is appended from blocks or
// read into its room.
TEST(ReusedStorage, EachBodyHoldsOnlyItsOwnBytes) {
  const std::vector<std::string> bodies = {std::string(300 * 1024, 'a'),
                                           std::string(20 * 1024, 'b') + "\nb\n",
                                           std::string(200 * 1024, 'c'), std::string(40000, 'd')};
  for (const bool inPlace : {false, true}) {
    ParserRig rig(false);
    rig.observer.readStep = 5000;
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::to_string(body.size()) + (inPlace ? " bytes, in place" : " bytes"));
      const std::string message =
          "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (inPlace) {
        rig.Arrive(rig.server, message);
      } else {
        rig.Feed(rig.server, message);
      }
      const MessageBody& stored = rig.Entry(rig.server).InputBody;
      EXPECT_TRUE(stored.Bytes() == body) << stored.Size();
      EXPECT_EQ(stored.Element(1), body.substr(0, 4096));
      EXPECT_EQ(stored.Open(), "");
    }
  }
}

TEST(ReusedStorage, AClearedListReusesItsLinesWithinItsBounds) {
  LineList list;
  for (int i = 0; i < 10; ++i)
    list.Add(std::string(100, static_cast<char>('a' + i)));
  const char* storage = list.Line(1).data();
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Line(1), "");
  list.Add(std::string("short"));
  list.AddMade([](std::string& line) { line.append("made"); });
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"short", "made"}));
  EXPECT_EQ(list.Line(1).data(), storage) << "a kept string holds the new line";
  // A copy takes the lines only, and a failed make leaves the list as it was.
  const LineList copy = list;
  EXPECT_EQ(copy.Lines(), (std::vector<std::string>{"short", "made"}));
  EXPECT_THROW(list.AddMade([](std::string& line) {
    line.append("half");
    throw std::runtime_error("make");
  }),
               std::runtime_error);
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Line(3), "");
}

TEST(ReusedStorage, AListAddsItsOwnLinesWhileItGrows) {
  // Every Add below grows the storage at some point, which moves the strings it holds.
  LineList list;
  list.Add(std::string(40, 'a'));
  for (int i = 0; i < 40; ++i)
    list.Add(list.Line(1));
  list.Add(std::move(list.Last()));
  EXPECT_EQ(list.Count(), 42u);
  // Line 41 gave its text to line 42.
  for (std::size_t n = 1; n <= 40; ++n)
    ASSERT_EQ(list.Line(n), std::string(40, 'a')) << n;
  EXPECT_EQ(list.Line(42), std::string(40, 'a'));
  LineList moved = std::move(list);
  EXPECT_EQ(moved.Count(), 42u);
  EXPECT_TRUE(list.Empty());  // NOLINT: a moved-from list is empty and usable
  list = moved;
  EXPECT_EQ(std::vector<std::string>(list.Lines()), std::vector<std::string>(moved.Lines()));
}

TEST(ReusedStorage, AnIdleListKeepsLittleStorage) {
  // After a long head, a cleared list keeps at most kKeepLines strings and kKeepBytes of
  // their storage: what stays behind the lines of a short message afterwards.
  for (const std::size_t lines : {std::size_t{8}, 2 * LineList::kKeepLines}) {
    LineList list;
    for (std::size_t i = 0; i < lines; ++i)
      list.Add(std::string(400, 'x'));
    list.Clear();
    list.Add(std::string("A: 1"));
    std::size_t kept = 0;
    for (std::size_t n = 1; n <= lines; ++n) {
      // Reading past the end is the empty text, so the storage is seen through new lines.
      list.AddMade([](std::string&) {});
      if (list.Last().capacity() > std::string().capacity()) kept += list.Last().capacity();
    }
    EXPECT_LE(kept, LineList::kKeepBytes) << lines << " lines";
  }
}

}  // namespace
}  // namespace netlace::testing
