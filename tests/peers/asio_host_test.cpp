// A host that runs an asio::io_context of its own, with the endpoint's loop made on it: curl,
// Chromium, a client call inside a Request handler, and an Asio timer of the host's through a
// long SendMessage.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <list>

#include "host_checks.hpp"

namespace netlace::peers {
namespace {

class AsioHostLoop : public HostLoop {
 public:
  explicit AsioHostLoop(asio::io_context& context) : context_(context) {}
  void Run() override {
    auto work = asio::make_work_guard(context_);
    context_.restart();
    context_.run();
  }
  void Quit() override { context_.stop(); }
  void Every(std::chrono::milliseconds period, std::function<void()> tick) override {
    timers_.emplace_back(context_);
    Arm(timers_.back(), asio::steady_timer::clock_type::now() + period, period, std::move(tick));
  }
  void Soon(std::function<void()> task) override { asio::post(context_, std::move(task)); }

 private:
  // On a fixed schedule: each expiry is the one before plus the period.
  static void Arm(asio::steady_timer& timer, asio::steady_timer::time_point at,
                  std::chrono::milliseconds period, std::function<void()> tick) {
    timer.expires_at(at);
    timer.async_wait([&timer, at, period, tick = std::move(tick)](const std::error_code& error) {
      if (error) return;
      tick();
      Arm(timer, at + period, period, tick);
    });
  }

  asio::io_context& context_;
  std::list<asio::steady_timer> timers_;
};

struct AsioHostServes : ::testing::Test {
  asio::io_context context{1};
  MessageLoop loop{context};
  AsioHostLoop host{context};
  Netlace endpoint{loop};
  HostRoutes routes{endpoint};
};

TEST_F(AsioHostServes, Curl) {
  CheckCurl(host, routes);
}

TEST_F(AsioHostServes, Chromium) {
  CheckChromium(host, routes);
}

TEST_F(AsioHostServes, ItsTimerTicksThroughATwoSecondSendMessage) {
  CheckTicksDuringWait(host, loop);
}

}  // namespace
}  // namespace netlace::peers
