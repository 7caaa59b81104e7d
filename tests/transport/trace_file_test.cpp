#include "netlace/trace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "netlace/message_loop.hpp"

namespace netlace {
namespace {

// A file in memory, read back whole.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("trace", 0)) {}
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Text() const {
    struct stat status {};
    fstat(fd_, &status);
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    const ssize_t n = pread(fd_, text.data(), text.size(), 0);
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fd_;
};

// The lines a stream of traffic would give, all in one second unless second says otherwise.
std::string Line(int number, const char* second = "00042") {
  return std::string(second) + ".17 --> line " + std::to_string(number) + " " +
         std::string(static_cast<std::size_t>(number % 97), 'x');
}

TEST(TraceFile, WritesEveryLineByteForByteAndOnlyInWholeBlocks) {
  MemoryFile file;
  std::string expected;
  {
    TraceFile trace(file.fd());
    // Lines of one second stay in the buffer until a block is full.
    for (int i = 0; i < 10; ++i) {
      trace.Write(Line(i));
      expected += Line(i) + "\n";
    }
    EXPECT_EQ(file.Text(), "");
    int i = 10;
    while (expected.size() <= TraceFile::kBlockSize) {
      trace.Write("7: ", Line(i));
      expected += "7: " + Line(i++) + "\n";
    }
    EXPECT_EQ(file.Text(), expected.substr(0, TraceFile::kBlockSize));
    // An empty line, a line without a stamp and one longer than two blocks go in as they are.
    const std::string longLine = "00042.17 <-- " + std::string(2 * TraceFile::kBlockSize + 5, 'b');
    for (const std::string& line : {std::string(), std::string("error 10054: reset"), longLine}) {
      trace.Write(line);
      expected += line + "\n";
    }
    EXPECT_EQ(trace.Error(), 0);
  }
  EXPECT_EQ(file.Text(), expected);
}

TEST(TraceFile, ALineOfALaterSecondSendsTheEarlierLinesOut) {
  MemoryFile file;
  TraceFile trace(file.fd());
  trace.Write(Line(1, "00041"));
  trace.Write(Line(2, "00041"));
  trace.Write("no stamp here");
  EXPECT_EQ(file.Text(), "");
  trace.Write(Line(3, "00042"));
  EXPECT_EQ(file.Text(), Line(1, "00041") + "\n" + Line(2, "00041") + "\nno stamp here\n");
  trace.Write(Line(4, "00042"));
  EXPECT_TRUE(trace.Flush());
  EXPECT_EQ(trace.Buffered(), 0U);
  EXPECT_EQ(file.Text(), Line(1, "00041") + "\n" + Line(2, "00041") + "\nno stamp here\n" +
                             Line(3, "00042") + "\n" + Line(4, "00042") + "\n");
}

TEST(TraceFile, TheLoopsTimerWritesTheLastLinesWhenTrafficStops) {
  MessageLoop loop;
  MemoryFile file;
  TraceFile trace(file.fd(), &loop);
  for (int round = 0; round < 2; ++round) {
    trace.Write(Line(round));
    EXPECT_EQ(file.Text().size(), round == 0 ? 0U : Line(0).size() + 1);
    EXPECT_TRUE(loop.WaitFor([&] { return trace.Buffered() == 0; }, std::chrono::seconds(10)));
  }
  EXPECT_EQ(file.Text(), Line(0) + "\n" + Line(1) + "\n");
}

TEST(TraceFile, ShortWritesToAFullPipeAreRetriedUntilEverythingIsTaken) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK), 0);
  fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
  // A slow reader: the writer meets a pipe that takes a part of a block, then nothing.
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    for (;;) {
      const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
      if (n == 0) break;  // the writer closed its end
      if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::string expected;
  {
    TraceFile trace(pipeEnds[1], nullptr, true);
    for (int i = 0; expected.size() < 3 * TraceFile::kBlockSize; ++i) {
      trace.Write(Line(i));
      expected += Line(i) + "\n";
    }
    EXPECT_TRUE(trace.Flush());
    EXPECT_EQ(trace.Error(), 0);
    EXPECT_EQ(trace.DroppedBytes(), 0U);
  }
  reader.join();
  ::close(pipeEnds[0]);
  EXPECT_EQ(received, expected);
}

TEST(TraceFile, FailedWritesAreCountedAndNeverThrown) {
  // A descriptor that takes no writes at all.
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  {
    TraceFile trace(readOnly, nullptr, true);
    trace.Write(Line(1));
    EXPECT_FALSE(trace.Flush());
    EXPECT_EQ(trace.Error(), EBADF);
    EXPECT_EQ(trace.DroppedBytes(), Line(1).size() + 1);
    trace.Write(Line(2));
    EXPECT_FALSE(trace.Flush());
    EXPECT_EQ(trace.DroppedBytes(), Line(1).size() + Line(2).size() + 2);
  }
  // A pipe that nobody reads: the writer waits for room a bounded time, then drops the rest.
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK), 0);
  fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
  {
    TraceFile trace(pipeEnds[1]);
    std::size_t total = 0;
    while (trace.Error() == 0) {
      trace.Write(Line(3));
      total += Line(3).size() + 1;
    }
    EXPECT_EQ(trace.Error(), EAGAIN);
    EXPECT_EQ(total - trace.Buffered(), TraceFile::kBlockSize);
    EXPECT_EQ(trace.DroppedBytes(), TraceFile::kBlockSize - 4096);
    // Once the pipe has room again, the next lines go out.
    char chunk[4096];
    EXPECT_EQ(read(pipeEnds[0], chunk, sizeof chunk), 4096);
    EXPECT_TRUE(trace.Flush());
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace netlace
