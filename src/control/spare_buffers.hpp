// Internal header: this thread's spare storage for large texts (bodies on their way in or out).
#pragma once

#include <cstddef>
#include <string>

namespace netlace {

/// A few large strings that a finished body left behind, kept for the next one. A body of a
/// megabyte taken from the heap afresh for every message costs its pages again each time
/// (the allocator hands such blocks back to the system); the same storage taken again costs
/// nothing. One store per thread, as the line lists have, because an instance and its
/// sockets live on one thread. The store keeps at most kCount strings of kLeast to kMost
/// bytes of room.
class SpareBuffers {
 public:
  /// Strings with less room than this are left to the allocator, which serves them cheaply.
  static constexpr std::size_t kLeast = 16 * 1024;
  /// The most room a kept string may have.
  static constexpr std::size_t kMost = 4 * 1024 * 1024;
  /// The most strings kept.
  static constexpr std::size_t kCount = 4;

  /// An empty string with room for at least size bytes when a spare one has it (the
  /// smallest that does), otherwise an empty string without storage.
  static std::string Take(std::size_t size) noexcept;
  /// As Take, but the string keeps the length it was given back with: its bytes are left
  /// over from its last use, for a caller that writes them over. Storage that the store's
  /// strings have filled once need not be filled again (see MessageBody::Room).
  static std::string TakeFilled(std::size_t size) noexcept;
  /// Keeps text's storage, and its length, when it is within the bounds above and there is
  /// room in the store; text is left empty and without storage either way.
  static void GiveBack(std::string& text) noexcept;
  /// How many strings the store holds now.
  static std::size_t Held() noexcept;
};

}  // namespace netlace
