// Stress test support: a thread that watches the process's resident set for its peak.
#pragma once

#include <atomic>
#include <thread>

namespace netlace::stress {

/// Reads the resident set every few milliseconds from its own thread while it lives, so the
/// peak of a run is seen however briefly it lasted.
class RssSampler {
 public:
  RssSampler();
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;

  /// The highest resident set seen so far, in KiB.
  long PeakKb() const noexcept { return peak_.load(); }

 private:
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace netlace::stress
