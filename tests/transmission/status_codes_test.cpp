// The reason phrases: every registered code has its own, everything else gets "???".
#include "transmission/status_codes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace netlace {
namespace {

TEST(StatusCodes, EveryRegisteredCodeHasItsPhraseAndNoOtherDoes) {
  // RFC 9110, section 15, and 429, 431, 451.
  const int registered[] = {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302,
                            303, 304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406,
                            407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 421,
                            422, 426, 429, 431, 451, 500, 501, 502, 503, 504, 505};
  // Index of the next registered code not yet met. It moves only on a match, so the list above
  // must stay in ascending order; a code out of order would stop all later matches.
  std::size_t next = 0;
  for (int status = 0; status <= 999; ++status) {
    const bool isRegistered = next < std::size(registered) && registered[next] == status;
    if (isRegistered) ++next;
    // Room for three digits and the terminating NUL, enough because the loop ends at 999. Small
    // values are padded, so 7 becomes "007".
    char text[4];
    std::snprintf(text, sizeof text, "%03d", status);
    EXPECT_EQ(ReasonPhrase(status) != "???", isRegistered) << status;
    EXPECT_EQ(ReasonPhrase(std::string_view(text)), ReasonPhrase(status)) << status;
  }
  EXPECT_EQ(ReasonPhrase(413), "Content Too Large");
  EXPECT_EQ(ReasonPhrase(422), "Unprocessable Content");
  EXPECT_EQ(ReasonPhrase(203), "Non-Authoritative Information");
  // Text counts as a code only if it is exactly three digits: these are too short, too long, or
  // contain a space, letter or sign.
  for (const char* text : {"", "20", "2000", " 200", "20x", "-20", "+99"})
    EXPECT_EQ(ReasonPhrase(std::string_view(text)), "???") << '"' << text << '"';
}

}  // namespace
}  // namespace netlace
