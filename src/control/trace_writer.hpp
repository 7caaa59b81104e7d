// Internal header: turns trace texts into time-stamped, printable trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "control/event_dispatch.hpp"

namespace netlace {

/// The size of a time stamp of a time of day ("00042.50 ").
inline constexpr std::size_t kTraceStampSize = 9;

/// Writes trace lines: decides from the index which side a line belongs to, drops it when
/// that side is not traced, escapes every character outside 32 to 126 as [code], puts the
/// seconds since local midnight in front ("00000.00 ") and raises TraceClient or TraceServer.
/// Callers test On() before they build a text, so a disabled trace costs one test.
class TraceWriter {
 public:
  /// A source of the seconds since local midnight, replaceable for tests.
  using SecondsSinceMidnight = std::function<double()>;

  explicit TraceWriter(const EventDispatch& events);

  /// Switches the client side (index 0) on or off.
  void SetClient(bool on) noexcept { client_ = on; }
  /// Switches the server side (index 1 and up) on or off.
  void SetServer(bool on) noexcept { server_ = on; }
  /// True when a line for this index would be raised.
  bool On(int index) const noexcept { return index == 0 ? client_ : (index > 0 && server_); }
  /// Writes one trace line for index (nothing when the side is off).
  void Write(int index, std::string_view text) const { Write(index, {}, text, {}); }
  /// Writes one trace line of text between a prefix and a suffix, built straight into the
  /// line raised, so that a caller copies nothing first. Only text is escaped: prefix and
  /// suffix are printable, in the form they take on the line ("<-- ", "[10]").
  void Write(int index, std::string_view prefix, std::string_view text,
             std::string_view suffix) const {
    // Tested here, so that a side that is off costs its callers no call.
    if (On(index)) WriteOn(index, prefix, text, suffix);
  }
  /// Writes a line as Write does, for a text known to hold only characters 32 to 126 (a
  /// line the parser read as printable), which is then not looked through again.
  void WritePrintable(int index, std::string_view prefix, std::string_view text,
                      std::string_view suffix) const {
    if (On(index)) WritePrintableOn(index, prefix, text, suffix);
  }
  /// Replaces the clock (tests use a fixed time); an empty one is the local time of day.
  void SetClock(SecondsSinceMidnight clock) { clock_ = std::move(clock); }

  /// The escaped form of a text: printable characters as they are, others as [code]
  /// (genlib::TraceEscaped, which every trace line goes through).
  static std::string Escape(std::string_view text);
  /// The time stamp for a number of seconds: at least five digits, a point, two decimals
  /// and a space ("00042.50 ").
  static std::string TimeStamp(double seconds);
  /// Appends the time stamp for a number of seconds to out.
  static void AppendTimeStamp(double seconds, std::string& out);
  /// Seconds since local midnight now, with their fraction.
  static double LocalSecondsSinceMidnight();

 private:
  // The local time of day: the second and the nanoseconds into it.
  struct LocalTime {
    long secondOfDay;
    long nanoseconds;
  };
  static LocalTime LocalNow();
  // The local time of day in hundredths, the clock read only when the hundredth may have
  // changed since the last reading (see StampTicks).
  long long LocalHundredths() const;
  bool SameStamp() const;
  // The time stamp of now, formatted once per hundredth of a second.
  std::string_view Stamp() const;
  // Write and WritePrintable for a side that is on.
  void WriteOn(int index, std::string_view prefix, std::string_view text,
               std::string_view suffix) const;
  void WritePrintableOn(int index, std::string_view prefix, std::string_view text,
                        std::string_view suffix) const;
  // Builds and raises a line whose parts need no escaping.
  void RaisePlain(int index, std::string_view prefix, std::string_view text,
                  std::string_view suffix) const;
  void Raise(int index, const std::string& line) const;

  const EventDispatch& events_;
  bool client_ = false;
  bool server_ = false;
  // Empty for the local time of day, read without a call through the function.
  SecondsSinceMidnight clock_;
  // The hundredths of the last time stamp and its text: many lines share one.
  mutable long long stampHundredths_ = -1;
  // The local clock's last reading, in hundredths, and for how many processor ticks after
  // it the hundredth surely stays the same (0: read the clock for the next line).
  mutable long long localHundredths_ = -1;
  mutable std::uint64_t localTicks_ = 0;
  mutable std::uint64_t localTicksLeft_ = 0;
  // Room for the long form of a time that is no time of day, too.
  mutable char stamp_[32] = {};
  class Level;
  // The lines being raised, one per level: a handler that writes trace lines of its own
  // while it reads one gets the next level's text, never the one it was handed. Each keeps
  // its storage from line to line, so a line costs no allocation. The outermost level,
  // nearly always the only one, is kept apart from the deeper ones.
  mutable std::string outer_;
  mutable std::deque<std::string> inner_;
  mutable std::size_t depth_ = 0;
};

}  // namespace netlace
