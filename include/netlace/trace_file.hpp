// Public header: a cheap way for a host to keep its trace lines in a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "netlace/export.hpp"

namespace netlace {

class MessageLoop;

/// Writes trace lines to a file descriptor in large blocks. A host's TraceServer or
/// TraceClient handler hands it each line; it appends the line and a line feed to its buffer
/// and writes the buffer with write(2) once a block is full. A line does not wait long:
/// the buffer is written out before a line whose time stamp (the "00000.00 " in front of
/// every trace line) shows a later second than the lines buffered, and, given a loop, at the
/// latest kMaxDelay after the oldest line buffered, by a timer on that loop, so that the end
/// of a burst reaches the file when traffic stops. Flush() and the destructor write the rest.
///
/// Nothing here throws: a write that fails or a descriptor that takes nothing for
/// kStallLimit drops what was buffered, and Error() and DroppedBytes() tell the host.
/// Writes are retried after a short write, EINTR, and EAGAIN on a non-blocking descriptor.
/// Loop thread only; the object must be destroyed before its loop. While lines wait, the
/// timer is pending work on the loop's io_context: a host's context.run() returns at most
/// kMaxDelay later than it would have.
class NETLACE_API TraceFile {
 public:
  /// The size of a block: a write happens when this much is buffered.
  static constexpr std::size_t kBlockSize = 64 * 1024;
  /// The longest a line waits in the buffer when a loop is given.
  static constexpr std::chrono::milliseconds kMaxDelay{1000};
  /// How long one flush waits for a descriptor that takes nothing before it drops the rest.
  static constexpr std::chrono::milliseconds kStallLimit{1000};

  /// Writes to descriptor fd (a file, a pipe, standard error). With a loop, a timer on it
  /// writes buffered lines out after kMaxDelay; without one, lines wait for the next line of
  /// a later second, a full block, Flush() or the destructor. With owns, the destructor
  /// closes fd.
  explicit TraceFile(int fd, MessageLoop* loop = nullptr, bool owns = false);
  /// Writes out what is buffered and, with owns, closes the descriptor.
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  /// Appends line and a line feed.
  void Write(std::string_view line) noexcept { Write({}, line); }
  /// Appends prefix, line and a line feed (a prefix such as "3: " for the connection). The
  /// time stamp is read from the front of line.
  void Write(std::string_view prefix, std::string_view line) noexcept;
  /// Writes out everything buffered; false when something was dropped on the way.
  bool Flush() noexcept;

  /// The descriptor written to.
  int Descriptor() const noexcept { return fd_; }
  /// The bytes buffered and not yet written.
  std::size_t Buffered() const noexcept { return used_; }
  /// The errno of the first failed write (EAGAIN for a descriptor that took nothing for
  /// kStallLimit), 0 while none failed.
  int Error() const noexcept { return error_; }
  /// How many bytes were dropped because a write failed.
  std::uint64_t DroppedBytes() const noexcept { return dropped_; }

 private:
  void Append(std::string_view text) noexcept;
  // Writes the first size bytes of the buffer; false when they had to be dropped.
  bool WriteOut(std::size_t size) noexcept;
  void ArmTimer() noexcept;

  int fd_;
  bool owns_;
  // The buffer: kBlockSize bytes, of which used_ hold lines not written yet.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  // The five digits of the seconds of the lines buffered, when they carry a stamp.
  char second_[5] = {};
  bool haveSecond_ = false;
  int error_ = 0;
  std::uint64_t dropped_ = 0;
  // The timer on the loop, when one was given.
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

}  // namespace netlace
