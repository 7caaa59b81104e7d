// Test support: which automation error a call raises.
#pragma once

#include <functional>

#include "netlace/automation_error.hpp"

namespace netlace::testing {

/// The number of the AutomationError that call raises, 0 when it raises none.
inline int RaisedNumber(const std::function<void()>& call) {
  try {
    call();
  } catch (const AutomationError& e) {
    return e.Number();
  }
  return 0;
}

}  // namespace netlace::testing
