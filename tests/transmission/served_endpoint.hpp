// Test support for the server's handling of bad input: one Netlace listening on 127.0.0.1,
// a raw exchange on a new connection, and the check that input was refused with an answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"

namespace netlace::testing {

/// The status lines of the answers that refuse a request.
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request";
inline constexpr std::string_view kFieldsTooLarge = "HTTP/1.1 431 Request Header Fields Too Large";
inline constexpr std::string_view kVersionNotSupported = "HTTP/1.1 505 HTTP Version Not Supported";
inline constexpr std::string_view kContentTooLarge = "HTTP/1.1 413 Content Too Large";

/// What a raw peer saw of one exchange.
struct Seen {
  /// Every byte the server sent.
  std::string received;
  /// The server ended the stream, rather than the peer's reads running out of time.
  bool closed = false;
};

/// Success when seen is one answer with the status line given, `Connection: close`, a
/// Content-Length and a text body of that length (not empty), followed by the end of the
/// stream and nothing else.
::testing::AssertionResult AnsweredAndClosed(const Seen& seen, std::string_view statusLine);

/// Input that the server must refuse: the peer receives the answer and then the end of the
/// stream, the host an Error and a Disconnected and no Request.
struct Refused {
  const char* name;
  std::string bytes;
  /// The Error number the host gets; 0 where any number will do.
  int error;
  std::string_view status = kBadRequest;
};

/// A Netlace serving on a port of 127.0.0.1 that the system picked. Every request is answered
/// from inside its Request event with the body "you asked for " and its URL.
class ServedEndpoint : public ::testing::Test {
 protected:
  ServedEndpoint();

  /// Sends bytes on a new connection and reads the answer and then the rest until the server
  /// closes (a few seconds at most; only briefly after an answer that does not begin with
  /// expectedStatus, which fails the test anyway); then lets the server see its end.
  Seen Exchange(const std::string& bytes, std::string_view expectedStatus = {});
  /// Sends k's bytes on a new connection and checks every outcome of a refusal.
  void ExpectRefused(const Refused& k);
  /// The numbers of the Error events logged, in order.
  std::vector<int> ErrorNumbers() const;

  MessageLoop loop;
  EventLog log;
  Netlace endpoint;
  int port = 0;
};

}  // namespace netlace::testing
