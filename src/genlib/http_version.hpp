// Internal header: the protocol version of a start line, read as two whole numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace netlace::genlib {

/// A protocol version token such as "HTTP/1.1" as read by ReadHttpVersion.
struct HttpVersion {
  /// The largest Major or Minor: a number with more digits reads as this.
  static constexpr std::int32_t kLargestPart = 2'147'483'647;

  /// The text after the first "/", spaces (code 32) around it dropped, is digits, or digits,
  /// a point and digits. The name before the "/" plays no part in this.
  bool Readable = false;
  /// The number before the point, leading zeros ignored; 0 when not Readable.
  std::int32_t Major = 0;
  /// The number after the point, leading zeros ignored (0 when there is no point); 0 when
  /// not Readable.
  std::int32_t Minor = 0;
  /// The token is exactly "HTTP/", one digit, ".", one digit: the only form a message may
  /// carry, in capitals and with nothing around it.
  bool Exact = false;
};

/// Reads a version token without any locale: "HTTP/1.1" gives 1 and 1, "HTTP/2" 2 and 0,
/// "HTTP/1.10" 1 and 10, "HTTP/ 1.01 " 1 and 1; "HTTP", "HTTP/x", "HTTP/1.", "HTTP/1.1x",
/// "HTTP/+1", "HTTP/1e0" and the empty text are not Readable.
HttpVersion ReadHttpVersion(std::string_view token) noexcept;

/// True when the version is older than HTTP/1.1 or not Readable: a peer whose version we
/// cannot read is treated like one that cannot keep a connection.
bool OlderThanHttp11(const HttpVersion& version) noexcept;

/// OlderThanHttp11 of the token as ReadHttpVersion reads it.
bool OlderThanHttp11(std::string_view token) noexcept;

}  // namespace netlace::genlib
