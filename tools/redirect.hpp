// The command-line host's following of redirects (`get -L`): which ones, how, and where to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http_url.hpp"

namespace netlace::tools {

/// The request that follows a redirect.
struct RedirectStep {
  std::string method;  ///< the method of the next request
  bool keep_body;      ///< whether the next request carries the body again
};

/// The method rules for redirects (RFC 9110, section 15.4) as browsers and curl apply them:
/// 301 and 302 turn POST into GET and keep any other method; 303 turns every method but HEAD
/// into GET; 307 and 308 keep the method and the body. Nothing for any other status, which
/// is not a redirect to follow (300 leaves the choice to the user, 304 is no redirect).
std::optional<RedirectStep> FollowRedirect(int status, std::string_view method);

/// The URL that a Location value names, resolved against the URL of the request that got it
/// (RFC 3986, section 5.2): an absolute URL as it is, "//host/p" with the request's scheme,
/// "/p" and "p" against its authority and path, "?q" against its path; the fragment dropped.
std::string ResolveLocation(const HttpUrl& base, std::string_view location);

/// "." and ".." segments of a path taken out as a reference is resolved (RFC 3986, section
/// 5.2.4): "/a/b/../c/./d" becomes "/a/c/d"; a ".." never climbs above the root.
std::string RemoveDotSegments(std::string_view path);

}  // namespace netlace::tools
