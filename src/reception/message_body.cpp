// The received body's storage: growth that stops at what the body can come to.
#include "reception/message_body.hpp"

#include <algorithm>

namespace netlace {

void MessageBody::Grow(std::size_t size, std::size_t ceiling) {
  // The string's own growth doubles past the most the body can hold (a body of 40 MiB would
  // take 64 MiB or more). The room is made here instead: reserve() of an empty string takes
  // the figure asked for, so the last step stops at the ceiling.
  const std::size_t room = std::max(size, std::min(2 * bytes_.capacity(), ceiling));
  // The storage an earlier body left serves when it is large enough for what this one can
  // come to (as far as the spares go), or at least for the room wanted now.
  // A spare's length is kept: the bytes it holds were written once, so Room need not fill
  // them (with zeros) again before the socket writes over them.
  std::string grown =
      SpareBuffers::TakeFilled(std::max(room, std::min(ceiling, SpareBuffers::kMost)));
  if (grown.capacity() < room) grown = SpareBuffers::TakeFilled(room);
  if (grown.capacity() < room) grown.reserve(room);
  grown.replace(0, std::min<std::size_t>(size_, grown.size()), bytes_.data(), size_);
  // The storage outgrown is freed: kept, it would be held beside the body for as long as
  // the body is.
  bytes_.swap(grown);
}

}  // namespace netlace
