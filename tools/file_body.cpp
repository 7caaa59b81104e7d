/*
 * Hands out a chosen part of an open file: the offset and the count left are set first, and each
 * successful read moves both until the count is zero.
 */
#include "file_body.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace netlace::tools {

FileBody::FileBody(int fd, const struct stat& info) noexcept
    : fd_(fd), info_(info), remaining_(static_cast<std::uint64_t>(info.st_size)) {}

FileBody::~FileBody() {
  if (fd_ >= 0) close(fd_);
}

// The source keeps no descriptor and no bytes left, so its destructor closes nothing.
FileBody::FileBody(FileBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      info_(other.info_),
      offset_(other.offset_),
      remaining_(std::exchange(other.remaining_, 0)) {}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
    offset_ = other.offset_;
    remaining_ = std::exchange(other.remaining_, 0);
  }
  return *this;
}

void FileBody::Select(std::uint64_t first, std::uint64_t length) noexcept {
  offset_ = first;
  remaining_ = length;
}

// With 10 bytes left and most at 4, the pieces are 4, 4 and 2, then kDone; most must not be 0,
// which would read as kFailed.
FileBody::Read FileBody::Next(std::string& piece, std::size_t most) {
  if (remaining_ == 0) return Read::kDone;
  const std::size_t want = remaining_ < most ? static_cast<std::size_t>(remaining_) : most;
  piece.resize(want);
  ssize_t got = 0;
  do {
    got = pread(fd_, piece.data(), want, static_cast<off_t>(offset_));
  } while (got < 0 && errno == EINTR);
  // Zero means the file ended before the part did.
  if (got <= 0) {
    piece.clear();
    return Read::kFailed;
  }
  piece.resize(static_cast<std::size_t>(got));
  offset_ += static_cast<std::uint64_t>(got);
  remaining_ -= static_cast<std::uint64_t>(got);
  return Read::kPiece;
}

}  // namespace netlace::tools
