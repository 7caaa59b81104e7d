// The command-line host's reading of the http:// URLs that `get` fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace netlace::tools {

/// One http:// or https://host[:port][/path][?query] URL, split into what a request needs. A
/// URL without "://" is taken as http ("localhost:8080/x"), as curl does.
struct HttpUrl {
  std::string host;        ///< the host name or address to connect to (no brackets)
  std::int32_t port = 80;  ///< the port to connect to (443 by default for https)
  bool secure = false;     ///< https: the connection uses TLS
  std::string authority;   ///< host and port as the URL wrote them: the Host header's value
  std::string target;      ///< the request target: path and query, "/" when the URL has none;
                           ///< bytes that may not stand in it are percent-encoded

  /// The URL as it is fetched: the scheme, the authority and the target.
  std::string Text() const { return (secure ? "https://" : "http://") + authority + target; }

  /// Reads a URL; on failure returns nothing and sets error to a message for people.
  static std::optional<HttpUrl> Parse(std::string_view text, std::string& error);
};

/// The text with every byte that may not stand in a request target (a control, the space,
/// a byte above 126) percent-encoded, as browsers send them: "/ü b" becomes "/%C3%BC%20b".
std::string EncodeTargetBytes(std::string_view text);

}  // namespace netlace::tools
