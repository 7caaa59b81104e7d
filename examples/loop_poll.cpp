// Netlace on a host's own poll() loop, beside a timer of the host's that ticks every second.
// Usage: example_loop_poll [PORT]
#include <poll.h>
#include <netlace/netlace.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = netlace::MessageLoop::Clock;

class Hello : public netlace::NetlaceEvents {
 public:
  Hello(netlace::Netlace& endpoint, const int& ticks) : endpoint_(endpoint), ticks_(ticks) {}
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(
        nCID, "Hello from a poll() loop; it has ticked " + std::to_string(ticks_) + " times\n");
    endpoint_.SendResponse(nCID, netlace::Variant(200));
  }

 private:
  netlace::Netlace& endpoint_;
  const int& ticks_;
};

}  // namespace

int main(int argc, char** argv) {
  netlace::MessageLoop loop;
  int ticks = 0;
  Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);

  // One iteration of the host's loop: block until Netlace has work or the host's timer is
  // due, then serve both.
  auto iterate = [&] {
    const int netlaceTimeout = loop.Timeout();  // 0: ready now; -1: no limit
    const auto untilTick =
        std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    int timeout = static_cast<int>(std::max<long long>(0, untilTick));
    if (netlaceTimeout >= 0) timeout = std::min(timeout, netlaceTimeout);
    pollfd netlaceFd{loop.Descriptor(), POLLIN, 0};
    poll(&netlaceFd, 1, timeout);
    if (Clock::now() >= nextTick) {
      ++ticks;
      nextTick += std::chrono::seconds(1);
    }
    // DoEvents never blocks; with nothing ready it costs one look at the kernel.
    if ((netlaceFd.revents & POLLIN) != 0 || netlaceTimeout == 0) loop.DoEvents();
  };
  // Inside Netlace's waits (SendResponse, SendMessage, ...) the same iteration runs, so the
  // timer keeps its time while a wait lasts.
  loop.SetWaitHook([&](Clock::time_point) { iterate(); });

  netlace::Netlace endpoint(loop);
  Hello hello(endpoint, ticks);
  endpoint.SetEvents(&hello);
  endpoint.LocalPort(netlace::Variant(argc > 1 ? std::atoi(argv[1]) : 0));
  std::printf("http://127.0.0.1:%d/\n", static_cast<int>(endpoint.LocalPort().ToLong()));
  std::fflush(stdout);
  for (;;)
    iterate();
}
