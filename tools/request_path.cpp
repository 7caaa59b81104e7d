/*
 * Takes the path out of a request target and converts percent-escapes in both directions.
 * RequestPath only cuts the text and leaves escapes as they are, so a caller wanting the plain
 * path passes its result to PercentDecode.
 */
#include "request_path.hpp"

#include "genlib/ascii.hpp"

namespace netlace::tools {
namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> RequestPath(std::string_view target) {
  // An absolute-form target (what a client sends to a proxy) names its path after the
  // authority; a server must accept it, and it must not lead anywhere the origin form
  // could not.
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (genlib::StartsWithIgnoreCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t slash = target.find_first_of("/?#");
      if (slash == std::string_view::npos || target[slash] != '/') return std::string_view("/");
      target.remove_prefix(slash);
      break;
    }
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  const std::size_t end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  // The view points into the caller's text, which must outlive it.
  return target;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that bytes above 127 give table indexes from 0 to 15; byte 233 becomes "%E9".
    const auto byte = static_cast<unsigned char>(ch);
    if (keep(byte)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

}  // namespace netlace::tools
