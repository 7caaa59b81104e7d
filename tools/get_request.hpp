// The command-line host's requests of `netlace get`: the header lines each one carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_url.hpp"

namespace netlace::tools {

struct GetOptions;

/// One request of a transfer: the URL the user gave, or one a redirect led to.
struct GetRequest {
  HttpUrl url;                      ///< where it goes
  std::string method;               ///< its method
  std::optional<std::string> body;  ///< its body, if it has one
  bool first_origin = true;         ///< the scheme, host and port are those of the URL given
};

/// True when one of the lines is a header named name (any case).
bool HasHeader(const std::vector<std::string>& headers, std::string_view name);

/// The header lines of a request, in this order: the user's lines, Authorization for -u
/// (unless the user gave one), Accept-Encoding for --compressed (unless given), and
/// Content-Type for a body (unless given); the component adds Host (unless the user gave one)
/// from RemoteHost and RemotePort. Credentials go to the first
/// origin only, as curl sends them: after a redirect to another host or port, neither the
/// Authorization of -u nor the user's Authorization and Cookie lines are sent.
std::vector<std::string> RequestHeaderLines(const GetOptions& options, const GetRequest& request);

}  // namespace netlace::tools
