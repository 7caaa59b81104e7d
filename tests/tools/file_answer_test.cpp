// The answer for a file: preconditions, ranges and their order, one line per case.
#include "file_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock_text.hpp"

namespace netlace::tools {
namespace {

// The fields of a request head written as "Name: value" lines.
FileConditions ConditionsOf(std::string_view head) {
  FileConditions conditions;
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"If-Match", &conditions.if_match},
      {"If-Unmodified-Since", &conditions.if_unmodified_since},
      {"If-None-Match", &conditions.if_none_match},
      {"If-Modified-Since", &conditions.if_modified_since},
      {"Range", &conditions.range},
      {"If-Range", &conditions.if_range},
  };
  while (!head.empty()) {
    const std::string_view line = head.substr(0, head.find('\n'));
    head.remove_prefix(std::min(head.size(), line.size() + 1));
    const std::size_t colon = line.find(": ");
    for (const auto& [name, field] : fields) {
      if (line.substr(0, colon) == name) *field = std::string(line.substr(colon + 2));
    }
  }
  return conditions;
}

TEST(DecideFileAnswer, FollowsThePreconditionsAndTheRange) {
  // A file of 1000 bytes last changed at Fri, 25 Dec 2026 12:05:09 GMT.
  const FileFacts file{1000, 1798200309, "\"a-3e8-1\""};
  struct Case {
    const char* head;  // the request's header lines
    FileAnswer expected;
  };
  const Case cases[] = {
      {"", {200, 0, 1000}},
      // If-None-Match: "*", lists, the weak comparison; it wins over If-Modified-Since.
      {"If-None-Match: \"a-3e8-1\"\n", {304, 0, 0}},
      {"If-None-Match: *\n", {304, 0, 0}},
      {"If-None-Match: \"x\", W/\"a-3e8-1\"\n", {304, 0, 0}},
      {"If-None-Match: \"x\",\"a-3e8-1\" \n", {304, 0, 0}},
      {"If-None-Match: \"a-3e8-2\"\n", {200, 0, 1000}},
      {"If-None-Match: a-3e8-1\n", {200, 0, 1000}},
      {"If-None-Match: \"x\"\n"
       "If-Modified-Since: Fri, 25 Dec 2026 12:05:09 GMT\n",
       {200, 0, 1000}},
      // If-Modified-Since: the same time or later is 304; a date that does not read is none.
      {"If-Modified-Since: Fri, 25 Dec 2026 12:05:09 GMT\n", {304, 0, 0}},
      {"If-Modified-Since: Friday, 25-Dec-26 12:05:10 GMT\n", {304, 0, 0}},
      {"If-Modified-Since: Fri Dec 25 12:05:09 2026\n", {304, 0, 0}},
      {"If-Modified-Since: Fri, 25 Dec 2026 12:05:08 GMT\n", {200, 0, 1000}},
      {"If-Modified-Since: yesterday\n", {200, 0, 1000}},
      // If-Match and If-Unmodified-Since: the strong comparison; a failure is 412 first.
      {"If-Match: \"a-3e8-1\"\n", {200, 0, 1000}},
      {"If-Match: *\n", {200, 0, 1000}},
      {"If-Match: W/\"a-3e8-1\"\n", {412, 0, 0}},
      {"If-Match: \"x\"\n"
       "If-None-Match: *\n",
       {412, 0, 0}},
      {"If-Unmodified-Since: Fri, 25 Dec 2026 12:05:08 GMT\n", {412, 0, 0}},
      {"If-Unmodified-Since: Fri, 25 Dec 2026 12:05:09 GMT\n"
       "Range: bytes=0-0\n",
       {206, 0, 1}},
      {"If-Match: \"a-3e8-1\"\n"
       "If-Unmodified-Since: Fri, 25 Dec 2026 12:05:08 GMT\n",
       {200, 0, 1000}},
      // One range: first-last, open, suffix, clamped at the end; a 304 comes before it.
      {"Range: bytes=0-99\n", {206, 0, 100}},
      {"Range: bytes=990-\n", {206, 990, 10}},
      {"Range: bytes=-10\n", {206, 990, 10}},
      {"Range: bytes=-5000\n", {206, 0, 1000}},
      {"Range: bytes=500-99999999999999999999999\n", {206, 500, 500}},
      {"Range: Bytes=999-999\n", {206, 999, 1}},
      {"Range: bytes= 5-9 ,\n", {206, 5, 5}},
      {"If-None-Match: \"a-3e8-1\"\n"
       "Range: bytes=0-9\n",
       {304, 0, 0}},
      // Unsatisfiable: 416.
      {"Range: bytes=1000-\n", {416, 0, 0}},
      {"Range: bytes=99999999999999999999999-\n", {416, 0, 0}},
      {"Range: bytes=-0\n", {416, 0, 0}},
      {"Range: bytes=9-5\n", {416, 0, 0}},
      // Several ranges, another unit, a malformed field: the whole file.
      {"Range: bytes=0-9,20-29\n", {200, 0, 1000}},
      {"Range: items=0-9\n", {200, 0, 1000}},
      {"Range: bytes=a-9\n", {200, 0, 1000}},
      {"Range: bytes=5\n", {200, 0, 1000}},
      {"Range: bytes=-\n", {200, 0, 1000}},
      {"Range: bytes=1-2-3\n", {200, 0, 1000}},
      // If-Range: the strong tag or the exact date lets the range through, else the whole.
      {"Range: bytes=0-9\n"
       "If-Range: \"a-3e8-1\"\n",
       {206, 0, 10}},
      {"Range: bytes=0-9\n"
       "If-Range: Fri, 25 Dec 2026 12:05:09 GMT\n",
       {206, 0, 10}},
      {"Range: bytes=0-9\n"
       "If-Range: W/\"a-3e8-1\"\n",
       {200, 0, 1000}},
      {"Range: bytes=0-9\n"
       "If-Range: \"old\"\n",
       {200, 0, 1000}},
      {"Range: bytes=0-9\n"
       "If-Range: Friday, 25-Dec-26 12:05:10 GMT\n",
       {200, 0, 1000}},
      {"Range: bytes=5000-\n"
       "If-Range: \"old\"\n",
       {200, 0, 1000}},
  };
  for (const Case& c : cases) {
    const FileAnswer answer = DecideFileAnswer(ConditionsOf(c.head), file);
    EXPECT_EQ(answer.status, c.expected.status) << c.head;
    EXPECT_EQ(answer.first, c.expected.first) << c.head;
    EXPECT_EQ(answer.length, c.expected.length) << c.head;
  }
  // An empty file has no range to give: the whole (empty) file.
  EXPECT_EQ(DecideFileAnswer(ConditionsOf("Range: bytes=0-\n"), {0, 0, "\"e\""}).status, 200);
}

TEST(DecideFileAnswer, WritesContentRangeAndATagThatFollowsTheFile) {
  EXPECT_EQ(ContentRange({206, 990, 10}, 1000), "bytes 990-999/1000");
  EXPECT_EQ(ContentRange({416, 0, 0}, 1000), "bytes */1000");
  struct stat info {};
  info.st_ino = 0x1234;
  info.st_size = 1000;
  info.st_mtim = {1798200309, 5};
  const FileFacts facts = FactsOf(info);
  EXPECT_EQ(facts.etag, "\"1234-3e8-18f47da75cf15205\"");
  EXPECT_EQ(facts.modified, 1798200309);
  EXPECT_EQ(HttpTime(facts.modified), "Fri, 25 Dec 2026 12:05:09 GMT");
  // A change within the same second is another version.
  info.st_mtim.tv_nsec = 6;
  EXPECT_NE(EntityTagOf(info), facts.etag);
}

}  // namespace
}  // namespace netlace::tools
