/*
 * Builds the exception's what() text from number and description, and keeps both separately too.
 */
#include "netlace/automation_error.hpp"

namespace netlace {

AutomationError::AutomationError(int number, const std::string& description)
    : std::runtime_error("error " + std::to_string(number) + ": " + description),
      number_(number),
      description_(description) {}

}  // namespace netlace
