// The command-line host's access log: a line per answered request on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace netlace::tools {

/// One answered request, as the access log records it.
struct LoggedRequest {
  std::string remote;     ///< the peer's address
  std::string method;     ///< the request's method
  std::string target;     ///< the request target as the request line carried it
  std::string version;    ///< the request's version, such as HTTP/1.1
  int status = 0;         ///< the status answered
  std::size_t bytes = 0;  ///< the body bytes answered
  std::chrono::system_clock::time_point received;  ///< when the request was complete
  double seconds = 0;  ///< how long the answer took, until it had been sent
};

/// The line of one request in the common log format, with the seconds the answer took after
/// it: `127.0.0.1 - - [25/Dec/2026:12:05:09 +0000] "GET /x HTTP/1.1" 200 1234 0.000120`. The
/// byte count is "-" for none, as the format has it; in the request, a quote, a backslash and
/// every byte outside 32 to 126 are written as \xHH, so one line stays one line.
std::string AccessLogLine(const LoggedRequest& request);

}  // namespace netlace::tools
