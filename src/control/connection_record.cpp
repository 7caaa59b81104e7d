// The state words of the receive state machine.
#include "control/connection_record.hpp"

namespace netlace {

// Each word is a string literal, so the pointer stays valid and nothing is freed.
const char* ReceiveStateWord(ReceiveState state) noexcept {
  switch (state) {
    case ReceiveState::Unset:
      return "";
    case ReceiveState::Idle:
      return "IDLE";
    case ReceiveState::Header:
      return "HEADER";
    case ReceiveState::Body:
      return "BODY";
    case ReceiveState::Chunk:
      return "CHUNK";
    case ReceiveState::ChunkData:
      return "CHUNK-DATA";
    case ReceiveState::Footer:
      return "FOOTER";
  }
  // Catches a value that no case names; without it control would run off the end.
  return "";
}

}  // namespace netlace
