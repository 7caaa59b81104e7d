#include "genlib/http_version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace netlace::genlib {
namespace {

using namespace std::string_literals;

TEST(HttpVersion, ReadsTwoWholeNumbersAndCountsTheUnreadableAsOlder) {
  constexpr std::int32_t kMost = HttpVersion::kLargestPart;
  struct Case {
    std::string token;
    bool readable;
    std::int32_t major;
    std::int32_t minor;
    bool exact;
    bool older;
  };
  const Case cases[] = {
      {"HTTP/1.1", true, 1, 1, true, false},
      {"HTTP/1.0", true, 1, 0, true, true},
      {"HTTP/0.9", true, 0, 9, true, true},
      {"HTTP/1.2", true, 1, 2, true, false},
      {"HTTP/2.0", true, 2, 0, true, false},
      {"HTTP/9.9", true, 9, 9, true, false},
      {"HTTP/2", true, 2, 0, false, false},
      {"HTTP/1", true, 1, 0, false, true},
      // The parts are whole numbers, not one decimal fraction: 1.10 is ten, 1.01 is one.
      {"HTTP/1.10", true, 1, 10, false, false},
      {"HTTP/1.01", true, 1, 1, false, false},
      {"HTTP/1.09", true, 1, 9, false, false},
      {"HTTP/1.00", true, 1, 0, false, true},
      {"HTTP/01.1", true, 1, 1, false, false},
      {"HTTP/0.99", true, 0, 99, false, true},
      // Spaces around the number are dropped; tabs are not spaces.
      {"HTTP/ 1.1", true, 1, 1, false, false},
      {"HTTP/1.1 ", true, 1, 1, false, false},
      {"HTTP/\t1.1", false, 0, 0, false, true},
      {"HTTP/1.1\t", false, 0, 0, false, true},
      {"HTTP /1.1", true, 1, 1, false, false},
      // The name does not count for the number, only for the exact form.
      {"http/1.1", true, 1, 1, false, false},
      {"/1.1", true, 1, 1, false, false},
      {"HTTPS/1.0", true, 1, 0, false, true},
      // What does not read: no number, or one with anything but digits and one point.
      {"", false, 0, 0, false, true},
      {"HTTP", false, 0, 0, false, true},
      {"HTTP/", false, 0, 0, false, true},
      {"HTTP/x", false, 0, 0, false, true},
      {"HTTP/1.x", false, 0, 0, false, true},
      {"HTTP/1.1x", false, 0, 0, false, true},
      {"HTTP/1.", false, 0, 0, false, true},
      {"HTTP/2.", false, 0, 0, false, true},
      {"HTTP/.9", false, 0, 0, false, true},
      {"HTTP/1.1.1", false, 0, 0, false, true},
      {"HTTP/1.1/2", false, 0, 0, false, true},
      {"HTTP/1,1", false, 0, 0, false, true},
      {"HTTP/1 .1", false, 0, 0, false, true},
      {"HTTP/+1.1", false, 0, 0, false, true},
      {"HTTP/-1", false, 0, 0, false, true},
      {"HTTP/1e1", false, 0, 0, false, true},
      {"HTTP/0x2", false, 0, 0, false, true},
      {"HTTP/inf", false, 0, 0, false, true},
      {"HTTP/nan", false, 0, 0, false, true},
      {"HTTP/1.1\0"s, false, 0, 0, false, true},
      {"HTTP/\xD9\xA1.1", false, 0, 0, false, true},
      // Parts too long for 32 bits stop at the largest value instead of wrapping.
      {"HTTP/99999999999999999999.0", true, kMost, 0, false, false},
      {"HTTP/1." + std::string(5000, '9'), true, 1, kMost, false, false},
      {"HTTP/0." + std::string(5000, '9'), true, 0, kMost, false, true},
      {"HTTP/" + std::string(5000, '0') + "1.1", true, 1, 1, false, false},
  };
  for (const Case& c : cases) {
    const HttpVersion v = ReadHttpVersion(c.token);
    EXPECT_EQ(v.Readable, c.readable) << '"' << c.token << '"';
    EXPECT_EQ(v.Major, c.major) << '"' << c.token << '"';
    EXPECT_EQ(v.Minor, c.minor) << '"' << c.token << '"';
    EXPECT_EQ(v.Exact, c.exact) << '"' << c.token << '"';
    EXPECT_EQ(OlderThanHttp11(v), c.older) << '"' << c.token << '"';
    EXPECT_EQ(OlderThanHttp11(c.token), c.older) << '"' << c.token << '"';
  }
}

}  // namespace
}  // namespace netlace::genlib
