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
      if (code >= 100) out.push_back(static_cast<char>('0' + code / 100));
      if (code >= 10) out.push_back(static_cast<char>('0' + code / 10 % 10));
      out.push_back(static_cast<char>('0' + code % 10));
      out.push_back(']');
    }
  }
  return out;
}

}  // namespace netlace::tools
