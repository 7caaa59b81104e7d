// The command-line host's times as text: ISO 8601 for trace lines, the access log's form.
#pragma once

#include <chrono>
#include <string>

namespace netlace::tools {

/// The wall-clock time as ISO 8601 in local time with microseconds and the zone's offset,
/// such as "2026-12-25T13:05:09.120345+01:00", for people who read a log later.
std::string IsoTime(std::chrono::system_clock::time_point time);

/// The wall-clock time in the form of the common log format, in UTC:
/// "25/Dec/2026:12:05:09 +0000". The month names are written out here, not taken from the
/// locale.
std::string LogTime(std::chrono::system_clock::time_point time);

}  // namespace netlace::tools
