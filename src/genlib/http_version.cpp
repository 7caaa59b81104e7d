// Protocol versions read digit by digit.
#include "genlib/http_version.hpp"

#include "genlib/ascii.hpp"

namespace netlace::genlib {

namespace {

constexpr bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Reads the digits of text from at onwards into part, which stops growing at kLargestPart;
// at moves past them. False when there is no digit at at.
bool ReadPart(std::string_view text, std::size_t& at, std::int32_t& part) noexcept {
  const std::size_t from = at;
  std::int64_t value = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > HttpVersion::kLargestPart) value = HttpVersion::kLargestPart;
  }
  part = static_cast<std::int32_t>(value);
  return at > from;
}

}  // namespace

HttpVersion ReadHttpVersion(std::string_view token) noexcept {
  HttpVersion version;
  // Nearly every token is the exact form, which needs no search.
  if (token.size() == 8 && token.substr(0, 5) == "HTTP/" && IsDigit(token[5]) && token[6] == '.' &&
      IsDigit(token[7])) {
    version.Readable = true;
    version.Exact = true;
    version.Major = token[5] - '0';
    version.Minor = token[7] - '0';
    return version;
  }
  const std::size_t slash = token.find('/');
  if (slash == std::string_view::npos) return version;
  const std::string_view number = TrimSpaces(token.substr(slash + 1));
  std::size_t at = 0;
  std::int32_t major = 0;
  std::int32_t minor = 0;
  if (!ReadPart(number, at, major)) return version;
  if (at < number.size()) {
    if (number[at] != '.') return version;
    ++at;
    if (!ReadPart(number, at, minor) || at < number.size()) return version;
  }
  version.Readable = true;
  version.Major = major;
  version.Minor = minor;
  return version;
}

bool OlderThanHttp11(const HttpVersion& version) noexcept {
  if (!version.Readable) return true;
  return version.Major < 1 || (version.Major == 1 && version.Minor < 1);
}

bool OlderThanHttp11(std::string_view token) noexcept {
  // Nearly every message and request carries this token, which needs no reading.
  if (token == "HTTP/1.1") return false;
  return OlderThanHttp11(ReadHttpVersion(token));
}

}  // namespace netlace::genlib
