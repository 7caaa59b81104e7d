// The command-line host's `get -w/--write-out` text: curl's %{name} variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netlace::tools {

/// What one transfer (a URL and the redirects it was led through) leaves for -w to write.
struct TransferFacts {
  std::string http_code = "000";  ///< the final status code, "000" when none came
  std::string http_version;       ///< the final response's version without "HTTP/" ("1.1")
  std::string content_type;       ///< the final response's Content-Type
  std::string url_effective;      ///< the URL of the last request sent
  std::string redirect_url;       ///< where the final response points (Location) when not followed
  long long size_download = 0;    ///< body bytes received in the final response, as received
  long long size_upload = 0;      ///< body bytes sent in the last request
  int num_connects = 0;           ///< new connections made for this transfer
  int num_redirects = 0;          ///< redirects followed
  int exitcode = 0;               ///< the exit status this transfer gives
  double time_connect = 0;        ///< seconds from the start until the last connection was open
  double time_starttransfer = 0;  ///< seconds until the final response's head began to arrive
  double time_redirect = 0;       ///< seconds spent on the redirects before the final request
  double time_total = 0;          ///< seconds for the whole transfer
};

/// A -w format, read once: literal text, backslash escapes (\n \r \t \\) and %{variable}
/// names, which must all be known; "%%" is a percent sign.
class WriteOut {
 public:
  /// Reads a format; on a variable this client does not know returns nothing and sets error.
  static std::optional<WriteOut> Parse(std::string_view format, std::string& error);

  /// The text for one transfer.
  std::string Expand(const TransferFacts& facts) const;

  /// The names of the variables that a format may use.
  static std::vector<std::string_view> Variables();

 private:
  // Literal text, then the variable at that index of the table (none past its end).
  struct Part {
    std::string literal;
    std::size_t variable;
  };
  std::vector<Part> parts_;
};

}  // namespace netlace::tools
