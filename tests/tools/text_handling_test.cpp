// The command-line host's handling of texts: report escaping, request paths, URLs.
#include <gtest/gtest.h>

#include <string>

#include "http_url.hpp"
#include "request_path.hpp"
#include "trace_escape.hpp"

namespace netlace::tools {
namespace {

using namespace std::string_literals;

// Bytes outside printable ASCII come out as their decimal value in brackets: a tab gives [9], and
// 0xE9 gives [233], not a negative number. A bracket in the input is left alone, so the text
// "[10]" and a line feed give the same output and the escaping cannot be undone.
TEST(EscapeLikeTrace, KeepsPrintableAndNumbersEveryOtherByte) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The entry with the zero byte needs the s suffix; as a plain literal the input would end before
  // its first character.
  const Case cases[] = {
      {"", ""},         {"plain text ~ !", "plain text ~ !"}, {"A\tB\r\n", "A[9]B[13][10]"},
      {"\0x"s, "[0]x"}, {"\x7f\xe9\xff", "[127][233][255]"},  {"[10]", "[10]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EscapeLikeTrace(c.in), c.out) << c.out;
}

TEST(RequestPath, TakesThePathOfOriginAndAbsoluteForm) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: not a path
  };
  // The path ends at the first ? or #, whichever comes first, and an absolute URL without a path
  // gives "/". Dot segments stay as they are: "/../etc" is returned unresolved.
  const Case cases[] = {
      {"/", "/"},
      {"/a/b?x=1#f", "/a/b"},
      {"/a#f?x", "/a"},
      {"/echo?", "/echo"},
      {"http://127.0.0.1:8080/a/b?q", "/a/b"},
      {"HTTP://host", "/"},
      {"http://host?x", "/"},
      {"https://host/../etc", "/../etc"},
      {"*", nullptr},
      {"host:80", nullptr},
      {"a/b", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto path = RequestPath(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(path) << c.target;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences path.
      ASSERT_TRUE(path) << c.target;
      EXPECT_EQ(*path, c.path) << c.target;
    }
  }
}

// A plus sign stays a plus sign, and %2F becomes a plain slash that can no longer be told from a
// separator.
TEST(PercentDecode, DecodesOnceAndRefusesBrokenEscapes) {
  EXPECT_EQ(PercentDecode("/a%20b%2Fc%2fd+e"), "/a b/c/d+e");
  EXPECT_EQ(PercentDecode("%2e%2E"), "..");
  EXPECT_EQ(PercentDecode("%252e"), "%2e");  // once, not twice
  EXPECT_EQ(PercentDecode("%00"), "\0"s);
  EXPECT_EQ(PercentDecode("%ff"), "\xff");
  // One broken escape refuses the whole text. In "%%41" the first percent sign is followed by
  // another, not by two hex digits.
  for (const char* bad : {"%", "%4", "a%4", "%zz", "%4g", "%%41"}) {
    EXPECT_FALSE(PercentDecode(bad)) << bad;
  }
}

TEST(HttpUrl, SplitsHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* authority;
    const char* target;
  };
  // Without a scheme the URL counts as http. The host loses its IPv6 brackets while the authority
  // keeps them, and an empty port ("h:") means the default one. The target loses its fragment and
  // gains a leading slash where only a query was given.
  const Case cases[] = {
      {"http://127.0.0.1:8080/echo?x=1", "127.0.0.1", 8080, "127.0.0.1:8080", "/echo?x=1"},
      {"http://localhost", "localhost", 80, "localhost", "/"},
      {"HTTP://localhost:81?q", "localhost", 81, "localhost:81", "/?q"},
      {"http://h/a#frag", "h", 80, "h", "/a"},
      {"http://[::1]:9000/x", "::1", 9000, "[::1]:9000", "/x"},
      {"http://[::1]/", "::1", 80, "[::1]", "/"},
      {"http://h:/", "h", 80, "h:", "/"},
      {"127.0.0.1:8080/x", "127.0.0.1", 8080, "127.0.0.1:8080", "/x"},
      {"localhost", "localhost", 80, "localhost", "/"},
      {"http://h/\xc3\xbc b?q=\x01", "h", 80, "h", "/%C3%BC%20b?q=%01"},
      {"https://h/x", "h", 443, "h", "/x"},
      {"HTTPS://[::1]:8443", "::1", 8443, "[::1]:8443", "/"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = HttpUrl::Parse(c.url, error);
    ASSERT_TRUE(url) << c.url << ": " << error;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->authority, c.authority) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    // Six characters tell "https:" from "http:/"; a URL without a scheme matches neither spelling
    // and must not be secure.
    const std::string_view scheme = std::string_view(c.url).substr(0, 6);
    EXPECT_EQ(url->secure, scheme == "https:" || scheme == "HTTPS:") << c.url;
  }
}

TEST(HttpUrl, RefusesWhatItCannotFetchWithAReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  // 65536 is one more than a 16-bit port can hold.
  const Case cases[] = {
      {"ftp://h/", "unsupported scheme"}, {"http:///path", "no host"},
      {"http://h:0/", "bad port"},        {"http://h:65536/", "bad port"},
      {"http://h:8x/", "bad port"},       {"http://[::1/", "unterminated"},
      {"http://user@h/", "user names"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(HttpUrl::Parse(c.url, error)) << c.url;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.url << ": " << error;
  }
}

}  // namespace
}  // namespace netlace::tools
