// Stress test support: the run length, the process's memory and descriptor limit, and the
// percentiles that the figures print.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace netlace::stress {

/// True when NETLACE_STRESS=long asks for the full-size runs.
bool LongMode();

/// Picks the figure for the current mode.
template <typename T>
T Scaled(T shortRun, T longRun) {
  return LongMode() ? longRun : shortRun;
}

/// True in a build with AddressSanitizer, whose quarantine keeps freed memory resident, so
/// RSS figures are printed there but not held to a bound.
bool SanitizedBuild();

/// The resident set of this process in KiB (VmRSS of /proc/self/status).
long RssKb();

/// Gives the allocator's free memory back to the system first, then reads RssKb(): what is
/// still resident is memory that something holds, not the allocator's cache.
long TrimmedRssKb();

/// The bytes that the allocator has handed out and not had back, in KiB: unlike the resident
/// set it counts neither the allocator's cache nor thread stacks, so it shows exactly what
/// the process still holds.
long HeapInUseKb();
/// HeapInUseKb() in bytes.
long long HeapInUseBytes();

/// Raises the soft (and if need be the hard) limit of open descriptors to at least wanted;
/// returns the soft limit in force afterwards.
long RaiseDescriptorLimit(long wanted);

/// Round-trip times of requests, in microseconds.
using Latencies = std::vector<std::int64_t>;

/// The p-th percentile (0 to 100) of the samples, which it sorts; 0 when there are none.
std::int64_t Percentile(Latencies& samples, double p);

/// Microseconds between two points of the steady clock.
std::int64_t Micros(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to);

/// Prints one figure line, "stress: <name> = <value>", which docs/reliability.md quotes.
void Figure(const std::string& name, const std::string& value);
/// Prints one figure line with a number.
void Figure(const std::string& name, long long value);

}  // namespace netlace::stress
