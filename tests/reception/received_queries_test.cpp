// The queries over received messages: guards, lines, header lookup and the count limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "netlace/automation_error.hpp"
#include "reception/parser_rig.hpp"

namespace netlace::testing {
namespace {

// Both entries exist in a new rig, so the guards for bad numbers play no part here: entry 0 is
// valid but has received nothing.
TEST(Queries, NewTableAnswersEmpty) {
  ParserRig rig(false);
  EXPECT_EQ(rig.queries.HeadCount(0), 0);
  EXPECT_EQ(rig.queries.BodyCount(0), 0);
  EXPECT_EQ(rig.queries.HeadLine(0, 1), "");
  EXPECT_EQ(rig.queries.MessageLine(0, 1), "");
  EXPECT_EQ(rig.queries.Header(0, "Host"), "");
  EXPECT_EQ(rig.queries.MessageBody(0), "");
  EXPECT_EQ(rig.queries.RemoteHostIP(0), "");
}

TEST(Queries, GuardsAnswerEmptyOutsideTheTableButHeaderFails) {
  ParserRig rig(false);
  // Gives entry 1 a real head and body, so an empty answer below cannot come from a table without
  // messages.
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nb");
  // The rig's table holds entries 0 and 1, so these are the number just below it, the first one
  // above it and the largest a signed 16-bit number can hold.
  for (const std::int16_t bad : {std::int16_t{-1}, std::int16_t{2}, std::int16_t{32767}}) {
    EXPECT_EQ(rig.queries.HeadCount(bad), 0);
    EXPECT_EQ(rig.queries.BodyCount(bad), 0);
    EXPECT_EQ(rig.queries.HeadLine(bad, 1), "");
    EXPECT_EQ(rig.queries.MessageLine(bad, 1), "");
    EXPECT_EQ(rig.queries.MessageBody(bad), "");
    EXPECT_EQ(rig.queries.RemoteHostIP(bad), "");
    // Header is the one query that raises an error for a bad entry number, where the others answer
    // 0 or an empty string. ADD_FAILURE catches the case where it returns normally.
    try {
      rig.queries.Header(bad, "Host");
      ADD_FAILURE() << "no error for " << bad;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.Number(), errors::kSubscriptOutOfRange);
    }
  }
}

TEST(Queries, LineNumbersOutsideTheListAnswerEmpty) {
  ParserRig rig(false);
  // Content-Length 4 covers "x\ny\n". The last line feed closes the second line and opens no
  // third, hence a count of 2 below.
  rig.Feed(rig.server, "POST / HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 4\r\n\r\nx\ny\n");
  EXPECT_EQ(rig.queries.HeadCount(1), 3);
  EXPECT_EQ(rig.queries.HeadLine(1, 0), "");
  EXPECT_EQ(rig.queries.HeadLine(1, -3), "");
  // Line numbers start at 1, so the last of three lines is number 3, while 0 and 4 both fall
  // outside.
  EXPECT_EQ(rig.queries.HeadLine(1, 3), "Content-Length: 4");
  EXPECT_EQ(rig.queries.HeadLine(1, 4), "");
  EXPECT_EQ(rig.queries.BodyCount(1), 2);
  EXPECT_EQ(rig.queries.MessageLine(1, 0), "");
  EXPECT_EQ(rig.queries.MessageLine(1, 2), "y");
  EXPECT_EQ(rig.queries.MessageLine(1, 3), "");
  EXPECT_EQ(rig.queries.RemoteHostIP(1), "127.0.0.1");
}

TEST(Queries, RemoteAddressStaysReadableAfterTheClose) {
  ParserRig rig(false);
  // Releasing the entry must not clear its address, so a host can still ask who was connected.
  rig.table.Release(1);
  EXPECT_EQ(rig.queries.RemoteHostIP(1), "127.0.0.1");
}

// The head carries its own line ends but not the blank line, which the test adds. The value is
// what Header must return for the name, empty when no line matches.
struct HeaderCase {
  std::string head;
  std::string name;
  std::string value;
};

class HeaderQueryTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderQueryTest, FindsTheFirstLineOfThatName) {
  ParserRig rig(false);
  rig.Feed(rig.server, "GET / HTTP/1.1\r\n" + GetParam().head + "\r\n");
  EXPECT_EQ(rig.queries.Header(1, GetParam().name), GetParam().value);
}

// The line's name is compared in any case, but the name asked for is not trimmed, so " Host" finds
// nothing. A continued line is joined with one space ("a b"), the first of two equal names wins,
// and an empty name finds the line that starts with its colon.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeaderQueryTest,
    ::testing::Values(HeaderCase{"Content-Type:  text/html  \r\n", "content-type", "text/html"},
                      HeaderCase{"Content-Type:  text/html  \r\n", "CONTENT-TYPE", "text/html"},
                      HeaderCase{"Date: Mon, 01 Jan 2001 10:20:30 GMT\r\n", "Date",
                                 "Mon, 01 Jan 2001 10:20:30 GMT"},
                      HeaderCase{"Host: x\r\n", " Host", ""},
                      HeaderCase{"X-Tag: a\r\nX-Tag: b\r\n", "X-Tag", "a"},
                      HeaderCase{"X-Long: a\r\n b\r\n", "X-Long", "a b"},
                      HeaderCase{"X-Empty:\r\n", "X-Empty", ""},
                      HeaderCase{": first\r\nA: 1\r\n", "", "first"},
                      HeaderCase{"A: 1\r\n", "Missing", ""}));

// The lookup read the plain way: the first line whose text before its first colon, trimmed
// of spaces, equals the name in any case.
std::string ReadHeaderPlainly(const std::vector<std::string>& lines, std::string_view name) {
  // Trims spaces only; a tab would stay part of the text.
  const auto trim = [](std::string_view text) {
    while (!text.empty() && text.front() == ' ')
      text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
      text.remove_suffix(1);
    return text;
  };
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
  };
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    // A line without a colon has no name and is passed over, even if its text equals the name
    // asked for.
    if (colon == std::string::npos) continue;
    // Only the line's side is trimmed, so "Name " can never match. The first colon splits the
    // line: "Na:me: v6" has the name "Na" and the value "me: v6".
    if (lower(trim(std::string_view(line).substr(0, colon))) == lower(name)) {
      return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return {};
}

TEST(Queries, HeaderReadsLinesOfEveryShapeAsThePlainReadingDoes) {
  // Lines a host may store itself, besides those the parser stores as "name: value".
  const std::vector<std::string> shapes = {
      "Name: v1",   "name:v2",      "Name : v3",  " Name: v4", "NAME  :v5 ", "Na:me: v6",
      "Name x: v7", ": v8",         "  : v9",     "Name",      "Nam: v10",   "Names: v11",
      "",           "Name  x: v12", "na me: v13", ":",         "Name:",      "N: v14"};
  const std::vector<std::string> names = {"Name",  "name", "NAME", "Name ",  " Name",
                                          "Na:me", "Na",   "",     "Name x", "Name  x",
                                          "na me", "N",    ":",    "Names"};
  ParserRig rig(false);
  // Every ordered pair of the 18 shapes is tried with all 14 names, 4536 lookups in all. Pairs are
  // used because the order matters: a near match in the first line must not hide a true match in
  // the second.
  for (const std::string& first : shapes) {
    for (const std::string& second : shapes) {
      const std::vector<std::string> lines = {first, second};
      // One rig serves all pairs, so the previous pair's lines have to go first. Adding to
      // InputHead directly bypasses the parser, which would not store many of these shapes as
      // written.
      rig.Entry(1).InputHead.Clear();
      for (const std::string& line : lines)
        rig.Entry(1).InputHead.Add(line);
      for (const std::string& name : names) {
        ASSERT_EQ(rig.queries.Header(1, name), ReadHeaderPlainly(lines, name))
            << "[" << first << "] [" << second << "] name [" << name << "]";
      }
    }
  }
}

TEST(Queries, CountsAbove32767FailWhileLine32767IsReachable) {
  // A request of so many lines is refused; a response's further lines are counted only.
  ParserRig rig(false);
  // Each body line is its own number, so a line read back shows its position.
  std::string body;
  for (int i = 1; i <= 40000; ++i)
    body += std::to_string(i) + "\n";
  rig.Feed(0,
           "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // 40000 lines do not fit a signed 16-bit count, so the query must fail instead of returning a
  // wrapped or cut number.
  try {
    rig.queries.BodyCount(0);
    ADD_FAILURE() << "no overflow";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.Number(), errors::kOverflow);
  }
  // 32767 is the highest line number that fits 16 bits. The body is still returned whole,
  // including the lines beyond that number.
  EXPECT_EQ(rig.queries.MessageLine(0, 32767), "32767");
  EXPECT_EQ(rig.queries.MessageBody(0), body);
  // The same limit holds for header lines a host stores itself.
  for (int i = 0; i < 32768; ++i)
    rig.Entry(1).InputHead.Add("a: b");
  // 32768 lines are one more than the count can express. Header fails as well, although the very
  // first line would match, while reading a single line by its number still works.
  EXPECT_THROW(rig.queries.HeadCount(1), AutomationError);
  EXPECT_THROW(rig.queries.Header(1, "a"), AutomationError);
  EXPECT_EQ(rig.queries.HeadLine(1, 32767), "a: b");
}

}  // namespace
}  // namespace netlace::testing
