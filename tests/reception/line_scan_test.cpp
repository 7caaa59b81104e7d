// Head lines that lie whole in one block are read in place, many characters at a time, with
// the first colon noted on the way. These tests put the characters that such a walk must stop
// at (controls, 127, bytes above 127, the tab, a lone carriage return, the colon) at every
// position around the widths it reads, and compare with what the rules of a head line give
// and with the same text fed one byte per block, which reads every line character by
// character.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "netlace/automation_error.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// What the rules make of received header lines: characters outside 32 to 126 dropped, a line
// that begins with a space extends the last stored line, the first colon cuts name from value.
// A carriage return inside a line (not the one before its line feed) refuses the head there.
struct ExpectedHead {
  std::vector<std::string> stored;
  std::vector<std::string> events;
  bool refused = false;
};

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  return text;
}

ExpectedHead ReadByTheRules(const std::vector<std::string>& lines) {
  ExpectedHead head;
  for (const std::string& raw : lines) {
    if (raw.find('\r') != std::string::npos) {
      head.refused = true;
      return head;
    }
    std::string line;
    for (const char c : raw) {
      if (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126) {
        line.push_back(c);
      }
    }
    if (line.empty()) continue;  // the generator makes none of these: they end the head
    if (line.front() == ' ') {
      const std::string_view value = TrimLeft(line);
      if (!head.stored.empty()) head.stored.back() += " " + std::string(value);
      head.events.push_back("Header 1 =" + std::string(value));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name(Trim(std::string_view(line).substr(0, colon)));
    const std::string value(TrimLeft(std::string_view(line).substr(colon + 1)));
    head.stored.push_back(name + ": " + value);
    head.events.push_back("Header 1 " + name + "=" + value);
  }
  return head;
}

std::string Request(const std::vector<std::string>& lines) {
  std::string text = "GET /a HTTP/1.1\r\n";
  for (const std::string& line : lines)
    text += line + "\r\n";
  return text + "\r\n";
}

std::vector<std::string> ParseWhole(std::string_view text) {
  ParserRig rig;
  rig.Feed(rig.server, text);
  return rig.Snap(rig.server);
}

std::vector<std::string> ParseBytes(std::string_view text) {
  ParserRig rig;
  for (std::size_t i = 0; i < text.size(); ++i)
    rig.Feed(rig.server, text.substr(i, 1));
  return rig.Snap(rig.server);
}

void ExpectReadByTheRules(const std::vector<std::string>& lines) {
  const std::string text = Request(lines);
  ParserRig rig(false);
  rig.Feed(rig.server, text);
  const ExpectedHead expected = ReadByTheRules(lines);
  std::vector<std::string> events = expected.events;
  if (expected.refused) {
    events.push_back("Malformed 1 " + std::to_string(errors::kAmbiguousHead) +
                     " Received head holds a carriage return inside a line");
  } else {
    events.insert(events.end(), {"StartTransfer 1", "EndTransfer 1", "Request 1 GET /a"});
  }
  ASSERT_EQ(rig.Entry(rig.server).Failed, expected.refused) << EscapeForLog(text);
  ASSERT_EQ(rig.Entry(rig.server).InputHead.Lines(), expected.stored) << EscapeForLog(text);
  ASSERT_EQ(rig.Events(), events) << EscapeForLog(text);
  ASSERT_EQ(ParseWhole(text), ParseBytes(text)) << EscapeForLog(text);
}

TEST(LineScan, EveryStopCharacterAtEveryPosition) {
  const std::string base = "X-Forwarded-For-Some-Proxy: 203.0.113.195, 70.41.3.18 proxy";
  for (const char stop : {'\x01', '\t', '\x7f', '\x80', '\xff', '\r', ':'}) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string line = base;
      line.insert(at, 1, stop);
      if (line.front() == '\r') continue;  // "\r\r\n" is a line of its own shape, below
      ExpectReadByTheRules({line, "Host: h"});
    }
  }
}

TEST(LineScan, ColonsAndSpacesAroundTheWidthsReadAtOnce) {
  // Names of 0 to 40 characters and values of 0 to 40, with 0 to 2 spaces on either side of
  // the colon, so that the colon, the line end and the stored form fall at every position.
  for (std::size_t name = 0; name <= 40; name += 3) {
    for (std::size_t value = 0; value <= 40; value += 5) {
      for (const char* before : {"", " ", "  "}) {
        for (const char* after : {"", " ", "  "}) {
          const std::string line =
              std::string(name, 'n') + before + ":" + after + std::string(value, 'v') + ":x";
          if (line.front() == ' ') continue;
          ExpectReadByTheRules({line});
        }
      }
    }
  }
}

TEST(LineScan, GeneratedHeadsMatchTheRulesAndTheByteByByteReading) {
  // A fixed generator, so a failure names a text that fails again.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  const std::string alphabet = "abcXYZ09-;=/.  ::\t\x01\x7f\x80\xfe\r";
  for (int message = 0; message < 300; ++message) {
    std::vector<std::string> lines;
    const int count = 1 + static_cast<int>(next() % 6);
    for (int i = 0; i < count; ++i) {
      std::string line;
      const std::size_t length = next() % 70;
      for (std::size_t c = 0; c < length; ++c)
        line.push_back(alphabet[next() % alphabet.size()]);
      // A line with nothing kept would end the head early, and a line ending in a carriage
      // return would hide its own line end's one.
      line.push_back('k');
      lines.push_back(line);
    }
    ExpectReadByTheRules(lines);
  }
}

TEST(LineScan, CarriageReturnsAroundTheLineEnd) {
  // A carriage return that is not right before the line feed is dropped like any control
  // from a start line; in a header line, where another parser may take it for a line end,
  // it refuses the head.
  struct Case {
    std::string text;
    bool refused;
  };
  for (const Case& c :
       {Case{"GET /a HTTP/1.1\r\r\nA: 1\r\n\r\n", false},
        Case{"GET /a HTTP/1.1\r\nA: 1\r\r\n\r\n", true}, Case{"GET /a HTTP/1.1\n\rA: 1\n\n", true},
        Case{"GET /a HTTP/1.1\r\nA: 1\r\n\r\r\n", true},
        Case{"GET /a HTTP/1.1\r\n\rA:\r 1\r\n\r\n", true}}) {
    EXPECT_EQ(ParseWhole(c.text), ParseBytes(c.text)) << EscapeForLog(c.text);
    ParserRig rig(false);
    rig.Feed(rig.server, c.text);
    EXPECT_EQ(rig.Entry(rig.server).Failed, c.refused) << EscapeForLog(c.text);
    EXPECT_EQ(rig.observer.MalformedCalls(), c.refused ? 1 : 0) << EscapeForLog(c.text);
    EXPECT_EQ(rig.sink.Count("Request 1 GET /a"), c.refused ? 0 : 1) << EscapeForLog(c.text);
    if (!c.refused) {
      EXPECT_EQ(rig.Entry(rig.server).InputHead.Lines(), std::vector<std::string>{"A: 1"});
    }
  }
}

TEST(LineScan, TheLongestLineIsTakenInPlaceAndOneMoreFails) {
  const std::size_t longest = IncomingParser::kMaxHeadLine;
  const std::string value(longest - 3, 'v');
  {
    ParserRig rig(false);
    rig.Feed(rig.server, "GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n");
    EXPECT_FALSE(rig.Entry(rig.server).Failed);
    EXPECT_EQ(rig.queries.Header(rig.server, "X"), value);
    EXPECT_EQ(rig.sink.Count("Request 1 GET /"), 1);
  }
  {
    ParserRig rig(false);
    rig.Feed(rig.server, "GET / HTTP/1.1\r\nX: " + value + "v\r\n\r\n");
    EXPECT_TRUE(rig.Entry(rig.server).Failed);
    EXPECT_EQ(rig.sink.Count("Malformed 1 " + std::to_string(errors::kHeadLineTooLong)), 1);
    EXPECT_EQ(rig.sink.Count("Header"), 0);
  }
}

TEST(LineScan, StartLinesReadInPlaceOrFromTheLineBuffer) {
  // A start line needing no folding is read where it lies; one split over two blocks, or
  // with spaces to fold, is read from a copy. Every way gives the same fields.
  for (const std::string& line :
       {std::string("GET /x?a=1 HTTP/1.1"), std::string("GET  /x?a=1 HTTP/1.1"),
        std::string(" GET /x?a=1 HTTP/1.1 "), std::string("GET /x?a=1\x01 HTTP/1.1")}) {
    const std::string text = line + "\r\nA: 1\r\n\r\n";
    const std::vector<std::string> whole = ParseWhole(text);
    for (std::size_t cut = 1; cut < line.size(); ++cut) {
      ParserRig rig;
      rig.Feed(rig.server, std::string_view(text).substr(0, cut));
      rig.Feed(rig.server, std::string_view(text).substr(cut));
      ASSERT_EQ(rig.Snap(rig.server), whole) << EscapeForLog(line) << " cut " << cut;
    }
    ParserRig rig(false);
    rig.Feed(rig.server, text);
    EXPECT_EQ(rig.Entry(rig.server).RequestURL, "/x?a=1") << EscapeForLog(line);
  }
}

}  // namespace
}  // namespace netlace::testing
