// Internal header: the bytes of one socket on their way out, as pieces a write gathers.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "transport/socket_control.hpp"

namespace netlace {

/// What a socket has been given to send, in order, as a list of pieces: short texts are
/// copied into buffers of the list's own (joined, so that a response head and a small body
/// make one piece), large ones are taken as they are. One write then gathers every piece
/// (writev), and a body of a megabyte goes from the host's queue to the kernel without being
/// copied into a response buffer first.
class SendPieces {
 public:
  /// Texts handed over with at least this length are taken, not copied.
  static constexpr std::size_t kTakeFrom = SocketControl::kTakeFrom;
  /// The most pieces one write gathers (as many as Asio hands to one sendmsg).
  static constexpr std::size_t kMaxGather = 64;

  /// Appends a copy of bytes.
  void Append(std::string_view bytes);
  /// Appends text, taking its storage when it is long (text is left empty), else copying.
  void Append(std::string&& text);
  /// The number of bytes held.
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  /// Calls f(std::string_view) for each piece, in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (std::size_t i = 0; i < used_; ++i)
      f(std::string_view(pieces_[i].text));
  }
  /// Empties the list. A taken piece's storage goes to the spare buffers; the list's own
  /// buffers keep theirs while it is at most keep bytes (0: nothing is kept).
  void Clear(std::size_t keep) noexcept;
  void Swap(SendPieces& other) noexcept {
    pieces_.swap(other.pieces_);
    std::swap(used_, other.used_);
    std::swap(size_, other.size_);
    std::swap(emptyKeep_, other.emptyKeep_);
  }

  /// Writes what the kernel takes at once of the bytes from offset on, gathering up to
  /// kMaxGather pieces into one call; returns the bytes written (error would_block when the
  /// kernel took none).
  template <typename Socket>
  std::size_t WriteSome(Socket& socket, std::size_t offset, std::error_code& error) const {
    std::size_t first = 0;
    while (first < used_ && offset >= pieces_[first].text.size()) {
      offset -= pieces_[first].text.size();
      ++first;
    }
    if (first >= used_) {
      error.clear();
      return 0;
    }
    if (first + 1 == used_) {
      // One piece (a small answer) needs no gathering.
      const std::string& text = pieces_[first].text;
      return socket.write_some(asio::buffer(text.data() + offset, text.size() - offset), error);
    }
    std::array<asio::const_buffer, kMaxGather> buffers;
    std::size_t count = 0;
    for (std::size_t i = first; i < used_ && count < kMaxGather; ++i) {
      buffers[count++] =
          asio::buffer(pieces_[i].text.data() + offset, pieces_[i].text.size() - offset);
      offset = 0;
    }
    return socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), error);
  }

 private:
  struct Piece {
    std::string text;
    bool taken = false;  // storage handed over; it goes to the spare buffers, not kept here
  };
  // The slot for the next piece: a kept one where there is one.
  Piece& Next();

  std::vector<Piece> pieces_;  // slots beyond used_ keep their storage for later copies
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  // While used_ is 0: every slot is empty, none is taken, and none keeps more than this.
  std::size_t emptyKeep_ = 0;
};

}  // namespace netlace
