// The status code registry: one row per code, in numeric order.
#include "transmission/status_codes.hpp"

#include <algorithm>
#include <iterator>

namespace netlace {
namespace {

struct Registered {
  int status;
  std::string_view reason;
};

// The codes of RFC 9110 section 15, and 429 and 431 (RFC 6585) and 451 (RFC 7725); the
// phrases are the current ones (413 was "Request Entity Too Large" and 422 "Unprocessable
// Entity" once). 306 and 418 are registered as unused and have none.
constexpr Registered kRegistry[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

static_assert(std::is_sorted(std::begin(kRegistry), std::end(kRegistry),
                             [](const Registered& a, const Registered& b) {
                               return a.status < b.status;
                             }),
              "the registry is searched by halves");

constexpr std::string_view kUnknown = "???";

}  // namespace

std::string_view ReasonPhrase(int status) noexcept {
  const auto* row =
      std::lower_bound(std::begin(kRegistry), std::end(kRegistry), status,
                       [](const Registered& r, int wanted) { return r.status < wanted; });
  if (row == std::end(kRegistry) || row->status != status) return kUnknown;
  return row->reason;
}

std::string_view ReasonPhrase(std::string_view code) noexcept {
  // Nearly every answer is a 200.
  if (code == "200") return "OK";
  const int status = StatusNumber(code);
  return status < 0 ? kUnknown : ReasonPhrase(status);
}

}  // namespace netlace
