#include "clock_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "genlib/http_date.hpp"

namespace netlace::tools {
namespace {

// Splits a time into whole seconds since the epoch and the microseconds after them.
void Split(std::chrono::system_clock::time_point time, std::time_t& seconds, long& micros) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  long long count = since.count();
  long long whole = count / 1'000'000;
  long long rest = count % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --whole;
  }
  seconds = static_cast<std::time_t>(whole);
  micros = static_cast<long>(rest);
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads what an HTTP date has at the position of text: fixed-width numbers, a month name,
// exact separators. Every read moves on; the first that fails makes the reader fail.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool Ok() const noexcept { return ok_; }
  bool AtEnd() const noexcept { return ok_ && at_ == text_.size(); }

  // Skips the day name: letters up to the separator given.
  void SkipName(char separator) {
    while (ok_ && at_ < text_.size() && text_[at_] != separator)
      ++at_;
    Expect(std::string_view(&separator, 1));
  }
  void Expect(std::string_view exact) {
    if (!ok_ || text_.substr(at_, exact.size()) != exact) ok_ = false;
    if (ok_) at_ += exact.size();
  }
  int Number(std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; ok_ && i < digits; ++i, ++at_) {
      if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_[at_] - '0');
    }
    return value;
  }
  // A day of asctime's form: two digits, or a space and one.
  int PaddedDay() {
    if (ok_ && at_ < text_.size() && text_[at_] == ' ') {
      ++at_;
      return Number(1);
    }
    return Number(2);
  }
  int Month() {
    for (int m = 0; ok_ && m < 12; ++m) {
      if (text_.substr(at_, 3) == kMonths[m]) {
        at_ += 3;
        return m;
      }
    }
    ok_ = false;
    return 0;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The seconds of a Greenwich date and time, when every field lies in its range.
std::optional<std::time_t> Seconds(int year, int month, int day, int hour, int minute, int second) {
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second == 60 ? 59 : second;  // a leap second reads as the second before it
  const std::time_t seconds = timegm(&tm);
  // A day past the month's end (31 Feb) would carry into the next month: refused.
  if (tm.tm_mday != day) return std::nullopt;
  return seconds;
}

// A two-digit year in the century that puts it within 50 years of the present one.
int InNearestCentury(int two_digits) {
  std::tm now{};
  const std::time_t present = std::time(nullptr);
  gmtime_r(&present, &now);
  const int this_year = now.tm_year + 1900;
  int year = this_year - this_year % 100 + two_digits;
  if (year > this_year + 50) year -= 100;
  if (year <= this_year - 50) year += 100;
  return year;
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = 0;
  long micros = 0;
  Split(time, seconds, micros);
  std::tm local{};
  localtime_r(&seconds, &local);
  const long offset = local.tm_gmtoff;
  const long offset_minutes = std::labs(offset) / 60;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, micros, offset < 0 ? '-' : '+', offset_minutes / 60,
                offset_minutes % 60);
  return buffer;
}

std::string LogTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = 0;
  long micros = 0;
  Split(time, seconds, micros);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02d/%s/%04d:%02d:%02d:%02d +0000", utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

std::string HttpTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const genlib::LocalDateTime time{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                   utc.tm_hour,        utc.tm_min,     utc.tm_sec};
  return genlib::FormatGMTDate(time,
                               [](const genlib::LocalDateTime&) -> std::int16_t { return 0; });
}

std::optional<std::time_t> ParseHttpTime(std::string_view text) {
  const std::size_t comma = text.find(',');
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  const auto read_clock = [&](DateReader& reader) {
    hour = reader.Number(2);
    reader.Expect(":");
    minute = reader.Number(2);
    reader.Expect(":");
    second = reader.Number(2);
  };
  DateReader reader(text);
  if (comma != std::string_view::npos) {
    // IMF-fixdate, "Fri, 25 Dec 2026 12:05:09 GMT", or RFC 850's form with the full day
    // name, "Friday, 25-Dec-26 12:05:09 GMT".
    const bool fixdate = comma == 3;
    const std::string_view between = fixdate ? " " : "-";
    reader.SkipName(',');
    reader.Expect(" ");
    day = reader.Number(2);
    reader.Expect(between);
    month = reader.Month();
    reader.Expect(between);
    year = reader.Number(fixdate ? 4 : 2);
    reader.Expect(" ");
    read_clock(reader);
    reader.Expect(" GMT");
    if (!fixdate) year = InNearestCentury(year);
  } else {
    // asctime: "Fri Dec 25 12:05:09 2026", a day below 10 with a space before it.
    reader.SkipName(' ');
    month = reader.Month();
    reader.Expect(" ");
    day = reader.PaddedDay();
    reader.Expect(" ");
    read_clock(reader);
    reader.Expect(" ");
    year = reader.Number(4);
  }
  if (!reader.AtEnd()) return std::nullopt;
  return Seconds(year, month, day, hour, minute, second);
}

}  // namespace netlace::tools
