// The received body's storage: growth that stops at what the body can come to.
#include "reception/message_body.hpp"

#include <algorithm>

namespace netlace {

void MessageBody::Grow(std::size_t size, std::size_t ceiling) {
  // The string's own growth doubles past the most the body can hold (a body of 40 MiB would
  // take 64 MiB or more). The room is made here instead: reserve() of an empty string takes
  // the figure asked for, so the last step stops at the ceiling.
  const std::size_t room = std::max(size, std::min(2 * bytes_.capacity(), ceiling));
  std::string grown;
  grown.reserve(room);
  grown.append(bytes_);
  bytes_.swap(grown);
}

}  // namespace netlace
