// Test support: allocations that fail, as they do on a machine out of memory. The program that
// links failing_allocation.cpp replaces the global operator new and delete (with malloc and
// free); only test_transmission does.
#pragma once

#include <cstddef>

namespace netlace::testing {

/// While it lives, every allocation of at least the given size on the thread that made it
/// throws std::bad_alloc: the large allocations, which fail first when memory runs short.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t atLeast);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  /// How many allocations have failed on this thread while it lived.
  int Failed() const noexcept;

 private:
  std::size_t before_;
  int failedBefore_;
};

}  // namespace netlace::testing
