/*
 * Replaces the program's global operator new and delete with malloc and free so that a test can
 * make large requests fail. The forms of new defined here share Allocate, which compares the size
 * with a per-thread threshold and counts what it refuses. A FailingAllocations object sets that
 * threshold for its lifetime and reports the refusals since it was made.
 */
#include "transmission/failing_allocation.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t failFrom = SIZE_MAX;
thread_local int failures = 0;

void* Allocate(std::size_t size) {
  if (size >= failFrom) {
    ++failures;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhausted memory, while new owes a distinct
  // non-null pointer.
  if (size == 0) size = 1;
  // A new handler may free memory, so malloc is tried again after each call, until it succeeds, no
  // handler is left or the handler throws.
  for (;;) {
    if (void* memory = std::malloc(size)) return memory;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// Every form but the aligned ones, which stay the library's own and so stay paired with their
// own deletes.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

namespace netlace::testing {

// The threshold found here comes back in the destructor, so scopes nest if they end in reverse
// order on the same thread.
FailingAllocations::FailingAllocations(std::size_t atLeast)
    : before_(failFrom), failedBefore_(failures) {
  failFrom = atLeast;
}

FailingAllocations::~FailingAllocations() {
  failFrom = before_;
}

// The thread's counter is never reset, hence the difference; it includes failures under nested
// scopes.
int FailingAllocations::Failed() const noexcept {
  return failures - failedBefore_;
}

}  // namespace netlace::testing
