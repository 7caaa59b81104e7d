#include "genlib/trace_escape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace netlace::genlib {
namespace {

using namespace std::string_literals;

TEST(TraceEscape, EveryByteOutside32To126IsItsDecimalCode) {
  for (int code = 0; code < 256; ++code) {
    const std::string byte(1, static_cast<char>(code));
    const std::string expected =
        code >= 32 && code <= 126 ? byte : "[" + std::to_string(code) + "]";
    EXPECT_EQ(TraceEscaped(byte), expected) << code;
  }
}

// Texts are checked sixteen bytes at a time (the last sixteen overlapping those before), short
// ones eight at a time, the rest one by one: every byte at every position of texts that take
// each of these ways, between printable neighbours at the edges of the printable range.
TEST(TraceEscape, EveryByteAtEveryPositionOfALongText) {
  for (const std::size_t size : {12, 16, 31, 40}) {
    for (const char filler : {' ', '~', 'a'}) {
      for (std::size_t at = 0; at < size; ++at) {
        for (int code = 0; code < 256; ++code) {
          std::string text(size, filler);
          text[at] = static_cast<char>(code);
          std::string expected(text, 0, at);
          expected += code >= 32 && code <= 126 ? std::string(1, static_cast<char>(code))
                                                : "[" + std::to_string(code) + "]";
          expected.append(text, at + 1);
          ASSERT_EQ(TraceEscaped(text), expected)
              << "byte " << code << " at " << at << " of " << size;
        }
      }
    }
  }
}

TEST(TraceEscape, KeepsPrintableRunsAndAppends) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"<-- GET / HTTP/1.1\r\n", "<-- GET / HTTP/1.1[13][10]"},
      {"\r\n\r\n", "[13][10][13][10]"},
      {"a\0b"s, "a[0]b"},
      {"[10]\n", "[10][10]"},
      {"\xff~\x7f", "[255]~[127]"},
      {"Host: example.org:8080\n", "Host: example.org:8080[10]"},
      {"\x1f\x20\x7e\x7f\x80 spaces and tildes ~~~ \t\t",
       "[31] ~[127][128] spaces and tildes ~~~ [9][9]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TraceEscaped(c.text), c.escaped) << c.escaped;
    const auto first = std::find_if(c.text.begin(), c.text.end(),
                                    [](unsigned char b) { return b < 32 || b > 126; });
    EXPECT_EQ(TracePrintableRun(c.text), static_cast<std::size_t>(first - c.text.begin()))
        << c.escaped;
    std::string out = "00001.00 ";
    AppendTraceEscaped(c.text, out);
    EXPECT_EQ(out, "00001.00 " + c.escaped) << c.escaped;
  }
}

}  // namespace
}  // namespace netlace::genlib
