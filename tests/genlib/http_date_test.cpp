#include "genlib/http_date.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace netlace::genlib {
namespace {

UtcOffsetSource Fixed(std::int16_t minutes) {
  return [minutes](const LocalDateTime&) { return minutes; };
}

struct DateCase {
  LocalDateTime local;
  std::int16_t offset;
  const char* expected;
};

TEST(FormatGMTDate, MovesLocalTimeByTheZoneOffset) {
  const DateCase cases[] = {
      // Five hours west: across midnight, the month end and the year end.
      {{2003, 12, 31, 23, 30, 0}, 300, "Thu, 01 Jan 2004 04:30:00 GMT"},
      // One hour east in summer time: back across the first of the month into a leap day.
      {{2004, 3, 1, 1, 15, 0}, -120, "Sun, 29 Feb 2004 23:15:00 GMT"},
      // Ten hours east without daylight-saving time.
      {{2004, 3, 3, 22, 5, 9}, -600, "Wed, 03 Mar 2004 12:05:09 GMT"},
      {{2004, 1, 1, 9, 59, 59}, -600, "Wed, 31 Dec 2003 23:59:59 GMT"},
      // Half-hour zones move the time by exactly five hours thirty.
      {{2004, 3, 3, 17, 35, 9}, -330, "Wed, 03 Mar 2004 12:05:09 GMT"},
      {{2004, 1, 1, 5, 29, 59}, -330, "Wed, 31 Dec 2003 23:59:59 GMT"},
      // Greenwich itself, and the end of February outside leap years and in 2000.
      {{2004, 3, 3, 12, 5, 9}, 0, "Wed, 03 Mar 2004 12:05:09 GMT"},
      {{2003, 2, 28, 23, 0, 0}, 60, "Sat, 01 Mar 2003 00:00:00 GMT"},
      {{1900, 2, 28, 23, 0, 0}, 60, "Thu, 01 Mar 1900 00:00:00 GMT"},
      {{2000, 2, 28, 23, 0, 0}, 60, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {{1969, 12, 31, 23, 59, 59}, 0, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {{9999, 12, 31, 0, 0, 0}, 0, "Fri, 31 Dec 9999 00:00:00 GMT"},
      {{1000, 1, 1, 0, 0, 0}, 0, "Wed, 01 Jan 1000 00:00:00 GMT"},
      // Every weekday name once.
      {{2004, 3, 1, 12, 0, 0}, 0, "Mon, 01 Mar 2004 12:00:00 GMT"},
      {{2004, 3, 2, 12, 0, 0}, 0, "Tue, 02 Mar 2004 12:00:00 GMT"},
      {{2004, 3, 5, 12, 0, 0}, 0, "Fri, 05 Mar 2004 12:00:00 GMT"},
      {{2004, 3, 6, 12, 0, 0}, 0, "Sat, 06 Mar 2004 12:00:00 GMT"},
  };
  for (const DateCase& c : cases) {
    const std::string date = FormatGMTDate(c.local, Fixed(c.offset));
    EXPECT_EQ(date, c.expected) << "offset " << c.offset;
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(LocalToGMT(c.local, "ddd, dd mmm yyyy hh:mm:ss", Fixed(c.offset)) + " GMT", date);
  }
}

TEST(FormatGMTDate, NamesEveryMonthInEnglish) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int month = 1; month <= 12; ++month) {
    const std::string date = FormatGMTDate({2010, month, 15, 8, 0, 0}, Fixed(0));
    EXPECT_EQ(date.substr(8, 3), names[month - 1]) << date;
  }
}

TEST(FormatGMTDate, IgnoresTheLocale) {
  const std::string before = FormatGMTDate({2004, 3, 3, 12, 5, 9}, Fixed(0));
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  const std::string after = FormatGMTDate({2004, 3, 3, 12, 5, 9}, Fixed(0));
  std::setlocale(LC_ALL, saved.c_str());
  if (!switched) GTEST_SKIP() << "no non-English locale is installed";
  EXPECT_EQ(after, before);
  EXPECT_EQ(after, "Wed, 03 Mar 2004 12:05:09 GMT");
}

TEST(LocalToGMT, ReadsMinutesAfterAnHourAndMonthsElsewhere) {
  const LocalDateTime t{2004, 3, 7, 9, 5, 4};
  EXPECT_EQ(LocalToGMT(t, "yyyy-mm-dd hh:mm:ss", Fixed(0)), "2004-03-07 09:05:04");
  EXPECT_EQ(LocalToGMT(t, "dd/mm/yy", Fixed(0)), "07/03/04");
  EXPECT_EQ(LocalToGMT(t, "ddd mmm", Fixed(-60)), "Sun Mar");
  EXPECT_EQ(LocalToGMT(t, "", Fixed(0)), "");
}

TEST(LocalToGMT, CarriesFieldsOutOfRange) {
  // Values outside their ranges carry rather than index past a name table.
  EXPECT_EQ(FormatGMTDate({2003, 13, 1, 0, 0, 0}, Fixed(0)), "Thu, 01 Jan 2004 00:00:00 GMT");
  EXPECT_EQ(FormatGMTDate({2004, 0, 1, 0, 0, 0}, Fixed(0)), "Mon, 01 Dec 2003 00:00:00 GMT");
  EXPECT_EQ(FormatGMTDate({2004, 2, 30, 0, 0, 0}, Fixed(0)), "Mon, 01 Mar 2004 00:00:00 GMT");
  EXPECT_EQ(FormatGMTDate({2004, 3, 1, 0, 0, 60}, Fixed(0)), "Mon, 01 Mar 2004 00:01:00 GMT");
}

TEST(SystemUtcOffsetMinutes, AgreesWithTheCLibrary) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  std::tm utc{};
  ASSERT_NE(gmtime_r(&now, &utc), nullptr);
  const LocalDateTime t{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour,        local.tm_min,     local.tm_sec};
  EXPECT_EQ(SystemUtcOffsetMinutes(t), -local.tm_gmtoff / 60);

  // With the system's offset, the present local time formats as the present Greenwich time.
  const LocalDateTime u{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                        utc.tm_hour,        utc.tm_min,     utc.tm_sec};
  EXPECT_EQ(FormatGMTDate(t), FormatGMTDate(u, Fixed(0)));
}

// Sets the process's TZ for one test and puts the previous value back afterwards. POSIX rule
// strings need no time-zone database, so this works on any machine.
class ZoneRule {
 public:
  explicit ZoneRule(const char* rule) {
    const char* previous = std::getenv("TZ");
    had_ = previous != nullptr;
    if (had_) previous_ = previous;
    setenv("TZ", rule, 1);
    tzset();
  }
  ~ZoneRule() {
    if (had_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneRule(const ZoneRule&) = delete;
  ZoneRule& operator=(const ZoneRule&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

TEST(SystemUtcOffsetMinutes, IncludesDaylightSavingTime) {
  {
    const ZoneRule zone("EST5EDT,M4.1.0,M10.5.0");
    EXPECT_EQ(SystemUtcOffsetMinutes({2004, 1, 15, 12, 0, 0}), 300);
    EXPECT_EQ(SystemUtcOffsetMinutes({2004, 7, 15, 12, 0, 0}), 240);
    EXPECT_EQ(FormatGMTDate({2003, 12, 31, 23, 30, 0}), "Thu, 01 Jan 2004 04:30:00 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 7, 1, 22, 0, 0}), "Fri, 02 Jul 2004 02:00:00 GMT");
    // Around the change to summer time on 4 April 2004 at 02:00 local (07:00 GMT), and back on
    // 31 October at 02:00 summer time (06:00 GMT).
    EXPECT_EQ(FormatGMTDate({2004, 4, 4, 1, 59, 59}), "Sun, 04 Apr 2004 06:59:59 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 4, 4, 3, 0, 0}), "Sun, 04 Apr 2004 07:00:00 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 10, 31, 0, 59, 59}), "Sun, 31 Oct 2004 04:59:59 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 10, 31, 2, 0, 0}), "Sun, 31 Oct 2004 07:00:00 GMT");
  }
  {
    const ZoneRule zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(SystemUtcOffsetMinutes({2004, 1, 15, 12, 0, 0}), -60);
    EXPECT_EQ(SystemUtcOffsetMinutes({2004, 7, 15, 12, 0, 0}), -120);
    // Around the change to summer time on 28 March 2004 at 02:00 local (01:00 GMT).
    EXPECT_EQ(FormatGMTDate({2004, 3, 28, 1, 59, 59}), "Sun, 28 Mar 2004 00:59:59 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 3, 28, 3, 0, 0}), "Sun, 28 Mar 2004 01:00:00 GMT");
    // And back on 31 October 2004 at 03:00 summer time (01:00 GMT).
    EXPECT_EQ(FormatGMTDate({2004, 10, 31, 1, 59, 59}), "Sat, 30 Oct 2004 23:59:59 GMT");
    EXPECT_EQ(FormatGMTDate({2004, 10, 31, 3, 0, 0}), "Sun, 31 Oct 2004 02:00:00 GMT");
  }
  {
    const ZoneRule zone("IST-5:30");
    EXPECT_EQ(SystemUtcOffsetMinutes({2004, 3, 3, 17, 35, 9}), -330);
    EXPECT_EQ(FormatGMTDate({2004, 3, 3, 17, 35, 9}), "Wed, 03 Mar 2004 12:05:09 GMT");
  }
}

TEST(SystemUtcOffsetMinutes, GivesAnOffsetThatHoldsForEveryLocalTimeOfAYear) {
  // Every quarter hour of 2004, read as local time, must come back as the same instant: the
  // offset found has to be the one in force, also right beside the changes of summer time (in
  // the repeated hour either offset holds, and this accepts both).
  for (const char* rule : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M4.1.0,M10.5.0",
                           "NZST-12NZDT,M10.1.0,M3.3.0/3", "IST-5:30"}) {
    const ZoneRule zone(rule);
    const std::time_t start = 1072915200;  // 2004-01-01 00:00:00 GMT
    for (std::time_t t = start; t < start + 366 * 86400; t += 900) {
      std::tm tm{};
      ASSERT_NE(localtime_r(&t, &tm), nullptr);
      const LocalDateTime local{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour,        tm.tm_min,     tm.tm_sec};
      const std::time_t back = t + tm.tm_gmtoff + SystemUtcOffsetMinutes(local) * 60;
      std::tm again{};
      ASSERT_NE(localtime_r(&back, &again), nullptr);
      ASSERT_TRUE(again.tm_hour == tm.tm_hour && again.tm_min == tm.tm_min &&
                  again.tm_mday == tm.tm_mday)
          << rule << " at " << t;
    }
  }
}

TEST(NowLocal, MatchesTheCLibrarysLocalTime) {
  const std::time_t before = std::time(nullptr);
  const LocalDateTime now = NowLocal();
  std::tm tm{};
  ASSERT_NE(localtime_r(&before, &tm), nullptr);
  EXPECT_EQ(now.year, tm.tm_year + 1900);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.day, 1);
  EXPECT_LE(now.day, 31);
}

}  // namespace
}  // namespace netlace::genlib
