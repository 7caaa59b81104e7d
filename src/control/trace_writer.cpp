// Trace lines: escaping, the time stamp and the choice of event.
#include "control/trace_writer.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define NETLACE_TRACE_TICKS 1
#endif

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
    ++writer_.depth_;
  }
  ~Level() {
    --writer_.depth_;
    if (line_->capacity() > kKeepCapacity) std::string().swap(*line_);
  }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  // The line of this level, holding what the last line of the level held: the writer sets
  // all of it.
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

// Copies a part of a line and returns the end of the copy. The prefixes and suffixes of
// nearly every line ("<-- ", "--> ", "[10]", "[13][10]") are four or eight bytes, copied
// without a call of memmove each.
inline char* CopyPart(std::string_view part, char* out) noexcept {
  switch (part.size()) {
    case 0:
      return out;
    case 4:
      std::memcpy(out, part.data(), 4);
      return out + 4;
    case 8:
      std::memcpy(out, part.data(), 8);
      return out + 8;
    default:
      return std::copy(part.begin(), part.end(), out);
  }
}

}  // namespace

// The stamp of the line before is still the time now: the local clock, read a moment ago, can
// not have reached another hundredth since (see LocalHundredths).
inline bool TraceWriter::SameStamp() const {
#if NETLACE_TRACE_TICKS
  return localTicksLeft_ != 0 && __rdtsc() - localTicks_ < localTicksLeft_ &&
         stampHundredths_ == localHundredths_ && !clock_;
#else
  return false;
#endif
}

void TraceWriter::WriteOn(int index, std::string_view prefix, std::string_view text,
                          std::string_view suffix) const {
  // Nothing to escape, as nearly always: the parts are copied one after the other.
  if (genlib::TracePrintableRun(text) == text.size()) {
    RaisePlain(index, prefix, text, suffix);
    return;
  }
  const Level level(*this);
  std::string& line = level.line();
  assert(genlib::TraceEscaped(prefix) == prefix && genlib::TraceEscaped(suffix) == suffix);
  const std::string_view stamp = Stamp();
  line.clear();
  line.reserve(stamp.size() + prefix.size() + text.size() + suffix.size() + 16);
  line.append(stamp);
  line.append(prefix);
  genlib::AppendTraceEscaped(text, line);
  line.append(suffix);
  Raise(index, line);
}

void TraceWriter::WritePrintableOn(int index, std::string_view prefix, std::string_view text,
                                   std::string_view suffix) const {
  assert(genlib::TracePrintableRun(text) == text.size());
  RaisePlain(index, prefix, text, suffix);
}

void TraceWriter::RaisePlain(int index, std::string_view prefix, std::string_view text,
                             std::string_view suffix) const {
  const Level level(*this);
  std::string& line = level.line();
  assert(genlib::TraceEscaped(prefix) == prefix && genlib::TraceEscaped(suffix) == suffix);
  const std::string_view stamp = SameStamp() ? std::string_view(stamp_, kTraceStampSize) : Stamp();
  // Sized once; from the last line's size, so that only what this line adds is filled first.
  line.resize(stamp.size() + prefix.size() + text.size() + suffix.size());
  char* out = line.data();
  if (stamp.size() == kTraceStampSize) {
    std::memcpy(out, stamp.data(), kTraceStampSize);
    out += kTraceStampSize;
  } else {
    out = std::copy(stamp.begin(), stamp.end(), out);
  }
  out = CopyPart(prefix, out);
  out = std::copy(text.begin(), text.end(), out);
  CopyPart(suffix, out);
  Raise(index, line);
}

void TraceWriter::Raise(int index, const std::string& line) const {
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
    // The local clock's reading is not this clock's.
    localTicksLeft_ = 0;
  } else {
    hundredths = LocalHundredths();
  }
  if (hundredths != stampHundredths_) {
    FormatStamp(hundredths, stamp_);
    stampHundredths_ = hundredths;
  }
  return std::string_view(stamp_, kTraceStampSize);
}

namespace {

#if NETLACE_TRACE_TICKS
// The processor's ticks per nanosecond, at the least: three quarters of the rate measured
// against the monotonic clock over at least 50 ms (and at most a second), or 0 while it is not
// known or the ticks cannot stand in for the clock. They can when the kernel keeps its own time by
// them (its clock source is "tsc"): they then run at one rate on every processor.
class TickRate {
 public:
  double PerNanosecond(std::uint64_t ticks) {
    if (!usable_ || settled_) return rate_;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t nanoseconds = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    if (firstNanoseconds_ < 0) {
      firstNanoseconds_ = nanoseconds;
      firstTicks_ = ticks;
      return 0.0;
    }
    const std::int64_t span = nanoseconds - firstNanoseconds_;
    if (span >= 50'000'000 && ticks > firstTicks_) {
      rate_ = 0.75 * static_cast<double>(ticks - firstTicks_) / static_cast<double>(span);
      // Measured over a second, the rate is as good as it gets.
      settled_ = span >= 1'000'000'000;
    }
    return rate_;
  }

 private:
  static bool KernelKeepsTimeByTicks() {
    std::FILE* source =
        std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (source == nullptr) return false;
    char name[16] = {};
    const bool read = std::fgets(name, sizeof name, source) != nullptr;
    std::fclose(source);
    return read && std::strcmp(name, "tsc\n") == 0;
  }

  bool usable_ = KernelKeepsTimeByTicks();
  bool settled_ = false;
  std::int64_t firstNanoseconds_ = -1;
  std::uint64_t firstTicks_ = 0;
  double rate_ = 0.0;
};
#endif

}  // namespace

// Reading the clock costs more than the rest of a short trace line, and nearly every line
// of a burst shows the same hundredth. The processor's tick counter, read for a fraction of
// that, tells whether the hundredth can have changed since the last reading: the clock is
// read again only once as much time may have passed as was left, at that reading, before the
// hundredth (or the second) changed. A line is thus stamped with the time it was written,
// to the hundredth, however long the handlers between two lines took.
long long TraceWriter::LocalHundredths() const {
#if NETLACE_TRACE_TICKS
  if (localTicksLeft_ != 0 && __rdtsc() - localTicks_ < localTicksLeft_) return localHundredths_;
#endif
  const LocalTime now = LocalNow();
  // The local clock is rounded to the hundredth in whole numbers.
  localHundredths_ = now.secondOfDay * 100LL + (now.nanoseconds + 5'000'000) / 10'000'000;
#if NETLACE_TRACE_TICKS
  localTicks_ = __rdtsc();
  thread_local TickRate rate;
  const double perNanosecond = rate.PerNanosecond(localTicks_);
  // The rounded hundredth changes 5 ms into each hundredth; the second's local reading is
  // worked out afresh (midnight, a change of offset); a microsecond is kept in hand.
  const long intoHundredth = (now.nanoseconds + 5'000'000) % 10'000'000;
  const long left = std::min(10'000'000 - intoHundredth, 1'000'000'000 - now.nanoseconds) - 1'000;
  localTicksLeft_ =
      left > 0 && perNanosecond > 0 ? static_cast<std::uint64_t>(left * perNanosecond) : 0;
#endif
  return localHundredths_;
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
