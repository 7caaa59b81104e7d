// The state words of the receive state machine, and the start of a new byte stream.
#include "reception/parse_state.hpp"

namespace netlace {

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
  return "";
}

void ParseState::Restart() noexcept {
  std::string().swap(LineBuffer);
  BodyPiece.Release();
  Notes = HeadNotes{};
  BodyLength = 0;
  BodyReceived = 0;
  LineFlags = 0;
  Failed = false;
  BodyUntilClose = false;
  ReadNoMore = false;
  LineShown = false;
  BodyDropped = false;
  LimitPending = false;
  if (State != ReceiveState::Unset) State = ReceiveState::Idle;
}

}  // namespace netlace
