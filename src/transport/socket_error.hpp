// Internal header: socket failures as the component's error numbers and descriptions.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace netlace {

/// A socket failure as an error number of netlace::errors and a description for people.
struct SocketError {
  int number;
  std::string description;
};

/// Maps a failure of Asio or the C library to its error number: refused 10061, host not
/// found 11001, address in use 10048, not connected 10057, reset 10054, timed out 10060 and a
/// few more; any other failure is kSocketFailure with the system's own text. The operation
/// ("connect", "listen", ...) starts the description.
SocketError DescribeSocketError(const std::error_code& error, std::string_view operation);

/// Throws the AutomationError of DescribeSocketError.
[[noreturn]] void ThrowSocketError(const std::error_code& error, std::string_view operation);

/// Throws an AutomationError with the number and "operation: text".
[[noreturn]] void ThrowSocketError(int number, std::string_view operation, std::string_view text);

}  // namespace netlace
