/*
 * Checks how asio and system error codes become an error number and a description. A table feeds
 * each code to DescribeSocketError with the operation name "Connect", and a second test checks
 * that ThrowSocketError delivers the same pair inside an AutomationError.
 */
#include "transport/socket_error.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "netlace/automation_error.hpp"

namespace netlace {
namespace {

struct Case {
  std::error_code error;
  int number;
  const char* words;  // a part of the description
};

// Several codes may share one number: both host-not-found codes give kHostNotFound, and
// broken_pipe counts as kConnectionReset. The last two rows have no number of their own and expect
// kSocketFailure.
TEST(SocketErrorTest, FailuresMapToTheirErrorNumbers) {
  const Case cases[] = {
      {asio::error::connection_refused, errors::kConnectionRefused, "refused"},
      {asio::error::host_not_found, errors::kHostNotFound, "host not found"},
      {asio::error::host_not_found_try_again, errors::kHostNotFound, "host not found"},
      {asio::error::address_in_use, errors::kAddressInUse, "in use"},
      {asio::error::not_connected, errors::kNotConnected, "not connected"},
      {asio::error::connection_reset, errors::kConnectionReset, "reset"},
      {asio::error::broken_pipe, errors::kConnectionReset, "reset"},
      {asio::error::timed_out, errors::kTimedOut, "timed out"},
      {asio::error::connection_aborted, errors::kConnectionAborted, "aborted"},
      {asio::error::network_unreachable, errors::kNetworkUnreachable, "unreachable"},
      {asio::error::host_unreachable, errors::kHostUnreachable, "unreachable"},
      {std::make_error_code(std::errc::address_not_available), errors::kAddressNotAvailable,
       "not available"},
      {asio::error::no_buffer_space, errors::kSocketFailure, ""},
      {asio::error::no_descriptors, errors::kSocketFailure, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    const SocketError described = DescribeSocketError(c.error, "Connect");
    EXPECT_EQ(described.number, c.number);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(described.description.rfind("Connect: ", 0), 0u) << described.description;
    // Empty words are found at position 0 of any text, so for the kSocketFailure rows only the
    // size check below demands something after the prefix.
    EXPECT_NE(described.description.find(c.words), std::string::npos) << described.description;
    EXPECT_GT(described.description.size(), std::string("Connect: ").size());
  }
}

TEST(SocketErrorTest, ThrowingCarriesTheNumberAndTheDescription) {
  try {
    ThrowSocketError(asio::error::connection_refused, "Connect");
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.Number(), errors::kConnectionRefused);
    // Comparing with DescribeSocketError instead of a literal keeps this test independent of the
    // wording.
    EXPECT_EQ(error.Description(),
              DescribeSocketError(asio::error::connection_refused, "Connect").description);
  }
}

}  // namespace
}  // namespace netlace
