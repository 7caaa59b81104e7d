/*
 * Drives a message loop from a plain poll() and fires the host's timers beside it. Iterate serves
 * both Run and, as the wait hook, waits inside the loop, so a tick that waits enters it again.
 * Those nested iterations share one timer list.
 */
#include "support/poll_host.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

namespace netlace::testing {

PollHost::PollHost(MessageLoop& loop) : loop_(loop) {
  loop_.SetWaitHook([this](Clock::time_point) { Iterate(); });
}

PollHost::~PollHost() {
  loop_.SetWaitHook({});
}

void PollHost::Every(std::chrono::milliseconds period, std::function<void()> tick) {
  timers_.push_back(Timer{period, Clock::now() + period, std::move(tick)});
}

void PollHost::After(std::chrono::milliseconds delay, std::function<void()> task) {
  Timer timer{delay, Clock::now() + delay, std::move(task)};
  timer.once = true;
  timers_.push_back(std::move(timer));
}

void PollHost::Run() {
  quit_ = false;
  while (!quit_)
    Iterate();
}

void PollHost::Quit() {
  // The loop's Post wakes the descriptor from any thread.
  loop_.Post([this] { quit_ = true; });
}

void PollHost::Iterate() {
  const int loopTimeout = loop_.Timeout();
  const Clock::time_point start = Clock::now();
  Clock::time_point until =
      loopTimeout < 0 ? Clock::time_point::max() : start + std::chrono::milliseconds(loopTimeout);
  for (const Timer& timer : timers_) {
    // A running timer cannot fire, so its due time must not shorten the wait.
    if (!timer.running) until = std::min(until, timer.next);
  }
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    // Rounded up, so 1.2 ms becomes 2 and poll does not wake just before the timer is due.
    timeout = static_cast<int>(
        std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - start).count()));
  }
  pollfd descriptor{loop_.Descriptor(), POLLIN, 0};
  ++polls_;
  ::poll(&descriptor, 1, timeout);
  const Clock::time_point now = Clock::now();
  // A tick may wait, and the waits iterate again: the list is walked by index and a running
  // timer is skipped.
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    if (timers_[i].running || timers_[i].next > now) continue;
    if (timers_[i].once) {
      timers_[i].next = Clock::time_point::max();
    } else {
      // Skips missed periods: due at 100 with a period of 10, at time 125 the next is 130.
      while (timers_[i].next <= now)
        timers_[i].next += timers_[i].period;
    }
    timers_[i].running = true;
    // Holds the list and an index, since a tick may add timers and move the elements; the flag is
    // cleared even if the tick throws.
    struct Done {
      std::vector<Timer>& timers;
      std::size_t i;
      ~Done() { timers[i].running = false; }
    } done{timers_, i};
    // Copied for the same reason: the stored function could move while it runs.
    std::function<void()> tick = timers_[i].tick;
    tick();
  }
  if ((descriptor.revents & POLLIN) != 0 ||
      (loopTimeout >= 0 && now >= start + std::chrono::milliseconds(loopTimeout))) {
    loop_.DoEvents();
  }
}

}  // namespace netlace::testing
