// The pieces of a socket's outgoing bytes: copies joined, large texts taken.
#include "transport/send_pieces.hpp"

#include "control/spare_buffers.hpp"

namespace netlace {

SendPieces::Piece& SendPieces::Next() {
  if (used_ == pieces_.size()) pieces_.emplace_back();
  return pieces_[used_++];
}

void SendPieces::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (used_ == 0 || pieces_[used_ - 1].taken) {
    Piece& piece = Next();
    piece.text.assign(bytes);
  } else {
    pieces_[used_ - 1].text.append(bytes);
  }
  size_ += bytes.size();
}

void SendPieces::Append(std::string&& text) {
  if (text.size() < kTakeFrom) {
    Append(std::string_view(text));
    return;
  }
  Piece& piece = Next();
  // The slot's own storage, if any, is let go: a taken piece's storage is not the list's.
  piece.text = std::move(text);
  piece.taken = true;
  text.clear();
  size_ += piece.text.size();
}

void SendPieces::Clear(std::size_t keep) noexcept {
  // Emptied before with as much kept or less, the list has nothing to let go.
  if (used_ == 0 && keep >= emptyKeep_) return;
  for (Piece& piece : pieces_) {
    if (piece.taken) {
      SpareBuffers::GiveBack(piece.text);
      piece.taken = false;
    } else if (piece.text.capacity() > keep) {
      std::string().swap(piece.text);
    } else {
      piece.text.clear();
    }
  }
  used_ = 0;
  size_ = 0;
  emptyKeep_ = keep;
}

}  // namespace netlace
