// Trace escaping: printable runs whole, every other byte as its code.
#include "genlib/trace_escape.hpp"

namespace netlace::genlib {

namespace {

constexpr bool IsPrintable(unsigned char c) noexcept {
  return c >= 32 && c <= 126;
}

}  // namespace

void AppendTraceEscaped(std::string_view text, std::string& out) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsPrintable(c)) continue;
    // The printable run before it goes in whole.
    out.append(text.substr(done, i - done));
    char code[5];
    std::size_t n = 0;
    code[n++] = '[';
    if (c >= 100) code[n++] = static_cast<char>('0' + c / 100);
    if (c >= 10) code[n++] = static_cast<char>('0' + c / 10 % 10);
    code[n++] = static_cast<char>('0' + c % 10);
    code[n++] = ']';
    out.append(code, n);
    done = i + 1;
  }
  out.append(text.substr(done));
}

std::string TraceEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendTraceEscaped(text, out);
  return out;
}

}  // namespace netlace::genlib
