// Internal header: the table of connection records, indexed by connection identifier.
#pragma once

#include <cstdint>
#include <deque>

#include "control/connection_record.hpp"

namespace netlace {

/// The connection table: entry 0 for the client, entries 1 and up for server connections.
/// It grows by one entry at a time and never shrinks, so an index stays valid for the life
/// of the instance (and, held in a deque, so does an entry's address; code still indexes
/// afresh after every wait, since the entry may meanwhile carry another connection).
class ConnectionTable {
 public:
  /// The highest index allowed.
  static constexpr int kMaxIndex = 32767;

  /// Makes the table with entry 0 only, its WaitTime 10 seconds.
  ConnectionTable();

  /// The table's upper bound.
  int UpperBound() const noexcept { return static_cast<int>(entries_.size()) - 1; }
  /// True when nCID indexes an existing entry.
  bool Contains(int nCID) const noexcept { return nCID >= 0 && nCID <= UpperBound(); }
  /// Entry nCID; throws AutomationError 9 when outside the table.
  ConnectionRecord& At(int nCID);
  const ConnectionRecord& At(int nCID) const;
  /// Entry nCID without a check; the caller has checked Contains().
  ConnectionRecord& operator[](int nCID) noexcept {
    return entries_[static_cast<std::size_t>(nCID)];
  }
  const ConnectionRecord& operator[](int nCID) const noexcept {
    return entries_[static_cast<std::size_t>(nCID)];
  }

  /// Finds the lowest free entry from 1 up, growing the table by one when none is free, and
  /// gives it to a new connection: ConnectionId, RemoteIP, state Idle, empty line lists and
  /// line buffer, body counters 0, a new Serial. Throws AutomationError 6 when the table is
  /// full, before anything changes.
  int TakeEntry(const std::string& remoteIP);
  /// Frees entry nCID (ConnectionId 0); its other fields stay readable.
  void Release(int nCID) noexcept;

 private:
  std::deque<ConnectionRecord> entries_;
  // Every entry from 1 below this index is held, so the search for the lowest free entry
  // starts here; with thousands of connections a scan from 1 would cost each accept dearly.
  int firstMaybeFree_ = 1;
};

}  // namespace netlace
