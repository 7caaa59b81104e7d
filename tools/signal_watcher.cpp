#include "signal_watcher.hpp"

#include <pthread.h>
#include <signal.h>

namespace netlace::tools {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void SignalWatcher::BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  thread_ = std::thread([this] {
    const sigset_t set = StopSignals();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    if (!closing_.load()) on_stop_();
  });
}

SignalWatcher::~SignalWatcher() {
  // The thread sits in sigwait() until a stop signal comes; one aimed at the thread itself
  // wakes it without reaching the rest of the process.
  closing_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace netlace::tools
