#include "genlib/trace_escape.hpp"

#include <gtest/gtest.h>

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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TraceEscaped(c.text), c.escaped) << c.escaped;
    std::string out = "00001.00 ";
    AppendTraceEscaped(c.text, out);
    EXPECT_EQ(out, "00001.00 " + c.escaped) << c.escaped;
  }
}

}  // namespace
}  // namespace netlace::genlib
