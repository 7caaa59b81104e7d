// Trace lines: escaping, the time stamp and the choice of event.
#include "control/trace_writer.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace netlace {

TraceWriter::TraceWriter(const EventDispatch& events)
    : events_(events), clock_(&TraceWriter::LocalSecondsSinceMidnight) {}

void TraceWriter::Write(int index, std::string_view text) const {
  if (!On(index)) return;
  std::string line = TimeStamp(clock_());
  line += Escape(text);
  if (index == 0) {
    events_.TraceClient(line);
  } else {
    events_.TraceServer(static_cast<std::int16_t>(index), line);
  }
}

std::string TraceWriter::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 32 && c <= 126) {
      out.push_back(ch);
    } else {
      char code[8];
      const int n = std::snprintf(code, sizeof code, "[%u]", static_cast<unsigned>(c));
      out.append(code, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::string TraceWriter::TimeStamp(double seconds) {
  // Rounded to the hundredth first, so 59.999 gives 00060.00 rather than 00059.100.
  const long long hundredths = std::llround(seconds * 100.0);
  char buffer[32];
  const int n =
      std::snprintf(buffer, sizeof buffer, "%05lld.%02lld ", hundredths / 100, hundredths % 100);
  return std::string(buffer, static_cast<std::size_t>(n));
}

double TraceWriter::LocalSecondsSinceMidnight() {
  // localtime_r is costly next to a trace line, so the local second of the day is worked out
  // once per wall-clock second and the fraction added to it.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t cachedSecond = -1;
  thread_local long cachedSecondOfDay = 0;
  if (now.tv_sec != cachedSecond) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    cachedSecond = now.tv_sec;
    cachedSecondOfDay = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  }
  return static_cast<double>(cachedSecondOfDay) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace netlace
