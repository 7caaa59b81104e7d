/*
 * Splits the text of a URL into the host and port to connect to and the target to request. Parse
 * cuts off the scheme, divides the rest into authority and target, and then takes host and port
 * out of the authority. The first step that fails sets the error message and ends the parse
 * without a result.
 */
#include "http_url.hpp"

#include "genlib/ascii.hpp"
#include "request_path.hpp"

namespace netlace::tools {

std::optional<HttpUrl> HttpUrl::Parse(std::string_view text, std::string& error) {
  const std::size_t colon_slashes = text.find("://");
  std::string scheme = "http";
  std::string_view rest = text;
  if (colon_slashes != std::string_view::npos) {
    scheme = text.substr(0, colon_slashes);
    rest = text.substr(colon_slashes + 3);
  }
  genlib::LowerCaseInPlace(scheme);
  if (scheme != "http" && scheme != "https") {
    error = "unsupported scheme \"" + scheme +
            "\" (only http:// and https:// URLs): " + std::string(text);
    return std::nullopt;
  }

  // A query may follow the host directly: "host:8080?q=1" has the authority "host:8080" and the
  // target "?q=1", which becomes "/?q=1" below.
  const std::size_t authority_end = rest.find_first_of("/?#");
  HttpUrl url;
  url.secure = scheme == "https";
  url.port = url.secure ? 443 : 80;
  url.authority = std::string(rest.substr(0, authority_end));
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const std::size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  url.target = EncodeTargetBytes(target.empty() || target.front() != '/' ? "/" + std::string(target)
                                                                         : std::string(target));

  std::string_view authority = url.authority;
  // Only the authority is searched, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) {
    error = "user names in URLs are not supported: " + std::string(text);
    return std::nullopt;
  }
  std::string_view port_text;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" gives the host
  // "::1" and the port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "unterminated [address] in URL: " + std::string(text);
      return std::nullopt;
    }
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "unexpected text after ] in URL: " + std::string(text);
        return std::nullopt;
      }
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) {
    error = "no host in URL: " + std::string(text);
    return std::nullopt;
  }
  // With no digits after the colon, as in "host:", the port stays the scheme's default.
  if (!port_text.empty()) {
    std::int32_t port = 0;
    for (const char ch : port_text) {
      // Testing the size before each further digit keeps the value at 655359 or less, so a long
      // run of digits cannot overflow.
      if (ch < '0' || ch > '9' || port > 65535) {
        port = -1;
        break;
      }
      port = port * 10 + (ch - '0');
    }
    if (port < 1 || port > 65535) {
      error = "bad port in URL: " + std::string(text);
      return std::nullopt;
    }
    url.port = port;
  }
  return url;
}

std::string EncodeTargetBytes(std::string_view text) {
  // The percent sign passes unchanged, so escapes already in the text are not encoded twice.
  return PercentEncode(text, [](unsigned char byte) { return byte > 32 && byte < 127; });
}

}  // namespace netlace::tools
