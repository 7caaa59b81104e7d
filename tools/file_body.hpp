// The command-line host's file bodies: an open file read piece by piece, in bounded memory.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace netlace::tools {

/// An open regular file and the part of it still to be sent: it owns the descriptor, reads
/// the next piece at its offset with pread (so nothing depends on the descriptor's own
/// position), and closes the file when it goes.
class FileBody {
 public:
  /// What Next() did.
  enum class Read {
    kPiece,   ///< the piece holds the next bytes
    kDone,    ///< the whole part was read before
    kFailed,  ///< the file could not be read, or ended early (it was cut short meanwhile)
  };

  /// Takes over an open descriptor and the status that fstat gave for it; the part to send
  /// is the whole file.
  FileBody(int fd, const struct stat& info) noexcept;
  ~FileBody();
  FileBody(FileBody&& other) noexcept;
  FileBody& operator=(FileBody&& other) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  /// The file's status as it was opened.
  const struct stat& Info() const noexcept { return info_; }
  /// Makes the part to send the bytes from first on, length of them.
  void Select(std::uint64_t first, std::uint64_t length) noexcept;
  /// The bytes of the part that Next() has not read yet.
  std::uint64_t Remaining() const noexcept { return remaining_; }

  /// Reads the next at most `most` bytes of the part into piece (its storage kept from one
  /// piece to the next).
  Read Next(std::string& piece, std::size_t most);

 private:
  int fd_ = -1;
  struct stat info_ {};
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
};

}  // namespace netlace::tools
