// The connection table: lowest free entry first, growth by one, never shrinking.
#include "control/connection_table.hpp"

#include <string>

#include "netlace/automation_error.hpp"

namespace netlace {

ConnectionTable::ConnectionTable() {
  Grow();
  (*this)[0].WaitTime = 10.0f;
}

ConnectionTable::~ConnectionTable() = default;

void ConnectionTable::Grow() {
  const auto n = static_cast<std::size_t>(count_);
  if (n % kBlockEntries == 0) blocks_.push_back(std::make_unique<Block>());
  blocks_.back()->Add();
  ++count_;
}

ConnectionRecord& ConnectionTable::At(int nCID) {
  if (!Contains(nCID)) {
    throw AutomationError(errors::kSubscriptOutOfRange,
                          "Subscript out of range: no connection " + std::to_string(nCID));
  }
  return (*this)[nCID];
}

const ConnectionRecord& ConnectionTable::At(int nCID) const {
  return const_cast<ConnectionTable*>(this)->At(nCID);
}

int ConnectionTable::TakeEntry(const std::string& remoteIP) {
  int n = 0;
  // A free entry whose drop is still being reported is passed over now, but the search must
  // find it again once the report is over: the hint stops at the first one.
  int firstPassed = 0;
  for (int i = firstMaybeFree_; i <= UpperBound(); ++i) {
    const ConnectionRecord& candidate = (*this)[i];
    if (candidate.ConnectionId != 0) continue;
    if (!candidate.Dropping) {
      n = i;
      break;
    }
    if (firstPassed == 0) firstPassed = i;
  }
  if (n == 0) {
    if (UpperBound() >= kMaxIndex) {
      throw AutomationError(errors::kOverflow, "Overflow: the connection table is full");
    }
    Grow();
    n = UpperBound();
  }
  firstMaybeFree_ = firstPassed != 0 ? firstPassed : n + 1;
  ConnectionRecord& entry = (*this)[n];
  entry.ConnectionId = static_cast<std::int16_t>(n);
  entry.RemoteIP = remoteIP;
  // Nothing of the entry's previous connection may reach the new one: a partial line or a
  // half-counted body would otherwise be read as the start of the new connection's stream.
  entry.ParseState::Restart();
  entry.State = ReceiveState::Idle;
  entry.IsResponse = false;
  entry.ExpectNoBody = false;
  entry.InputQueue::Restart();
  entry.InputHead.Clear();
  entry.InputBody.Clear();
  entry.OutputHead.Clear();
  entry.OutputBody.Clear();
  // Nor its start line: a message that sets none of these fields (a status line on a server
  // connection) would otherwise report the old connection's method and URL.
  entry.ProtocolVersion.clear();
  entry.RequestMethod.clear();
  entry.RequestURL.clear();
  entry.StatusCode = 0;
  entry.StatusDescription.clear();
  entry.SendComplete = false;
  entry.Unsent = 0;
  entry.Pieces = BodyInPieces();
  entry.SendProgressed = false;
  entry.SendLagging = false;
  entry.PeerEnded = false;
  ++entry.Serial;
  return n;
}

namespace {

// A short text lives inside its string object; only storage beyond that is counted.
std::size_t HeapBytes(const std::string& text) noexcept {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// The heap of what the queries read of the last message.
std::size_t MessageFootprint(const ConnectionRecord& r) noexcept {
  return r.InputHead.Footprint() + r.InputBody.Footprint() + HeapBytes(r.ProtocolVersion) +
         HeapBytes(r.RequestMethod) + HeapBytes(r.RequestURL) + HeapBytes(r.StatusDescription);
}

}  // namespace

std::size_t ConnectionTable::Footprint(int nCID) const noexcept {
  const ConnectionRecord& r = (*this)[nCID];
  return MessageFootprint(r) + HeapBytes(r.LineBuffer) + r.BodyPiece.Footprint() +
         HeapBytes(r.PendingInput) + HeapBytes(r.RemoteIP) + r.OutputHead.Footprint() +
         r.OutputBody.Footprint();
}

void ConnectionTable::Trim(int nCID) noexcept {
  if (nCID < 1 || nCID > UpperBound()) return;
  ConnectionRecord& r = (*this)[nCID];
  if (r.ConnectionId != 0 || Footprint(nCID) <= kKeptAfterRelease) return;
  // Nothing of these is read once the connection is gone.
  std::string().swap(r.LineBuffer);
  r.BodyPiece.Release();
  std::string().swap(r.PendingInput);
  r.OutputHead.Clear();
  r.OutputBody.Clear();
  if (MessageFootprint(r) <= kKeptAfterRelease) return;
  // The message is forgotten as a whole, so that the queries never show part of it.
  r.InputHead.Clear();
  r.InputBody.Clear();
  std::string().swap(r.ProtocolVersion);
  std::string().swap(r.RequestMethod);
  std::string().swap(r.RequestURL);
  std::string().swap(r.StatusDescription);
  r.StatusCode = 0;
}

void ConnectionTable::Release(int nCID) noexcept {
  if (nCID > 0 && nCID <= UpperBound()) {
    (*this)[nCID].ConnectionId = 0;
    if (nCID < firstMaybeFree_) firstMaybeFree_ = nCID;
  }
}

}  // namespace netlace
