#include "deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "netlace/message_loop.hpp"

namespace netlace::tools {

struct Deadline::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mutex
  bool armed = true;      // only read and written on the loop's thread
  std::thread thread;
};

Deadline::Deadline(MessageLoop& loop, std::optional<double> seconds) {
  if (!seconds) return;
  state_ = std::make_shared<State>();
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(*seconds));
  state_->thread = std::thread([state = state_, &loop, until] {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->wake.wait_until(lock, until, [&] { return state->stopping; })) return;
    // The task keeps the state alive; it runs on the loop's thread, where armed is read.
    loop.Post([state] {
      if (state->armed) throw DeadlinePassed{};
    });
  });
}

Deadline::~Deadline() {
  if (!state_) return;
  state_->armed = false;
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace netlace::tools
