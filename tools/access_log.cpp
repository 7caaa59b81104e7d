/*
 * Puts one log line together in a single string: the peer's address and the fields of the request
 * line pass through the escaper, while the time and the numbers are appended directly.
 */
#include "access_log.hpp"

#include <cstdio>

#include "clock_text.hpp"

namespace netlace::tools {
namespace {

void AppendLogEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Without the cast, a byte such as 0xE9 could be negative where char is signed, and its
    // shifted value would index outside kHex. As 233 it gives 14 and 9, written as \xe9.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 32 || byte > 126 || ch == '"' || ch == '\\') {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string AccessLogLine(const LoggedRequest& request) {
  std::string line;
  AppendLogEscaped(request.remote.empty() ? "-" : request.remote, line);
  line += " - - [" + LogTime(request.received) + "] \"";
  AppendLogEscaped(request.method, line);
  line += ' ';
  AppendLogEscaped(request.target, line);
  line += ' ';
  AppendLogEscaped(request.version, line);
  char tail[64];
  std::snprintf(tail, sizeof tail, "\" %d ", request.status);
  line += tail;
  line += request.bytes == 0 ? "-" : std::to_string(request.bytes);
  std::snprintf(tail, sizeof tail, " %.6f", request.seconds);
  line += tail;
  return line;
}

}  // namespace netlace::tools
