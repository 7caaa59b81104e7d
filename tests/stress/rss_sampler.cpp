// Stress test support: the peak of the resident set.
#include "stress/rss_sampler.hpp"

#include <chrono>

#include "stress/stress_figures.hpp"

namespace netlace::stress {

RssSampler::RssSampler() {
  peak_ = RssKb();
  thread_ = std::thread([this] {
    while (!stop_) {
      const long now = RssKb();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

RssSampler::~RssSampler() {
  stop_ = true;
  thread_.join();
}

}  // namespace netlace::stress
