// The command-line host's times as text: ISO 8601 for trace lines, the access log's form,
// and the HTTP date of file validators.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// The wall-clock time as ISO 8601 in local time with microseconds and the zone's offset,
/// such as "2026-12-25T13:05:09.120345+01:00", for people who read a log later.
std::string IsoTime(std::chrono::system_clock::time_point time);

/// The wall-clock time in the form of the common log format, in UTC:
/// "25/Dec/2026:12:05:09 +0000". The month names are written out here, not taken from the
/// locale.
std::string LogTime(std::chrono::system_clock::time_point time);

/// Seconds since the epoch as an HTTP date in its preferred form (IMF-fixdate), such as
/// "Fri, 25 Dec 2026 12:05:09 GMT", for Last-Modified.
std::string HttpTime(std::time_t seconds);

/// The seconds since the epoch of an HTTP date in any of its three forms (IMF-fixdate,
/// RFC 850's "Friday, 25-Dec-26 12:05:09 GMT", asctime's "Fri Dec 25 12:05:09 2026"), as
/// If-Modified-Since carries it; nothing for any other text. The day name is not checked,
/// and a two-digit year is taken within 50 years of the present one.
std::optional<std::time_t> ParseHttpTime(std::string_view text);

}  // namespace netlace::tools
