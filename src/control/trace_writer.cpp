// Trace lines: escaping, the time stamp and the choice of event.
#include "control/trace_writer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "genlib/trace_escape.hpp"

namespace netlace {

TraceWriter::TraceWriter(const EventDispatch& events) : events_(events) {}

namespace {

// Texts longer than this are not kept for the next line.
constexpr std::size_t kKeepCapacity = 16 * 1024;

}  // namespace

// Claims the line of one level for as long as its event runs, also when a handler throws.
class TraceWriter::Level {
 public:
  explicit Level(const TraceWriter& writer) : writer_(writer) {
    if (writer_.depth_ == 0) {
      line_ = &writer_.outer_;
    } else {
      if (writer_.inner_.size() < writer_.depth_) writer_.inner_.emplace_back();
      line_ = &writer_.inner_[writer_.depth_ - 1];
    }
    line_->clear();
    ++writer_.depth_;
  }
  ~Level() {
    --writer_.depth_;
    if (line_->capacity() > kKeepCapacity) std::string().swap(*line_);
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  std::string& line() const noexcept { return *line_; }

 private:
  const TraceWriter& writer_;
  std::string* line_;
};

namespace {

// A time of day in hundredths has five digits before the point (the day ends at 86400.00).
constexpr bool IsTimeOfDay(long long hundredths) noexcept {
  return hundredths >= 0 && hundredths < 10'000'000;
}

// Five digits, a point, two decimals and a space, for a time of day in hundredths.
void FormatStamp(long long hundredths, char* stamp) noexcept {
  long long rest = hundredths;
  for (int i = 7; i >= 0; --i) {
    if (i == 5) {
      stamp[i] = '.';
      continue;
    }
    stamp[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  stamp[8] = ' ';
}

}  // namespace

void TraceWriter::Write(int index, std::string_view prefix, std::string_view text,
                        std::string_view suffix) const {
  if (!On(index)) return;
  const Level level(*this);
  std::string& line = level.line();
  assert(genlib::TraceEscaped(prefix) == prefix && genlib::TraceEscaped(suffix) == suffix);
  const std::string_view stamp = Stamp();
  if (genlib::TracePrintableRun(text) == text.size()) {
    // Nothing to escape, as nearly always: the parts are copied one after the other into the
    // line, sized once.
    line.resize(stamp.size() + prefix.size() + text.size() + suffix.size());
    char* out = line.data();
    for (const std::string_view part : {stamp, prefix, text, suffix})
      out = std::copy(part.begin(), part.end(), out);
  } else {
    line.reserve(stamp.size() + prefix.size() + text.size() + suffix.size() + 16);
    line.append(stamp);
    line.append(prefix);
    genlib::AppendTraceEscaped(text, line);
    line.append(suffix);
  }
  if (index == 0) {
    events_.TraceClient(line);
  } else {
    events_.TraceServer(static_cast<std::int16_t>(index), line);
  }
}

std::string_view TraceWriter::Stamp() const {
  long long hundredths;
  if (clock_) {
    const double seconds = clock_();
    hundredths = std::llround(seconds * 100.0);
    if (!IsTimeOfDay(hundredths)) {
      // Written the long way each time; the next time of day is formatted afresh.
      std::string stamp;
      AppendTimeStamp(seconds, stamp);
      stampHundredths_ = -1;
      return std::string_view(stamp_, stamp.copy(stamp_, sizeof stamp_));
    }
  } else {
    // The local clock is rounded to the hundredth in whole numbers.
    const LocalTime now = LocalNow();
    hundredths = now.secondOfDay * 100LL + (now.nanoseconds + 5'000'000) / 10'000'000;
  }
  if (hundredths != stampHundredths_) {
    FormatStamp(hundredths, stamp_);
    stampHundredths_ = hundredths;
  }
  return std::string_view(stamp_, kTraceStampSize);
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
  if (!IsTimeOfDay(hundredths)) {
    // Not a time of day; written the long way.
    char buffer[32];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%05lld.%02lld ", hundredths / 100, hundredths % 100);
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  char stamp[kTraceStampSize];
  FormatStamp(hundredths, stamp);
  out.append(stamp, kTraceStampSize);
}

double TraceWriter::LocalSecondsSinceMidnight() {
  const LocalTime now = LocalNow();
  return static_cast<double>(now.secondOfDay) + static_cast<double>(now.nanoseconds) / 1e9;
}

TraceWriter::LocalTime TraceWriter::LocalNow() {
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
  return {cachedSecondOfDay, now.tv_nsec};
}

}  // namespace netlace
