// Internal header: asking the processor to bring memory into its cache ahead of use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netlace::genlib {

/// The cache line size that PrefetchRange() steps by.
inline constexpr std::size_t kCacheLine = 64;

/// Asks for the cache lines of [at, at + size) to be loaded, without waiting for them: a
/// hint, which changes nothing but when the loads happen. Issued before a system call, the
/// loads of the memory the code after the call touches first overlap with the call instead
/// of stalling that code one after another.
inline void PrefetchRange(const void* at, std::size_t size) noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(at) & ~(kCacheLine - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(at) + size;
  for (std::uintptr_t line = start; line < end; line += kCacheLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

}  // namespace netlace::genlib
