// A host whose own loop is a plain poll(): curl, Chromium, a client call inside a Request
// handler, and the host's timer through a long SendMessage.
#include <gtest/gtest.h>

#include "host_checks.hpp"
#include "support/poll_host.hpp"

namespace netlace::peers {
namespace {

class PollHostLoop : public HostLoop {
 public:
  explicit PollHostLoop(MessageLoop& loop) : host_(loop) {}
  void Run() override { host_.Run(); }
  void Quit() override { host_.Quit(); }
  void Every(std::chrono::milliseconds period, std::function<void()> tick) override {
    host_.Every(period, std::move(tick));
  }
  void Soon(std::function<void()> task) override {
    host_.After(std::chrono::milliseconds(0), std::move(task));
  }

 private:
  testing::PollHost host_;
};

struct PollHostServes : ::testing::Test {
  MessageLoop loop;
  PollHostLoop host{loop};
  Netlace endpoint{loop};
  HostRoutes routes{endpoint};
};

TEST_F(PollHostServes, Curl) {
  CheckCurl(host, routes);
}

TEST_F(PollHostServes, Chromium) {
  CheckChromium(host, routes);
}

TEST_F(PollHostServes, ItsTimerTicksThroughATwoSecondSendMessage) {
  CheckTicksDuringWait(host, loop);
}

}  // namespace
}  // namespace netlace::peers
