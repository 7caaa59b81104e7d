/*
 * Checks which trace lines are written, how their time stamp is formed and how unprintable
 * characters are shown. A line passes from the TraceWriter through the EventDispatch to the sink,
 * which records it: index 0 goes to the client event, a positive index to the server event, and a
 * negative one nowhere. The clock can be replaced, so most tests compare exact text; those on the
 * local clock check that a stamp lies between readings taken before and after the write.
 */
#include "control/trace_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace netlace {
namespace {

// The mark in front tells which event was raised and shifts the text: the stamp starts at position
// 2 in a client line and at 3 in a server line with a one-digit index.
class Sink : public NetlaceEvents {
 public:
  void TraceClient(const std::string& cTrace) override { lines.push_back("C " + cTrace); }
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override {
    lines.push_back("S" + std::to_string(nCID) + " " + cTrace);
  }
  std::vector<std::string> lines;
};

// The dispatch is declared before the writer, which is constructed with it. The fixed clock makes
// the stamp "43521.50 " in each test that does not set another.
struct TraceFixture : ::testing::Test {
  TraceFixture() : trace(events) {
    events.SetSink(&sink);
    trace.SetClock([] { return 43521.5; });
  }
  Sink sink;
  EventDispatch events;
  TraceWriter trace;
};

TEST_F(TraceFixture, EachSideHasItsOwnSwitch) {
  for (int index : {-1, 0, 3})
    trace.Write(index, "off");
  EXPECT_TRUE(sink.lines.empty());

  trace.SetClient(true);
  for (int index : {-1, 0, 3})
    trace.Write(index, "client");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"C 43521.50 client"}));

  sink.lines.clear();
  trace.SetClient(false);
  trace.SetServer(true);
  for (int index : {-1, 0, 3})
    trace.Write(index, "server");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"S3 43521.50 server"}));
  EXPECT_FALSE(trace.On(-1));
}

TEST_F(TraceFixture, AnEmptyTextGivesTheTimeStampAlone) {
  trace.SetClient(true);
  trace.Write(0, "");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"C 43521.50 "}));
}

TEST_F(TraceFixture, APrefixAndASuffixGoInAsTheyAreAroundTheEscapedText) {
  trace.SetServer(true);
  // Only the text in the middle is escaped: its tab becomes [9], while the brackets of the suffix
  // pass through unchanged.
  trace.Write(2, "<-- ", "a\tb", "[10]");
  trace.Write(2, "--> ", "", "[13][10]");
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{"S2 43521.50 <-- a[9]b[10]", "S2 43521.50 --> [13][10]"}));
}

// The stamp is kept from line to line while the hundredth stays; one that is no time of day
// is written each time and leaves nothing behind that the next line could show.
TEST_F(TraceFixture, TheStampFollowsTheClockFromLineToLine) {
  // 1.001 and 1.004 share the stamp 00001.00, and 1.006 rounds up to 00001.01. The same 1.006
  // after -1.0 shows that the odd value was not kept, and 100000.0 is one character longer than a
  // normal stamp.
  const double times[] = {1.001, 1.004, 1.006, -1.0, 1.006, 100000.0, 86399.996, 0.0};
  std::size_t next = 0;
  // Each call moves on to the next time, so the writer has to read the clock exactly once per line
  // for the eight lines to match.
  trace.SetClock([&] { return times[next++]; });
  trace.SetClient(true);
  for (std::size_t i = 0; i < std::size(times); ++i)
    trace.Write(0, "x");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"C 00001.00 x", "C 00001.00 x", "C 00001.01 x",
                                                  "C -0001.00 x", "C 00001.01 x", "C 100000.00 x",
                                                  "C 86400.00 x", "C 00000.00 x"}));
}

TEST_F(TraceFixture, TheLocalClockStampsLinesWithTheTimeOfDay) {
  trace.SetClock(nullptr);
  trace.SetClient(true);
  const double before = TraceWriter::LocalSecondsSinceMidnight();
  trace.Write(0, "now");
  const double after = TraceWriter::LocalSecondsSinceMidnight();
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string& line = sink.lines[0];
  ASSERT_EQ(line.size(), 2 + kTraceStampSize + 3) << line;
  // After the two-character mark come five digits, so the point is at position 7 and the blank
  // that ends the stamp at 10.
  EXPECT_EQ(line.substr(7, 1) + line.substr(10), ". now") << line;
  if (after < before) return;  // midnight passed meanwhile
  const double stamp = std::stod(line.substr(2, 8));
  // Rounding to hundredths can move the stamp by up to 0.005 either way; the rest is margin.
  EXPECT_GE(stamp, before - 0.006) << line;
  EXPECT_LE(stamp, after + 0.006) << line;
}

// The local clock is not read for every line, yet each line, the printable and the escaped,
// bursts and lines written apart alike, shows the hundredth it was written in.
TEST_F(TraceFixture, EveryLineOnTheLocalClockShowsTheTimeItWasWritten) {
  trace.SetClock(nullptr);
  trace.SetServer(true);
  for (int i = 0; i < 40; ++i) {
    const double before = TraceWriter::LocalSecondsSinceMidnight();
    for (int j = 0; j < 50; ++j) {
      if (j % 2 == 0) {
        trace.WritePrintable(1, "<-- ", "line", "[10]");
      } else {
        trace.Write(1, "a\tb");
      }
    }
    const double after = TraceWriter::LocalSecondsSinceMidnight();
    if (after < before) continue;  // midnight passed meanwhile
    for (const std::string& line : sink.lines) {
      const double stamp = std::stod(line.substr(3, 8));
      EXPECT_GE(stamp, before - 0.0051) << line << " written after " << before;
      EXPECT_LE(stamp, after + 0.0051) << line << " written before " << after;
    }
    sink.lines.clear();
    // 11 ms is longer than a hundredth, so the next burst needs a new stamp; after 1 ms the old
    // one may still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 == 0 ? 11 : 1));
  }
}

TEST(TraceEscape, EveryCharacterOutside32To126IsItsCode) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The codes count bytes as unsigned, so \xe9 gives 233. The text with a zero byte needs its
  // explicit length, or it would end after "a". Blank and tilde are the two ends of the printable
  // range.
  const Case cases[] = {
      {"A\tB\r\n", "A[9]B[13][10]"},
      {std::string("\x7f\xe9", 2), "[127][233]"},
      {std::string("a\0b", 3), "a[0]b"},
      {" ~", " ~"},
      {"<-- GET / HTTP/1.1\n", "<-- GET / HTTP/1.1[10]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TraceWriter::Escape(c.text), c.escaped) << c.escaped;
}

TEST(TraceTimeStamp, FiveDigitsTwoDecimalsAndASpace) {
  struct Case {
    double seconds;
    const char* stamp;
  };
  // The stamp counts seconds of the day and has no minutes, so 59.999 rounds to 60.00 without a
  // carry.
  const Case cases[] = {
      {0.0, "00000.00 "},       {43521.5, "43521.50 "}, {59.999, "00060.00 "},
      {86399.994, "86399.99 "}, {7.126, "00007.13 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TraceWriter::TimeStamp(c.seconds), c.stamp) << c.seconds;
}

TEST(TraceTimeStamp, LocalSecondsSinceMidnightStayWithinADay) {
  const double s = TraceWriter::LocalSecondsSinceMidnight();
  EXPECT_GE(s, 0.0);
  EXPECT_LT(s, 86401.0);
}

}  // namespace
}  // namespace netlace
