/*
 * Checks helpers that treat a string as a list: fetching a field by number, finding a field's
 * number, looking for a token in a comma-separated list, and squeezing runs of spaces. Fields
 * count from 1 in both directions, so ListIndex can use 0 for "not found". The two field functions
 * compare bytes as they stand, without trimming or folding case, whereas HasToken does both.
 */
#include "genlib/delimited_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "netlace/automation_error.hpp"

namespace netlace::genlib {
namespace {

constexpr const char* kMonths = "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec";

struct FieldCase {
  const char* text;
  const char* delim;
  int n;
  const char* expected;
};

// A field number below 1 or past the end gives an empty string, so callers cannot tell a missing
// field from an empty one: "a," gives "" for field 2 and for field 3 alike.
TEST(GetField, CutsFieldsAsTheTable) {
  // Matching runs left to right and resumes after each whole delimiter: "x---y" cut at "--"
  // matches the first two dashes and leaves "-y". For "a," cut at ",,", appending the delimiter
  // gives "a,,,", whose first match directly follows the "a".
  const FieldCase cases[] = {
      {kMonths, ",", 0, ""},
      {kMonths, ",", -1, ""},
      {kMonths, ",", 1, "Jan"},
      {kMonths, ",", 2, "Feb"},
      {kMonths, ",", 12, "Dec"},
      {kMonths, ",", 13, ""},
      {"", ",", 1, ""},
      {"", ",", 2, ""},
      {"HTTP/1.1", "/", 1, "HTTP"},
      {"HTTP/1.1", "/", 2, "1.1"},
      {"HTTP/1.1", "/", 3, ""},
      {"HTTP1.1", "/", 1, "HTTP1.1"},
      {"HTTP1.1", "/", 2, ""},
      // Adjacent delimiters leave an empty field between them, and a trailing one an empty
      // last field.
      {"a,,c", ",", 2, ""},
      {"a,,c", ",", 3, "c"},
      {"a,", ",", 2, ""},
      {"a,", ",", 3, ""},
      {",a", ",", 1, ""},
      // A delimiter of several characters is one unit, and occurrences never overlap.
      {"a<>b<>c", "<>", 2, "b"},
      {"a<>b<>c", "<>", 3, "c"},
      {"a<b>c", "<>", 1, "a<b>c"},
      {"x---y", "--", 1, "x"},
      {"x---y", "--", 2, "-y"},
      // The appended delimiter can complete an occurrence that starts inside the text.
      {"a,", ",,", 1, "a"},
      {"a,", ",,", 2, ""},
      // With an empty delimiter every field is empty.
      {"abc", "", 1, ""},
      {"abc", "", 2, ""},
      // No trimming, case counts.
      {" a , b ", ",", 2, " b "},
      {"1;ext=x", ";", 1, "1"},
      {"1A", ";", 1, "1A"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(GetField(c.text, c.delim, c.n), c.expected)
        << '"' << c.text << "\" at \"" << c.delim << "\" field " << c.n;
  }
}

struct IndexCase {
  const char* list;
  const char* delim;
  const char* item;
  int expected;
};

// The whole field must match, so "Ja" is not found, and neither is "Jan,Feb", since no field can
// contain the delimiter. Of equal fields the first wins. An empty delimiter finds nothing, even
// when the item equals the entire list.
TEST(ListIndex, FindsTheFirstEqualField) {
  const IndexCase cases[] = {
      {kMonths, ",", "Jan", 1},     {kMonths, ",", "Feb", 2},  {kMonths, ",", "Dec", 12},
      {kMonths, ",", "dec", 0},     {kMonths, ",", "JAN", 0},  {kMonths, ",", "", 0},
      {kMonths, ",", "Jan,Feb", 0}, {kMonths, ",", " Jan", 0}, {kMonths, ",", "Ja", 0},
      {"", ",", "Jan", 0},          {"", ",", "", 0},          {"200|201|200", "|", "200", 1},
      {"a||b", "|", "b", 3},        {"404", "|", "404", 1},    {"a<>b<>c", "<>", "c", 3},
      {"abc", "", "abc", 0},
  };
  for (const IndexCase& c : cases) {
    EXPECT_EQ(ListIndex(c.list, c.delim, c.item), c.expected)
        << '"' << c.item << "\" in \"" << c.list << "\" at \"" << c.delim << '"';
  }
}

// Builds "1,2,...,count".
std::string NumberList(int count) {
  std::string list;
  for (int i = 1; i <= count; ++i) {
    // The comma goes only between numbers; a trailing one would add an empty field and shift the
    // count that the limit test depends on.
    if (i > 1) list += ',';
    list += std::to_string(i);
  }
  return list;
}

// The limit concerns how far the search has to go, not how long the list is. With 32768 fields, a
// match at 5 or 32767 is still returned, and only going beyond field 32767 raises the overflow.
TEST(ListIndex, CountsUpTo32767FieldsAndOverflowsBeyond) {
  const std::string full = NumberList(32767);
  EXPECT_EQ(ListIndex(full, ",", "32767"), 32767);
  EXPECT_EQ(ListIndex(full, ",", "x"), 0);

  const std::string longer = NumberList(32768);
  EXPECT_EQ(ListIndex(longer, ",", "5"), 5);
  EXPECT_EQ(ListIndex(longer, ",", "32767"), 32767);
  try {
    ListIndex(longer, ",", "32768");
    FAIL() << "no error for the 32768th field";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.Number(), errors::kOverflow);
  }
  // A search that finds nothing has to pass the limit as well, so it throws here instead of
  // returning 0 as it does for the list of 32767 fields.
  EXPECT_THROW(ListIndex(NumberList(40000), ",", "x"), AutomationError);
}

// Elements are compared whole after trimming, so "closed" and "close;q=1" do not count as "close",
// and empty elements between commas are skipped over.
TEST(HasToken, FindsATrimmedElementInAnyCase) {
  struct Case {
    const char* list;
    const char* token;
    bool found;
  };
  const Case cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"CLOSE", "close", true},
      {"keep-alive, close", "close", true},
      {"Keep-Alive,Close", "keep-alive", true},
      {" \tclose\t ", "close", true},
      {"TE,,  , close ,", "close", true},
      {"", "close", false},
      {",", "close", false},
      {"closed", "close", false},
      {"close-ish, xclose", "close", false},
      {"clo se", "close", false},
      {"close;q=1", "close", false},
      // The trim takes blanks only: a line end is part of the element.
      {"close\r", "close", false},
      // An empty token would match every empty element; it is never asked for.
      {"a,,b", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasToken(c.list, c.token), c.found) << '"' << c.list << "\" " << c.token;
  }
}

struct CollapseCase {
  const char* text;
  const char* expected;
};

// Only the space character is folded or trimmed. Tabs stay and also separate runs, so "a \t b"
// holds two single spaces and comes back unchanged.
TEST(CollapseSpaces, TrimsAndFoldsRunsOfSpaces) {
  const CollapseCase cases[] = {
      {"", ""},
      {" ", ""},
      {"     ", ""},
      {"GET / HTTP/1.1", "GET / HTTP/1.1"},
      {"GET  /a/b  HTTP/1.1", "GET /a/b HTTP/1.1"},
      {"   GET /   HTTP/1.1   ", "GET / HTTP/1.1"},
      {"a", "a"},
      {" a ", "a"},
      {"a \t b", "a \t b"},
      {"\ta\t", "\ta\t"},
      {"a\t\tb", "a\t\tb"},
  };
  // The buffer form replaces whatever its buffer held, longer or shorter.
  std::string out = "what the buffer held before";
  // The same buffer serves all rows without being cleared, so leftovers from a longer result would
  // show up in a shorter one.
  for (const CollapseCase& c : cases) {
    EXPECT_EQ(CollapseSpaces(c.text), c.expected) << '"' << c.text << '"';
    CollapseSpacesInto(c.text, out);
    EXPECT_EQ(out, c.expected) << '"' << c.text << '"';
  }
}

TEST(CollapseSpaces, HandlesLinesLongerThanA16BitCount) {
  // The text is 40006 characters long, above the signed 16-bit maximum of 32767, and the run of
  // four spaces lies in the middle so that characters must still be copied correctly past that
  // point.
  const std::string text = std::string(20000, 'a') + "    " + std::string(20000, 'b') + "  ";
  EXPECT_EQ(CollapseSpaces(text), std::string(20000, 'a') + " " + std::string(20000, 'b'));
}

}  // namespace
}  // namespace netlace::genlib
