#include "clock_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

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
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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

}  // namespace netlace::tools
