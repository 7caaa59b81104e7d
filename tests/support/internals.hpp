// Test support: the parts behind a Netlace object, for tests that look at its connection
// table or drive a part directly.
#pragma once

#include "control/component.hpp"
#include "netlace/component.hpp"

namespace netlace {

/// The seam through which the component's own tests reach a Netlace object's parts.
struct NetlaceInternals {
  static Component& Of(Netlace& endpoint) { return *endpoint.component_; }
};

namespace testing {

/// The parts of endpoint.
inline Component& Internals(Netlace& endpoint) {
  return NetlaceInternals::Of(endpoint);
}

}  // namespace testing
}  // namespace netlace
