#include "genlib/http_date.hpp"

#include <ctime>

namespace netlace::genlib {

namespace {

constexpr const char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

// Division that rounds towards minus infinity, so that times before 1970 and negative carries
// land in the right day and month.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The Gregorian date and time of day of a count of seconds since 1970-01-01 00:00:00.
struct CivilTime {
  std::int64_t year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int weekday;  // 0 Sunday to 6 Saturday
};

constexpr CivilTime CivilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(days - FloorDiv(days + 4, 7) * 7 + 4);
  return {year,
          month,
          day,
          static_cast<int>(in_day / 3600),
          static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60),
          weekday};
}

// Seconds since 1970-01-01 of a local date-time read as if it were Greenwich time. Fields out
// of their ranges carry into the larger ones, so no input can index past a name table.
constexpr std::int64_t SecondsOf(const LocalDateTime& t) {
  const std::int64_t months = static_cast<std::int64_t>(t.year) * 12 + (t.month - 1);
  const std::int64_t year = FloorDiv(months, 12);
  const int month = static_cast<int>(months - year * 12) + 1;
  return DaysFromCivil(year, month, 1) * kSecondsPerDay +
         (static_cast<std::int64_t>(t.day) - 1) * kSecondsPerDay +
         static_cast<std::int64_t>(t.hour) * 3600 + static_cast<std::int64_t>(t.minute) * 60 +
         t.second;
}

CivilTime ToGreenwich(const LocalDateTime& local, const UtcOffsetSource& offset) {
  const std::int64_t minutes = offset ? offset(local) : 0;
  return CivilFromSeconds(SecondsOf(local) + minutes * 60);
}

// Writes value with at least width digits (a minus sign first when negative) and returns the
// position behind it. The buffer must hold 21 characters.
char* WriteNumber(char* out, std::int64_t value, int width) {
  char digits[20];
  int count = 0;
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  for (int pad = count; pad < width; ++pad)
    *out++ = '0';
  while (count > 0)
    *out++ = digits[--count];
  return out;
}

char* WriteName(char* out, const char (&name)[4]) {
  out[0] = name[0];
  out[1] = name[1];
  out[2] = name[2];
  return out + 3;
}

// Counts how many times c repeats at the start of text.
std::size_t RunLength(std::string_view text, char c) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == c)
    ++n;
  return n;
}

}  // namespace

std::int16_t SystemUtcOffsetMinutes(const LocalDateTime& local) {
  // The instant of a local time is found from the zone's offsets at two or three guesses with
  // localtime_r rather than with mktime: mktime reloads the zone on every call (several
  // microseconds when TZ is unset), and this runs once per response.
  const std::int64_t as_if_greenwich = SecondsOf(local);
  const auto offset_at = [](std::int64_t seconds, long& offset) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&when, &tm) == nullptr) return false;
    offset = tm.tm_gmtoff;
    return true;
  };
  // A time the C library cannot place is sent as if local time were Greenwich time.
  long first = 0;
  if (!offset_at(as_if_greenwich, first)) return 0;
  long second = 0;
  if (!offset_at(as_if_greenwich - first, second)) return 0;
  // The first guess reads the offset at the wrong instant only near a change between standard
  // and daylight-saving time; the offset in force at the second guess is then one that holds at
  // the local time (of a repeated hour, either; an hour that the change skips takes one of the
  // two offsets).
  return static_cast<std::int16_t>(-second / 60);
}

LocalDateTime NowLocal() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string LocalToGMT(const LocalDateTime& local, std::string_view pattern,
                       const UtcOffsetSource& offset) {
  const CivilTime t = ToGreenwich(local, offset);
  std::string result;
  result.reserve(pattern.size() + 8);
  char buffer[24];
  // "mm" reads as minutes right after an hour, as in "hh:mm", and as the month elsewhere.
  bool after_hour = false;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    const std::size_t run = RunLength(pattern.substr(i), c);
    char* end = buffer;
    switch (c) {
      case 'd':
        if (run >= 3) {
          end = WriteName(buffer, kDayNames[t.weekday]);
        } else {
          end = WriteNumber(buffer, t.day, static_cast<int>(run));
        }
        after_hour = false;
        break;
      case 'm':
        if (run >= 3) {
          end = WriteName(buffer, kMonthNames[t.month - 1]);
        } else {
          end = WriteNumber(buffer, after_hour ? t.minute : t.month, static_cast<int>(run));
        }
        after_hour = false;
        break;
      case 'y':
        end = run >= 3 ? WriteNumber(buffer, t.year, 4) : WriteNumber(buffer, t.year % 100, 2);
        after_hour = false;
        break;
      case 'h':
        end = WriteNumber(buffer, t.hour, static_cast<int>(run));
        after_hour = true;
        break;
      case 's':
        end = WriteNumber(buffer, t.second, static_cast<int>(run));
        after_hour = false;
        break;
      default:
        // Separators stand for themselves and keep an hour's claim on a following "mm".
        result.append(run, c);
        i += run;
        continue;
    }
    result.append(buffer, end);
    i += run;
  }
  return result;
}

std::string FormatGMTDate(const LocalDateTime& local, const UtcOffsetSource& offset) {
  // The same text as LocalToGMT with "ddd, dd mmm yyyy hh:mm:ss" and " GMT", written straight
  // into a buffer because every response carries one.
  const CivilTime t = ToGreenwich(local, offset);
  char buffer[64];
  char* out = WriteName(buffer, kDayNames[t.weekday]);
  *out++ = ',';
  *out++ = ' ';
  out = WriteNumber(out, t.day, 2);
  *out++ = ' ';
  out = WriteName(out, kMonthNames[t.month - 1]);
  *out++ = ' ';
  out = WriteNumber(out, t.year, 4);
  *out++ = ' ';
  out = WriteNumber(out, t.hour, 2);
  *out++ = ':';
  out = WriteNumber(out, t.minute, 2);
  *out++ = ':';
  out = WriteNumber(out, t.second, 2);
  *out++ = ' ';
  *out++ = 'G';
  *out++ = 'M';
  *out++ = 'T';
  return std::string(buffer, out);
}

}  // namespace netlace::genlib
