// The command-line host's progress meter for `netlace get`: one line on standard error,
// written over with a carriage return, as curl and wget show theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace netlace::tools {

/// Shows how far a download has come: the bytes so far, the rate and, when the size is
/// known, the share done, the size and the time left. It writes at most a few times a second,
/// and nothing unless it was switched on.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  /// The look of the meter: figures (curl's default) or a bar of '#' (curl's -#).
  enum class Style { kFigures, kBar };

  /// A meter that writes to out (standard error) when on is true.
  ProgressMeter(std::FILE* out, bool on, Style style, int width = 80)
      : out_(out), on_(on), style_(style), width_(width) {}

  /// Starts a body of size bytes (nothing when it is not known), at now.
  void Begin(std::optional<std::int64_t> size, Clock::time_point now = Clock::now());
  /// Counts bytes received; redraws the line when the last drawing is old enough.
  void Add(std::size_t bytes) {
    received_ += static_cast<std::int64_t>(bytes);
    if (on_ && active_ && ++calls_ % kClockEvery == 0) Tick(Clock::now(), false);
  }
  /// Draws the line a last time and ends it, when a body is under way.
  void End(Clock::time_point now = Clock::now());

  /// The text of the line for received of size bytes after seconds (the figures style).
  static std::string Figures(std::int64_t received, std::optional<std::int64_t> size,
                             double seconds);
  /// The text of the line in the bar style, width characters wide.
  static std::string Bar(std::int64_t received, std::optional<std::int64_t> size, int width);
  /// A byte count as people read it: "512 B", "1.50 KiB", "300.00 MiB", "4.00 GiB".
  static std::string Bytes(double count);

 private:
  // The clock is read once per this many pieces (a piece is 4 KiB or more).
  static constexpr unsigned kClockEvery = 16;
  void Tick(Clock::time_point now, bool last);

  std::FILE* out_;
  bool on_;
  Style style_;
  int width_;
  bool active_ = false;
  std::optional<std::int64_t> size_;
  std::int64_t received_ = 0;
  unsigned calls_ = 0;
  Clock::time_point start_{};
  Clock::time_point drawn_{};
  std::size_t drawnLength_ = 0;
};

}  // namespace netlace::tools
