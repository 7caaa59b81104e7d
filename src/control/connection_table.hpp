// Internal header: the table of connection records, indexed by connection identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "control/connection_record.hpp"

namespace netlace {

/// The connection table: entry 0 for the client, entries 1 and up for server connections.
/// It grows by one entry at a time and never shrinks, so an index stays valid for the life
/// of the instance (and, held in blocks that never move, so does an entry's address; code
/// still indexes afresh after every wait, since the entry may meanwhile carry another
/// connection).
class ConnectionTable {
 public:
  /// The highest index allowed.
  static constexpr int kMaxIndex = 32767;

  /// Makes the table with entry 0 only, its WaitTime 10 seconds.
  ConnectionTable();
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  /// The table's upper bound.
  int UpperBound() const noexcept { return count_ - 1; }
  /// True when nCID indexes an existing entry.
  bool Contains(int nCID) const noexcept { return nCID >= 0 && nCID <= UpperBound(); }
  /// Entry nCID; throws AutomationError 9 when outside the table.
  ConnectionRecord& At(int nCID);
  const ConnectionRecord& At(int nCID) const;
  /// Entry nCID without a check; the caller has checked Contains().
  ConnectionRecord& operator[](int nCID) noexcept {
    const auto n = static_cast<std::size_t>(nCID);
    return blocks_[n / kBlockEntries]->Entry(n % kBlockEntries);
  }
  const ConnectionRecord& operator[](int nCID) const noexcept {
    return const_cast<ConnectionTable&>(*this)[nCID];
  }

  /// Finds the lowest free entry from 1 up, growing the table by one when none is free, and
  /// gives it to a new connection: ConnectionId, RemoteIP, state Idle, empty line lists and
  /// line buffer, body counters 0, a new Serial. Throws AutomationError 6 when the table is
  /// full, before anything changes.
  int TakeEntry(const std::string& remoteIP);
  /// Frees entry nCID (ConnectionId 0); its other fields stay readable.
  void Release(int nCID) noexcept;

  /// The most heap a freed entry keeps once it is trimmed: its last message stays readable
  /// through the queries when it fits.
  static constexpr std::size_t kKeptAfterRelease = 4096;
  /// The bytes of heap entry nCID holds (its lines, body, texts and queues).
  std::size_t Footprint(int nCID) const noexcept;
  /// Gives back what freed entry nCID holds beyond kKeptAfterRelease: the text still queued
  /// for parsing, a half-read line and the queued output, and its last message (start line,
  /// header lines, body) when that alone is larger. The caller makes sure that no parse of
  /// the entry runs.
  void Trim(int nCID) noexcept;

 private:
  // Entries per block: a power of two, so that indexing is a shift and a mask.
  static constexpr std::size_t kBlockEntries = 32;

  // Storage for kBlockEntries records, made one at a time as the table grows. A record is
  // an allocation of its own in a deque (its block holds one), which costs each connection
  // the allocator's overhead and a map slot; and storage that no entry uses yet is never
  // written, so the pages of a block's unused tail are not resident.
  class Block {
   public:
    // Not defaulted: value-initialising the block would zero (and so make resident) the
    // storage of entries that do not exist yet.
    Block() noexcept {}  // NOLINT(modernize-use-equals-default)
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      for (std::size_t i = made_; i > 0; --i)
        Entry(i - 1).~ConnectionRecord();
    }
    ConnectionRecord& Entry(std::size_t i) noexcept {
      return *std::launder(
          reinterpret_cast<ConnectionRecord*>(storage_ + i * sizeof(ConnectionRecord)));
    }
    // Makes the next record; the block must not be full.
    void Add() {
      new (storage_ + made_ * sizeof(ConnectionRecord)) ConnectionRecord();
      ++made_;
    }

   private:
    alignas(ConnectionRecord) unsigned char storage_[kBlockEntries * sizeof(ConnectionRecord)];
    std::size_t made_ = 0;
  };

  // Appends an entry (the table must not be full).
  void Grow();

  std::vector<std::unique_ptr<Block>> blocks_;
  int count_ = 0;
  // Every entry from 1 below this index is held, so the search for the lowest free entry
  // starts here; with thousands of connections a scan from 1 would cost each accept dearly.
  int firstMaybeFree_ = 1;
};

}  // namespace netlace
