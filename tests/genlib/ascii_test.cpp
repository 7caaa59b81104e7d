#include "genlib/ascii.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace netlace::genlib {
namespace {

using namespace std::string_literals;

TEST(LowerCase, FoldsOnlyTheAsciiCapitals) {
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    const char expected = code >= 'A' && code <= 'Z' ? static_cast<char>(code + 32) : c;
    EXPECT_EQ(LowerCase(c), expected) << code;
  }
  // Eight at a time, every byte in every place folds the same, whatever its neighbours (@ Z [
  // beside the capitals, the top bit set).
  for (const int filler : {0x00, 0x40, 0x5a, 0x5b, 0x7f, 0x80, 0xc1, 0xff}) {
    for (int code = 0; code < 256; ++code) {
      for (int place = 0; place < 8; ++place) {
        std::uint64_t word = 0;
        std::uint64_t folded = 0;
        for (int i = 0; i < 8; ++i) {
          const int byte = i == place ? code : filler;
          word |= static_cast<std::uint64_t>(byte) << (8 * i);
          const auto lower = static_cast<unsigned char>(LowerCase(static_cast<char>(byte)));
          folded |= static_cast<std::uint64_t>(lower) << (8 * i);
        }
        ASSERT_EQ(LowerCase8(word), folded) << code << " at " << place << " among " << filler;
      }
    }
  }
  std::string text = "Content-LENGTH: \xC0\xC9 Z@[`{"s;
  LowerCaseInPlace(text);
  EXPECT_EQ(text, "content-length: \xC0\xC9 z@[`{"s);
}

TEST(EqualsIgnoreCase, ComparesLengthAndFoldedBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    bool starts;  // a begins with b
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Content-Length", "content-length", true, true},
      {"CHUNKED", "chunked", true, true},
      {"chunked", "chunke", false, true},
      {"chunke", "chunked", false, false},
      {"Keep-Alive", "keep_alive", false, false},
      // Bytes that the capitals are not: @ [ ` { sit next to them in the code table.
      {"@[", "`{", false, false},
      // Bytes outside ASCII are only themselves, whatever a locale folds them to.
      {"\xC0", "\xE0", false, false},
      {"\xC9t\xC9", "\xC9T\xC9", true, true},
      {"a\0b"s, "A\0B"s, true, true},
      {"a\0b"s, "A\0C"s, false, false},
      {"HTTP://host", "http://", false, true},
      // Past the first eight bytes, and in the last of them.
      {"Transfer-Encoding", "TRANSFER-ENCODING", true, true},
      {"Transfer-Encoding", "TRANSFER-ENCODINH", false, false},
      {"Content-Length", "Content-Lengtz", false, false},
      {"Connection", "connectioN", true, true},
      {"abcdefgH", "ABCDEFGh", true, true},
      {"abcdefgH", "ABCDEFG@", false, false},
      // The neighbours of the capitals, and bytes above 127 whose low seven bits are one.
      {"Abcdefg@", "aBCDEFG`", false, false},
      {"[bcdefgh", "{BCDEFGH", false, false},
      {"\xC1stuvwxy", "\xE1STUVWXY", false, false},
      {"\xDA\xC1stuvwx", "\xDA\xC1STUVWX", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal) << c.b << " | " << c.a;
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.starts) << c.a << " | " << c.b;
  }
}

TEST(Trims, TakeExactlyTheirBytesFromTheEnds) {
  struct Case {
    std::string text;
    std::string leadingSpaces;  // TrimLeadingSpaces
    std::string spaces;         // TrimSpaces
    std::string blanks;         // TrimBlanks
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" \t ", "\t ", "\t", ""},
      {"  a b  ", "a b  ", "a b", "a b"},
      {"\t a \t", "\t a \t", "\t a \t", "a"},
      {" \tclose\t ", "\tclose\t ", "\tclose\t", "close"},
      {"a", "a", "a", "a"},
      // Only spaces and tabs: line ends, vertical tab, form feed, NUL and 160 stay.
      {"\r\n\v\fx\0"s, "\r\n\v\fx\0"s, "\r\n\v\fx\0"s, "\r\n\v\fx\0"s},
      {" \xA0x\xA0 ", "\xA0x\xA0 ", "\xA0x\xA0", "\xA0x\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeadingSpaces(c.text), c.leadingSpaces) << '"' << c.text << '"';
    EXPECT_EQ(TrimSpaces(c.text), c.spaces) << '"' << c.text << '"';
    EXPECT_EQ(TrimBlanks(c.text), c.blanks) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace netlace::genlib
