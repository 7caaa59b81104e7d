// Case folding of protocol text by ASCII codes.
#include "genlib/ascii.hpp"

namespace netlace::genlib {

void LowerCaseInPlace(std::string& text) noexcept {
  for (char& c : text)
    c = LowerCase(c);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace netlace::genlib
