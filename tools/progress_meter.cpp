// The progress meter of `netlace get`.
#include "progress_meter.hpp"

#include <algorithm>
#include <cmath>

namespace netlace::tools {
namespace {

// The meter is redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(250);

// The format must take exactly one double; a result of more than 31 characters is cut off.
std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Seconds as h:mm:ss.
std::string Duration(double seconds) {
  // Rounds to the nearest second and raises negative values to zero: 3725.4 becomes 3725 and
  // prints as 1:02:05.
  const auto whole = static_cast<long long>(std::max(0.0, std::round(seconds)));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

}  // namespace

std::string ProgressMeter::Bytes(double count) {
  if (count < 1024) return Format("%.0f B", count);
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // The count is at least 1024 here, so the loop runs at least once and the index leaves -1. 1536
  // gives "1.50 KiB"; past TiB the number just grows.
  int unit = -1;
  while (count >= 1024 && unit < 3) {
    count /= 1024;
    ++unit;
  }
  return Format("%.2f ", count) + kUnits[unit];
}

std::string ProgressMeter::Figures(std::int64_t received, std::optional<std::int64_t> size,
                                   double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  std::string line;
  if (size && *size > 0) {
    // Capped at 100 and rounded down, so 999 of 1000 bytes shows 99% and not 100%.
    const double share = 100.0 * static_cast<double>(received) / static_cast<double>(*size);
    line = Format("%3.0f%%", std::floor(std::min(share, 100.0))) + "  " +
           Bytes(static_cast<double>(received)) + " / " + Bytes(static_cast<double>(*size));
  } else {
    line = Bytes(static_cast<double>(received));
  }
  line += "  " + Bytes(rate) + "/s";
  // Time left at the average rate so far: 250 of 1000 bytes in 5 seconds is 50 a second, so
  // 0:00:15 left. Otherwise the elapsed time is shown.
  if (size && *size > received && rate > 0) {
    line += "  " + Duration(static_cast<double>(*size - received) / rate) + " left";
  } else {
    line += "  " + Duration(seconds);
  }
  return line;
}

std::string ProgressMeter::Bar(std::int64_t received, std::optional<std::int64_t> size, int width) {
  if (!size || *size <= 0) return Bytes(static_cast<double>(received));
  const double share = std::min(1.0, static_cast<double>(received) / static_cast<double>(*size));
  const std::string figure = Format(" %5.1f%%", 100.0 * share);
  // One column stays free so that the line does not wrap, which a carriage return could not undo.
  // With a width of 80 and a figure of 7 characters, room is 72 and half the size draws 36 marks.
  const int room = std::max(1, width - 1 - static_cast<int>(figure.size()));
  const int done = static_cast<int>(share * room);
  return std::string(static_cast<std::size_t>(done), '#') +
         std::string(static_cast<std::size_t>(room - done), ' ') + figure;
}

void ProgressMeter::Begin(std::optional<std::int64_t> size, Clock::time_point now) {
  // Finishes a meter still active, and must come before the resets because its last line is drawn
  // from the old values.
  End(now);
  size_ = size;
  received_ = 0;
  calls_ = 0;
  start_ = now;
  // Counts as a draw, so the first line waits for the redraw interval.
  drawn_ = now;
  drawnLength_ = 0;
  active_ = on_;
}

void ProgressMeter::End(Clock::time_point now) {
  if (!active_) return;
  Tick(now, true);
  active_ = false;
}

void ProgressMeter::Tick(Clock::time_point now, bool last) {
  if (!last && now - drawn_ < kRedraw) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string line =
      style_ == Style::kBar ? Bar(received_, size_, width_) : Figures(received_, size_, seconds);
  // Spaces over what a longer line before left on the terminal.
  const std::size_t pad = drawnLength_ > line.size() ? drawnLength_ - line.size() : 0;
  // The padding is an empty string printed in a field of pad columns: after a line of 40
  // characters, one of 34 gets 6 spaces.
  std::fprintf(out_, "\r%s%*s%s", line.c_str(), static_cast<int>(pad), "", last ? "\n" : "");
  // Without a newline, a buffered stream could hold the line back.
  std::fflush(out_);
  drawnLength_ = line.size();
}

}  // namespace netlace::tools
