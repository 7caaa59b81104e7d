#include "netlace/message_loop.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netlace {
namespace {

using namespace std::chrono_literals;
using Clock = MessageLoop::Clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(MessageLoopTest, WaitEndsAfterTheNoticeThatMakesItsConditionTrue) {
  MessageLoop loop;
  std::vector<std::string> ran;
  bool done = false;
  loop.Post([&] { ran.push_back("first"); });
  loop.Post([&] {
    ran.push_back("second");
    done = true;
  });
  loop.Post([&] { ran.push_back("third"); });

  EXPECT_TRUE(loop.WaitFor([&] { return done; }, 5s));
  // The condition is tested after every notice, so the third is still waiting.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  loop.DoEvents();
  EXPECT_EQ(ran.size(), 3u);
}

TEST(MessageLoopTest, WaitReturnsAtItsDeadlineWhenTheConditionNeverHolds) {
  MessageLoop loop;
  const auto start = Clock::now();
  EXPECT_FALSE(loop.WaitFor([] { return false; }, 50ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  // A condition that already holds returns at once, with nothing delivered.
  bool ran = false;
  loop.Post([&] { ran = true; });
  EXPECT_TRUE(loop.WaitFor([] { return true; }, 5s));
  EXPECT_FALSE(ran);
}

TEST(MessageLoopTest, AnIdleWaitUsesNoCpu) {
  MessageLoop loop;
  const double before = CpuSeconds();
  EXPECT_FALSE(loop.WaitFor([] { return false; }, 1s));
  EXPECT_LT(CpuSeconds() - before, 0.1);
}

TEST(MessageLoopTest, PostFromAnotherThreadWakesABlockedWait) {
  MessageLoop loop;
  bool posted = false;
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    loop.Post([&] { posted = true; });
  });
  const auto start = Clock::now();
  EXPECT_TRUE(loop.WaitFor([&] { return posted; }, 10s));
  EXPECT_LT(Clock::now() - start, 5s);
  other.join();
}

TEST(MessageLoopTest, RunDeliversUntilQuitFromAnotherThread) {
  MessageLoop loop;
  int ran = 0;
  loop.Post([&] { ++ran; });
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  other.join();
  EXPECT_EQ(ran, 1);
  // Run can be started again after a Quit.
  loop.Post([&] { loop.Quit(); });
  loop.Run();
}

TEST(MessageLoopTest, DoEventsDeliversWhatWaitsAndNeverBlocks) {
  MessageLoop loop;
  const auto start = Clock::now();
  loop.DoEvents();  // nothing waits
  EXPECT_LT(Clock::now() - start, 1s);

  int ran = 0;
  loop.Post([&] {
    ++ran;
    // A notice queued while DoEvents works waits for the next pump, so a source that never
    // stops cannot keep DoEvents from returning.
    loop.Post([&] { ran += 10; });
  });
  loop.Post([&] { ++ran; });
  loop.DoEvents();
  EXPECT_EQ(ran, 2);
  loop.WaitFor([&] { return ran == 12; }, 5s);
  EXPECT_EQ(ran, 12);
}

TEST(MessageLoopTest, AWaitInsideANoticeDeliversOtherNoticesNested) {
  MessageLoop loop;
  std::vector<std::string> log;
  bool innerDone = false;
  loop.Post([&] {
    log.push_back("outer depth " + std::to_string(loop.Depth()));
    const bool ended = loop.WaitFor([&] { return innerDone; }, 5s);
    log.push_back(std::string("outer wait ") + (ended ? "ended" : "timed out"));
  });
  loop.Post([&] {
    log.push_back("inner depth " + std::to_string(loop.Depth()));
    innerDone = true;
  });
  EXPECT_TRUE(loop.WaitFor([&] { return log.size() == 3; }, 5s));
  EXPECT_EQ(log, (std::vector<std::string>{"outer depth 1", "inner depth 2", "outer wait ended"}));
  EXPECT_EQ(loop.Depth(), 0);
  EXPECT_EQ(loop.DeepestDepth(), 2);
  loop.ResetDeepestDepth();
  EXPECT_EQ(loop.DeepestDepth(), 0);
}

TEST(MessageLoopTest, WaitsNestNoDeeperThanTheBoundAndTasksKeepTheirOrder) {
  // Each task posts the next and waits for it: below the bound the next one runs inside the
  // wait, one level deeper; at the bound it waits for a shallower pump.
  MessageLoop loop;
  constexpr int kTasks = 3 * MessageLoop::kMaxNesting;
  std::vector<int> order;
  std::function<void()> task = [&] {
    const int mine = static_cast<int>(order.size()) + 1;
    order.push_back(mine);
    if (mine < kTasks) loop.Post(task);
    loop.WaitFor([&] { return static_cast<int>(order.size()) > mine; }, 20ms);
  };
  loop.Post(task);
  ASSERT_TRUE(loop.WaitFor([&] { return order.size() == kTasks; }, 10s));
  EXPECT_EQ(loop.DeepestDepth(), MessageLoop::kMaxNesting);
  for (int i = 0; i < kTasks; ++i)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
  EXPECT_EQ(loop.Depth(), 0);
}

TEST(MessageLoopTest, AHandlersExceptionReachesTheOutermostPumpAndTheLoopGoesOn) {
  MessageLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("from a handler"); });
  loop.Post([&] { after = true; });
  EXPECT_THROW(loop.WaitFor([] { return false; }, 5s), std::runtime_error);
  EXPECT_FALSE(after);  // thrown right after the notice that failed
  EXPECT_EQ(loop.Depth(), 0);
  loop.DoEvents();
  EXPECT_TRUE(after);

  // Through Run as well, and Run works again afterwards.
  loop.Post([] { throw std::logic_error("in Run"); });
  EXPECT_THROW(loop.Run(), std::logic_error);
  loop.Post([&] { loop.Quit(); });
  loop.Run();
}

TEST(MessageLoopTest, AWaitInsideANoticeKeepsANestedExceptionForTheOutermostPump) {
  MessageLoop loop;
  std::vector<std::string> log;
  bool thrown = false;
  loop.Post([&] {
    // The nested wait neither throws nor stops: the failure belongs to the host, not to the
    // component's wait that happened to deliver it.
    const bool ended = loop.WaitFor([&] { return thrown; }, 5s);
    log.push_back(std::string("outer ") + (ended ? "ended" : "timed out"));
  });
  loop.Post([&] {
    thrown = true;
    throw std::runtime_error("nested");
  });
  try {
    loop.WaitFor([] { return false; }, 5s);
    ADD_FAILURE() << "the nested exception was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "nested");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"outer ended"}));
  EXPECT_EQ(loop.Depth(), 0);
}

}  // namespace
}  // namespace netlace
