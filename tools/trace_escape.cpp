#include "trace_escape.hpp"

namespace netlace::tools {

std::string EscapeLikeTrace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto code = static_cast<unsigned char>(ch);
    if (code >= 32 && code <= 126) {
      out.push_back(ch);
    } else {
      out.push_back('[');
      out += std::to_string(code);
      out.push_back(']');
    }
  }
  return out;
}

}  // namespace netlace::tools
