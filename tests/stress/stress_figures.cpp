// Stress test support: run length, memory, descriptor limit, percentiles.
#include "stress/stress_figures.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/sanitized_build.hpp"

namespace netlace::stress {

// Unset, or set to anything but exactly "long", means the short run.
bool LongMode() {
  const char* mode = std::getenv("NETLACE_STRESS");
  return mode != nullptr && std::strcmp(mode, "long") == 0;
}

bool SanitizedBuild() {
  return netlace::testing::BuiltWithAddressSanitizer();
}

// Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops at the unit,
// so "VmRSS:  5120 kB" gives 5120. Returns -1 when no such line can be read.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long TrimmedRssKb() {
  malloc_trim(0);
  return RssKb();
}

long HeapInUseKb() {
  return static_cast<long>(HeapInUseBytes() / 1024);
}

long long HeapInUseBytes() {
  // Large blocks are mapped on their own and counted in hblkhd, not in uordblks, so the sum needs
  // both.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

// Never lowers a limit that is already high enough. Callers must compare the result with what they
// need: it can be below wanted, and is -1 when the limit cannot be read.
long RaiseDescriptorLimit(long wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (static_cast<long>(limit.rlim_cur) >= wanted) return static_cast<long>(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(wanted);
  // Raising the hard limit needs privilege; without it the soft limit goes as far as the
  // hard one allows.
  if (raised.rlim_max < raised.rlim_cur) raised.rlim_max = raised.rlim_cur;
  // With wanted 20000, soft 1024 and hard 4096, a refused first try is followed by a request for
  // 4096.
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = limit.rlim_max;
    raised.rlim_max = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<long>(limit.rlim_cur);
}

std::int64_t Percentile(Latencies& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Takes the nearest rank without interpolating: for 60 samples, p99 gives 58.41 and so index 58,
  // and p100 gives index 59, the largest.
  const double rank = p / 100.0 * static_cast<double>(samples.size() - 1);
  return samples[static_cast<std::size_t>(rank + 0.5)];
}

std::int64_t Micros(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

void Figure(const std::string& name, const std::string& value) {
  std::printf("stress: %s = %s\n", name.c_str(), value.c_str());
  // Leaves no buffered text that a later fork would copy and print a second time.
  std::fflush(stdout);
}

void Figure(const std::string& name, long long value) {
  Figure(name, std::to_string(value));
}

}  // namespace netlace::stress
