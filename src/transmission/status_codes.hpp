// Internal header: the registered HTTP status codes and their reason phrases.
#pragma once

#include <string_view>

namespace netlace {

/// The standard reason phrase of a status code given as text ("413" gives "Content Too
/// Large") for every code that HTTP/1.1 defines and 429, 431 and 451. Anything else (a code
/// outside those, 306 or 418, which are reserved unused, or a text that is not three digits)
/// gives "???".
std::string_view ReasonPhrase(std::string_view code) noexcept;

/// ReasonPhrase for a status code given as a number.
std::string_view ReasonPhrase(int status) noexcept;

/// True for a status whose answer never has a body nor a Content-Length of its own: an
/// interim answer (1xx) and 204 No Content. (A 304 has no body either, but may state the
/// length that a 200 would have had.)
constexpr bool ForbidsContentLength(int status) noexcept {
  return (status >= 100 && status <= 199) || status == 204;
}

/// True for a status whose answer never carries a body: 1xx, 204 and 304.
constexpr bool HasNoBody(int status) noexcept {
  return ForbidsContentLength(status) || status == 304;
}

/// The number of a status code text of exactly three digits, or -1 for any other text.
constexpr int StatusNumber(std::string_view code) noexcept {
  if (code.size() != 3) return -1;
  int number = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace netlace
