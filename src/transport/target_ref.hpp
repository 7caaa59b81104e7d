// Internal header: a counted reference to a notice target (a socket's inside).
#pragma once

#include <type_traits>
#include <utility>

namespace netlace {

/// Keeps a target alive: the socket's owner, each queued notice and each pending Asio
/// handler hold one, and the last one to go deletes the target. The count lives in the
/// target (T::AddRef, T::Release) and is changed on the loop's thread only, so it needs no
/// atomic operations and no block of its own.
template <typename T>
class TargetRef {
 public:
  TargetRef() noexcept = default;
  /// Takes a reference to target (may be nullptr).
  explicit TargetRef(T* target) noexcept : target_(target) {
    if (target_ != nullptr) target_->AddRef();
  }
  TargetRef(const TargetRef& other) noexcept : TargetRef(other.target_) {}
  TargetRef(TargetRef&& other) noexcept : target_(std::exchange(other.target_, nullptr)) {}
  /// Takes over the reference of a TargetRef to a derived type.
  template <typename U>
  requires std::is_convertible_v<U*, T*> TargetRef(TargetRef<U>&& other)
  noexcept : target_(other.Leave()) {}
  TargetRef& operator=(TargetRef other) noexcept {
    std::swap(target_, other.target_);
    return *this;
  }
  ~TargetRef() {
    if (target_ != nullptr) target_->Release();
  }

  T* get() const noexcept { return target_; }
  T* operator->() const noexcept { return target_; }
  T& operator*() const noexcept { return *target_; }
  explicit operator bool() const noexcept { return target_ != nullptr; }

  /// Gives up the reference without releasing it; the caller takes it over.
  T* Leave() noexcept { return std::exchange(target_, nullptr); }

 private:
  T* target_ = nullptr;
};

}  // namespace netlace
