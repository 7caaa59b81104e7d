// Socket failures as the component's error numbers, each with a description for people.
#include "transport/socket_error.hpp"

#include <asio.hpp>

#include "netlace/automation_error.hpp"

namespace netlace {

namespace {

// Turns a std::error_code into an error number with a sentence for people, and throws that as an
// AutomationError. Classify picks the number and a fixed text, and DescribeSocketError puts the
// operation in front. The throwing overload for error codes goes through DescribeSocketError, so
// thrown and returned failures read alike; the overload with a number and a text skips
// classification. No state is kept between calls.
struct Known {
  int number;
  // Null when there is no fixed text; DescribeSocketError then uses the error's own message.
  const char* text;
};

// The failures that a host can act on get their own numbers; the rest share one.
Known Classify(const std::error_code& error) {
  namespace ae = asio::error;
  if (error == ae::connection_refused)
    return {errors::kConnectionRefused, "connection refused: nothing listens on the remote port"};
  if (error == ae::host_not_found || error == ae::host_not_found_try_again ||
      error == ae::no_data || error == ae::no_recovery)
    return {errors::kHostNotFound, "host not found: the remote name does not resolve"};
  if (error == ae::address_in_use)
    return {errors::kAddressInUse, "address in use: the local port is taken"};
  if (error == ae::not_connected)
    return {errors::kNotConnected, "not connected: the socket carries no connection"};
  // A write to a connection that the peer has closed fails with broken_pipe, so it counts as a
  // reset too.
  if (error == ae::connection_reset || error == ae::broken_pipe)
    return {errors::kConnectionReset, "connection reset by the peer"};
  if (error == ae::timed_out) return {errors::kTimedOut, "timed out: the peer did not answer"};
  if (error == ae::connection_aborted) return {errors::kConnectionAborted, "connection aborted"};
  if (error == ae::network_unreachable) return {errors::kNetworkUnreachable, "network unreachable"};
  if (error == ae::host_unreachable) return {errors::kHostUnreachable, "host unreachable"};
  // asio::error has no name for this failure, so the code is compared with the portable std::errc
  // condition.
  if (error == std::errc::address_not_available)
    return {errors::kAddressNotAvailable, "address not available on this machine"};
  if (error == ae::invalid_argument || error == ae::service_not_found)
    return {errors::kInvalidArgument, "invalid argument"};
  return {errors::kSocketFailure, nullptr};
}

}  // namespace

// With "connect" and timed_out this gives kTimedOut and "connect: timed out: the peer did not
// answer".
SocketError DescribeSocketError(const std::error_code& error, std::string_view operation) {
  const Known known = Classify(error);
  std::string description(operation);
  description += ": ";
  description += known.text != nullptr ? std::string(known.text) : error.message();
  return {known.number, std::move(description)};
}

void ThrowSocketError(const std::error_code& error, std::string_view operation) {
  SocketError described = DescribeSocketError(error, operation);
  throw AutomationError(described.number, described.description);
}

void ThrowSocketError(int number, std::string_view operation, std::string_view text) {
  std::string description(operation);
  description += ": ";
  description += text;
  throw AutomationError(number, description);
}

}  // namespace netlace
