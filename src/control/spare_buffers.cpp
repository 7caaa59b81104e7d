// The store of spare large strings: a few, bounded, one per thread.
#include "control/spare_buffers.hpp"

#include <array>
#include <utility>

namespace netlace {
namespace {

// Set once this thread's store is gone (at thread exit); texts given back after that are
// freed. A flag without a destructor stays readable until the thread ends.
thread_local bool storeGone = false;

struct Store {
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() { storeGone = true; }
  std::array<std::string, SpareBuffers::kCount> texts;
  std::size_t held = 0;
};

Store* Mine() noexcept {
  if (storeGone) return nullptr;
  static thread_local Store store;
  return &store;
}

}  // namespace

std::string SpareBuffers::TakeFilled(std::size_t size) noexcept {
  Store* store = Mine();
  std::string taken;
  if (store == nullptr || size < kLeast) return taken;
  std::size_t best = store->held;
  for (std::size_t i = 0; i < store->held; ++i) {
    const std::size_t room = store->texts[i].capacity();
    if (room >= size && (best == store->held || room < store->texts[best].capacity())) best = i;
  }
  if (best == store->held) return taken;
  taken.swap(store->texts[best]);
  store->texts[best].swap(store->texts[--store->held]);
  return taken;
}

std::string SpareBuffers::Take(std::size_t size) noexcept {
  std::string taken = TakeFilled(size);
  taken.clear();
  return taken;
}

void SpareBuffers::GiveBack(std::string& text) noexcept {
  const std::size_t room = text.capacity();
  Store* store = Mine();
  if (store == nullptr || room < kLeast || room > kMost || store->held == kCount) {
    std::string().swap(text);
    return;
  }
  store->texts[store->held++].swap(text);
  // The slot swapped in was left empty by the last Take.
  text.clear();
}

std::size_t SpareBuffers::Held() noexcept {
  const Store* store = Mine();
  return store == nullptr ? 0 : store->held;
}

}  // namespace netlace
