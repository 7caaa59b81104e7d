// Internal header: the HTTP date of the Date header.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace netlace::genlib {

/// A local date and time, to the second.
struct LocalDateTime {
  int year;    ///< four digits
  int month;   ///< 1 to 12
  int day;     ///< 1 to 31
  int hour;    ///< 0 to 23
  int minute;  ///< 0 to 59
  int second;  ///< 0 to 59
};

/// Gives the minutes to add to a local time to reach Greenwich time, daylight-saving time
/// included (five hours west: 300; one hour east in summer time: -120).
using UtcOffsetSource = std::function<std::int16_t(const LocalDateTime&)>;

/// The offset from the C library's idea of local time (localtime_r's tm_gmtoff).
std::int16_t SystemUtcOffsetMinutes(const LocalDateTime& local);

/// The present local date and time.
LocalDateTime NowLocal();

/// Moves a local date-time to Greenwich time by the offset and formats it with pattern
/// ("ddd, dd mmm yyyy hh:mm:ss" is the one pattern the component uses).
std::string LocalToGMT(const LocalDateTime& local, std::string_view pattern,
                       const UtcOffsetSource& offset = SystemUtcOffsetMinutes);
/// The HTTP date, such as "Wed, 03 Mar 2004 12:05:09 GMT" (English names whatever the locale).
std::string FormatGMTDate(const LocalDateTime& local,
                          const UtcOffsetSource& offset = SystemUtcOffsetMinutes);

}  // namespace netlace::genlib
