// Test support: whether this program was built with AddressSanitizer.
#pragma once

namespace netlace::testing {

/// True in a build with AddressSanitizer, whose quarantine keeps freed memory resident: a
/// bound on resident memory holds in other builds only (the programs a test starts from the
/// same build are instrumented alike).
constexpr bool BuiltWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace netlace::testing
