// Trace lines written to a descriptor in blocks, with a timer on the loop for quiet times.
#include "netlace/trace_file.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "netlace/message_loop.hpp"
#include "transport/message_loop_impl.hpp"

namespace netlace {

// The loop's timer and the token its handler holds: the handler of a wait that is already
// due when the file goes may still run, and then finds the token empty.
struct TraceFile::Timer {
  explicit Timer(MessageLoop& loop) : timer(loop.impl().Context()) {}
  MessageLoop::Impl::Timer timer;
  std::shared_ptr<TraceFile*> owner;
  bool armed = false;
};

TraceFile::TraceFile(int fd, MessageLoop* loop, bool owns)
    : fd_(fd), owns_(owns), buffer_(new char[kBlockSize]) {
  if (loop != nullptr) {
    timer_ = std::make_unique<Timer>(*loop);
    timer_->owner = std::make_shared<TraceFile*>(this);
  }
}

TraceFile::~TraceFile() {
  Flush();
  if (timer_) {
    *timer_->owner = nullptr;
    try {
      timer_->timer.cancel();
    } catch (...) {
      // The wait then ends in its own time and finds the token empty.
    }
  }
  if (owns_ && fd_ >= 0) ::close(fd_);
}

namespace {

// A trace line starts with its time stamp: five digits of seconds, a point, two decimals
// and a space.
bool HasStamp(std::string_view line) noexcept {
  return line.size() >= 9 && line[5] == '.' && line[8] == ' ';
}

}  // namespace

void TraceFile::Write(std::string_view prefix, std::string_view line) noexcept {
  if (HasStamp(line)) {
    // A line of a later second first sends the earlier seconds' lines on their way, so
    // that a line waits at most until traffic reaches the next second.
    if (used_ != 0 && haveSecond_ && std::memcmp(second_, line.data(), sizeof second_) != 0) {
      WriteOut(used_);
    }
    std::memcpy(second_, line.data(), sizeof second_);
    haveSecond_ = true;
  }
  if (used_ == 0) ArmTimer();
  const std::size_t size = prefix.size() + line.size() + 1;
  if (used_ + size < kBlockSize) {
    // Nearly always: the line fits with room to spare, and the buffer is not full after it.
    char* out = buffer_.get() + used_;
    if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
    out += prefix.size();
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\n';
    used_ += size;
    return;
  }
  Append(prefix);
  Append(line);
  Append("\n");
}

void TraceFile::Append(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t room = kBlockSize - used_;
    const std::size_t part = text.size() < room ? text.size() : room;
    std::memcpy(buffer_.get() + used_, text.data(), part);
    used_ += part;
    text.remove_prefix(part);
    if (used_ == kBlockSize) WriteOut(used_);
  }
}

bool TraceFile::Flush() noexcept {
  if (used_ == 0) return true;
  return WriteOut(used_);
}

bool TraceFile::WriteOut(std::size_t size) noexcept {
  const char* data = buffer_.get();
  std::size_t left = size;
  bool stalled = false;
  MessageLoop::Clock::time_point giveUp{};
  int failure = 0;
  while (left != 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor that is full: wait for room, but not for ever.
      const MessageLoop::Clock::time_point now = MessageLoop::Clock::now();
      if (!stalled) {
        stalled = true;
        giveUp = now + kStallLimit;
      }
      if (now >= giveUp) {
        failure = EAGAIN;
        break;
      }
      pollfd ready{fd_, POLLOUT, 0};
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count() + 1;
      if (::poll(&ready, 1, static_cast<int>(wait)) < 0 && errno != EINTR) {
        failure = errno;
        break;
      }
      continue;
    }
    failure = errno;
    break;
  }
  // What is left is given up: a descriptor that failed once may take the next block.
  std::memmove(buffer_.get(), buffer_.get() + size, used_ - size);
  used_ -= size;
  if (failure == 0) return true;
  if (error_ == 0) error_ = failure;
  dropped_ += left;
  return false;
}

void TraceFile::ArmTimer() noexcept {
  if (!timer_ || timer_->armed) return;
  try {
    timer_->timer.expires_after(kMaxDelay);
    timer_->timer.async_wait([owner = timer_->owner](const std::error_code& error) {
      TraceFile* file = *owner;
      if (file == nullptr) return;
      file->timer_->armed = false;
      if (!error) file->Flush();
    });
    timer_->armed = true;
  } catch (...) {
    // Without the timer the lines still go out with the next second's line or a full block.
  }
}

}  // namespace netlace
