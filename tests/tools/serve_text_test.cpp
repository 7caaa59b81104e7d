// The texts of `netlace serve`: media types, HTML escaping, pages and the access log line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "access_log.hpp"
#include "clock_text.hpp"
#include "content_type.hpp"
#include "html_pages.hpp"

namespace netlace::tools {
namespace {

TEST(MediaTypes, ReadsATableOverTheBuiltInOne) {
  std::istringstream table(
      "# a comment line\n"
      "text/x-note\tnote NOTE   # after a comment: skipped\n"
      "image/x-own png\n"
      "application/no-extension\n"
      "not-a-type foo\n");
  const MediaTypes types(table);
  EXPECT_EQ(types.For("/srv/a.note"), "text/x-note; charset=utf-8");
  EXPECT_EQ(types.For("/srv/A.Note"), "text/x-note; charset=utf-8");
  EXPECT_EQ(types.For("picture.png"), "image/x-own");             // the table wins
  EXPECT_EQ(types.For("page.html"), "text/html; charset=utf-8");  // the built-in one
  EXPECT_EQ(types.For("x.foo"), "application/octet-stream");
  EXPECT_EQ(types.For("x.skipped"), "application/octet-stream");
  EXPECT_EQ(types.For("/srv/.profile"), "application/octet-stream");
  EXPECT_EQ(types.For("/srv.d/noextension"), "application/octet-stream");
  EXPECT_EQ(MediaTypes().For("a.JS"), "text/javascript; charset=utf-8");
}

TEST(HtmlPages, EscapeNamesAsTextAndEncodeThemInLinks) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  EXPECT_EQ(PercentEncodeSegment("a b/\xc3\xbc-._~%"), "a%20b%2F%C3%BC-._~%25");
  const std::vector<FileRoot::Entry> entries = {
      {"<b>&\"x\".txt", false, 12},
      {"sub dir", true, 0},
  };
  const std::string page = ListingPage("/a <b>/", entries, true);
  EXPECT_NE(page.find("<title>Index of /a &lt;b&gt;/</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<li><a href=\"../\">../</a></li>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"%3Cb%3E%26%22x%22.txt\">&lt;b&gt;&amp;&quot;x&quot;.txt</a> "
                      "(12 bytes)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"sub%20dir/\">sub dir/</a>"), std::string::npos) << page;
  EXPECT_NE(page.find("left out"), std::string::npos);
  EXPECT_EQ(ListingPage("/", {}, false).find("../"), std::string::npos);
  const std::string error = ErrorPage(404, "Not Found", "No <file>.");
  EXPECT_NE(error.find("<h1>404 Not Found</h1>\n<p>No &lt;file&gt;.</p>"), std::string::npos);
}

TEST(AccessLog, WritesTheCommonLogFormatWithTheTimeTaken) {
  LoggedRequest request;
  request.remote = "127.0.0.1";
  request.method = "GET";
  request.target = "/a\"b\\c\x01\xc3\xbc";
  request.version = "HTTP/1.1";
  request.status = 200;
  request.bytes = 1234;
  // 2026-12-25 12:05:09 UTC.
  request.received = std::chrono::system_clock::time_point(std::chrono::seconds(1798200309));
  request.seconds = 0.00012;
  EXPECT_EQ(AccessLogLine(request),
            "127.0.0.1 - - [25/Dec/2026:12:05:09 +0000] "
            "\"GET /a\\x22b\\x5cc\\x01\\xc3\\xbc HTTP/1.1\" 200 1234 0.000120");
  request.bytes = 0;
  request.status = 304;
  EXPECT_NE(AccessLogLine(request).find("\" 304 - 0.000120"), std::string::npos);
}

TEST(ClockText, WritesIsoTimesWithMicrosecondsAndTheZone) {
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1798200309000042));
  EXPECT_TRUE(std::regex_match(
      IsoTime(time), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000042[+-]\d\d:\d\d)")))
      << IsoTime(time);
  EXPECT_EQ(LogTime(time), "25/Dec/2026:12:05:09 +0000");
}

TEST(ClockText, ReadsTheThreeFormsOfAnHttpDateAndNothingElse) {
  EXPECT_EQ(HttpTime(1798200309), "Fri, 25 Dec 2026 12:05:09 GMT");
  EXPECT_EQ(HttpTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const std::pair<const char*, std::optional<std::time_t>> cases[] = {
      {"Fri, 25 Dec 2026 12:05:09 GMT", 1798200309},
      {"Friday, 25-Dec-26 12:05:09 GMT", 1798200309},
      {"Fri Dec 25 12:05:09 2026", 1798200309},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Sun, 29 Feb 2032 00:00:00 GMT", 1961625600},
      {"Fri, 25 Dec 2026 12:05:09 UTC", std::nullopt},
      {"Fri, 25 Dec 2026 12:05:09 GMT ", std::nullopt},
      {"Fri, 25 Foo 2026 12:05:09 GMT", std::nullopt},
      {"Fri, 31 Feb 2026 12:05:09 GMT", std::nullopt},
      {"Fri, 25 Dec 2026 24:05:09 GMT", std::nullopt},
      {"Fri, 5 Dec 2026 12:05:09 GMT", std::nullopt},
      {"Fri Dec 25 12:05:09", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(ParseHttpTime(text), seconds) << text;
}

}  // namespace
}  // namespace netlace::tools
