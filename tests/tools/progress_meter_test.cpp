// The progress meter of `netlace get`: its line for each state of a download, and that it
// writes nothing unless it was switched on.
#include "progress_meter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace netlace::tools {
namespace {

TEST(ProgressMeter, TheLineShowsShareSizeRateAndTimeLeft) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    std::int64_t received;
    std::optional<std::int64_t> size;
    double seconds;
    const char* line;
  };
  const Case cases[] = {
      {0, 4096 * kMiB, 0, "  0%  0 B / 4.00 GiB  0 B/s  0:00:00"},
      {1024 * kMiB, 4096 * kMiB, 2, " 25%  1.00 GiB / 4.00 GiB  512.00 MiB/s  0:00:06 left"},
      {4095 * kMiB, 4096 * kMiB, 8, " 99%  4.00 GiB / 4.00 GiB  511.88 MiB/s  0:00:00 left"},
      {300 * kMiB, 300 * kMiB, 0.5, "100%  300.00 MiB / 300.00 MiB  600.00 MiB/s  0:00:01"},
      {1536, std::nullopt, 3725, "1.50 KiB  0 B/s  1:02:05"},
      {512, 0, 1, "512 B  512 B/s  0:00:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressMeter::Figures(c.received, c.size, c.seconds), c.line);
  }
  EXPECT_EQ(ProgressMeter::Bar(1, 4, 20), "###           25.0%");
  EXPECT_EQ(ProgressMeter::Bar(9, 4, 20), "############ 100.0%");
  EXPECT_EQ(ProgressMeter::Bar(2048, std::nullopt, 20), "2.00 KiB");
}

TEST(ProgressMeter, WritesOnlyWhenOnAndEndsItsLine) {
  for (const bool on : {false, true}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ProgressMeter meter(out, on, ProgressMeter::Style::kFigures);
    const auto start = ProgressMeter::Clock::now();
    meter.Begin(10, start);
    meter.Add(10);
    meter.End(start + std::chrono::seconds(1));
    meter.End(start + std::chrono::seconds(2));  // ended already: nothing more
    std::rewind(out);
    char text[256] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, n), on ? "\r100%  10 B / 10 B  10 B/s  0:00:01\n" : "");
  }
}

}  // namespace
}  // namespace netlace::tools
