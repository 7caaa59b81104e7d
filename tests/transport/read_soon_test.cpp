// The loop's read-soon batches come after the sockets that were ready before them, however
// many: Asio's reactor reports 128 a pass, and a read that ran ahead of the rest would let
// a busy connection be served again before others that waited.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "transport/message_loop_impl.hpp"
#include "transport/notice.hpp"
#include "transport/target_ref.hpp"

namespace netlace {
namespace {

// A target that notes when its read came, and asks for another read from inside it.
class ReadingTarget : public NoticeTarget {
 public:
  ReadingTarget(std::vector<std::string>& log, std::string name, MessageLoop::Impl& loop,
                int again = 0)
      : log_(log), name_(std::move(name)), loop_(loop), again_(again) {}
  void Deliver(Notice&) override {}
  void Flush() override {}
  void ReadNow() override {
    log_.push_back(name_);
    if (again_-- > 0) loop_.ReadSoon(TargetRef<NoticeTarget>(this));
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  MessageLoop::Impl& loop_;
  int again_;
};

// Descriptors on the loop's context, each made readable at once, whose readiness is logged.
struct ReadyDescriptors {
  ReadyDescriptors(MessageLoop::Impl& loop, std::vector<std::string>& log, int count) {
    for (int i = 0; i < count; ++i) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      writers.push_back(pair[1]);
      readers.push_back(std::make_unique<asio::posix::stream_descriptor>(loop.Context(), pair[0]));
      readers.back()->async_wait(asio::posix::stream_descriptor::wait_read,
                                 [&log](const std::error_code&) { log.push_back("ready"); });
      EXPECT_EQ(::write(pair[1], "x", 1), 1);
    }
  }
  ~ReadyDescriptors() {
    for (int fd : writers)
      ::close(fd);
  }
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> readers;
  std::vector<int> writers;
};

TEST(ReadSoon, ABatchComesAfterEverySocketThatWasReadyBeforeIt) {
  MessageLoop loop;
  std::vector<std::string> log;
  // More ready sockets than one pass of the reactor reports.
  ReadyDescriptors ready(loop.impl(), log, 300);
  auto* busy = new ReadingTarget(log, "busy", loop.impl());
  loop.impl().ReadSoon(TargetRef<NoticeTarget>(busy));
  loop.DoEvents();
  ASSERT_EQ(log.size(), 301u);
  EXPECT_EQ(log.back(), "busy") << "the read ran ahead of sockets that were ready first";
}

TEST(ReadSoon, ATargetThatAsksWhileABatchWaitsGoesToTheNextAndEachBatchRunsInOrder) {
  MessageLoop loop;
  std::vector<std::string> log;
  // first asks again from its read: that lands behind second, which asked before it.
  loop.impl().ReadSoon(TargetRef<NoticeTarget>(new ReadingTarget(log, "first", loop.impl(), 1)));
  loop.impl().ReadSoon(TargetRef<NoticeTarget>(new ReadingTarget(log, "second", loop.impl())));
  loop.impl().ReadSoon(TargetRef<NoticeTarget>(new ReadingTarget(log, "third", loop.impl())));
  for (int i = 0; i < 10 && log.size() < 4; ++i)
    loop.DoEvents();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third", "first"}));
}

}  // namespace
}  // namespace netlace
