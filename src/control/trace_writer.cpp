// Trace lines: escaping, the time stamp and the choice of event.
#include "control/trace_writer.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "genlib/trace_escape.hpp"

namespace netlace {

TraceWriter::TraceWriter(const EventDispatch& events)
    : events_(events), clock_(&TraceWriter::LocalSecondsSinceMidnight) {}

namespace {

// Texts longer than this are not kept for the next line.
constexpr std::size_t kKeepCapacity = 16 * 1024;

// Claims the line of one level for as long as its event runs, also when a handler throws.
class Level {
 public:
  Level(std::deque<std::string>& lines, std::size_t& depth) : lines_(lines), depth_(depth) {
    if (lines_.size() <= depth_) lines_.emplace_back();
    line_ = &lines_[depth_];
    line_->clear();
    ++depth_;
  }
  ~Level() {
    --depth_;
    if (line_->capacity() > kKeepCapacity) std::string().swap(*line_);
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  std::string& line() const noexcept { return *line_; }

 private:
  std::deque<std::string>& lines_;
  std::size_t& depth_;
  std::string* line_;
};

}  // namespace

void TraceWriter::Write(int index, std::string_view text) const {
  if (!On(index)) return;
  const Level level(lines_, depth_);
  std::string& line = level.line();
  line.reserve(16 + text.size());
  AppendTimeStamp(clock_(), line);
  genlib::AppendTraceEscaped(text, line);
  if (index == 0) {
    events_.TraceClient(line);
  } else {
    events_.TraceServer(static_cast<std::int16_t>(index), line);
  }
}

std::string TraceWriter::Escape(std::string_view text) {
  return genlib::TraceEscaped(text);
}

std::string TraceWriter::TimeStamp(double seconds) {
  std::string out;
  AppendTimeStamp(seconds, out);
  return out;
}

void TraceWriter::AppendTimeStamp(double seconds, std::string& out) {
  // Rounded to the hundredth first, so 59.999 gives 00060.00 rather than 00059.100.
  const long long hundredths = std::llround(seconds * 100.0);
  if (hundredths < 0 || hundredths >= 10'000'000) {
    // Not a time of day; written the long way.
    char buffer[32];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%05lld.%02lld ", hundredths / 100, hundredths % 100);
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  // Five digits, a point, two decimals and a space.
  char stamp[9];
  long long rest = hundredths;
  for (int i = 7; i >= 0; --i) {
    if (i == 5) {
      stamp[i] = '.';
      continue;
    }
    stamp[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  out.append(stamp, 8);
  out.push_back(' ');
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
