/*
 * Sends raw bytes to a served endpoint and judges from both ends how they were refused.
 * ExpectRefused passes its case through Exchange, whose Seen holds the peer's side for
 * AnsweredAndClosed to check, while the event log gives the host's side. The handler set in the
 * constructor answers whatever does reach the host, so input that was wrongly accepted shows up as
 * a Request event.
 */
#include "transmission/served_endpoint.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include "support/loopback_peer.hpp"
#include "support/recording_events.hpp"

namespace netlace::testing {

using namespace std::chrono_literals;

::testing::AssertionResult AnsweredAndClosed(const Seen& seen, std::string_view statusLine) {
  const std::string& r = seen.received;
  const std::string shown = EscapeForLog(r);
  if (r.rfind(std::string(statusLine) + "\r\n", 0) != 0) {
    return ::testing::AssertionFailure()
           << "the answer does not begin with " << statusLine << ": \"" << shown << "\"";
  }
  const std::size_t headEnd = r.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    return ::testing::AssertionFailure() << "the answer's head does not end: \"" << shown << "\"";
  }
  // The head with a line end after its last line, its names in lower case for the search.
  std::string head = r.substr(0, headEnd + 2);
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("\r\nconnection: close\r\n") == std::string::npos) {
    return ::testing::AssertionFailure()
           << "the answer lacks Connection: close: \"" << shown << "\"";
  }
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return ::testing::AssertionFailure()
           << "the answer lacks a Content-Length: \"" << shown << "\"";
  }
  // The 17 skips "\r\ncontent-length:" itself (2 + 15 characters); strtoul then passes over the
  // blank and stops at the line end.
  const std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  // Everything after the blank line's 4 bytes counts as body, so a second answer behind the first
  // makes the two sizes differ.
  const std::size_t body = r.size() - headEnd - 4;
  if (length == 0 || body != length) {
    return ::testing::AssertionFailure()
           << "the answer's body is " << body << " bytes, Content-Length " << length
           << " (a short text is wanted): \"" << shown << "\"";
  }
  if (!seen.closed) {
    return ::testing::AssertionFailure() << "the server did not close after its answer";
  }
  return ::testing::AssertionSuccess();
}

ServedEndpoint::ServedEndpoint() : endpoint(loop, &log) {
  endpoint.LocalPort(Variant(0));
  port = endpoint.LocalPort().ToLong();
  log.onRequest = [this](std::int16_t n, const std::string&, const std::string& url) {
    endpoint.AddMessage(n, "you asked for " + url);
    endpoint.SendResponse(n);
  };
}

Seen ServedEndpoint::Exchange(const std::string& bytes, std::string_view expectedStatus) {
  Seen seen;
  // Taken before connecting, so that only a Disconnected raised from here on ends the wait below.
  const int endsBefore = log.Count("Disconnected");
  EXPECT_TRUE(RunBeside(loop, [&] {
    RawConnection c;
    if (!c.Connect(port)) {
      ADD_FAILURE() << "cannot connect to port " << port;
      return;
    }
    c.Send(bytes);  // may stop part way when the server refuses early
    const std::string answer = c.ReadResponse(3s);
    // With no expected status this is false, and the read for the close gets 300 ms instead of 3
    // s.
    const bool expected = !expectedStatus.empty() && answer.rfind(expectedStatus, 0) == 0;
    seen.received = answer + c.ReadUntilClose(expected ? 3s : 300ms);
    seen.closed = c.PeerClosed();
  })) << "the peer did not finish";
  // The server's end of the connection comes at the latest once the peer has closed its own.
  loop.WaitFor([&] { return log.Count("Disconnected") > endsBefore; }, 3s);
  return seen;
}

void ServedEndpoint::ExpectRefused(const Refused& k) {
  SCOPED_TRACE(k.name);
  // Exchange leaves the log as it is, so events of an earlier case would spoil the counts below.
  log.events.clear();
  const Seen seen = Exchange(k.bytes, k.status);
  EXPECT_TRUE(AnsweredAndClosed(seen, k.status));
  if (k.error != 0) {
    EXPECT_EQ(ErrorNumbers(), std::vector<int>{k.error});
  } else {
    EXPECT_FALSE(ErrorNumbers().empty()) << "an Error is raised";
  }
  EXPECT_EQ(log.Count("Request"), 0) << "the host never sees the refused request";
  EXPECT_EQ(log.Count("Disconnected"), 1);
}

std::vector<int> ServedEndpoint::ErrorNumbers() const {
  std::vector<int> numbers;
  for (const std::string& e : log.events) {
    if (e.rfind("Error ", 0) != 0) continue;
    // In "Error 1 31001" the connection number starts at 6, the blank after it is at 7 and atoi
    // reads 31001 from 8; without that blank the entry becomes -1.
    const std::size_t number = e.find(' ', 6);
    numbers.push_back(number == std::string::npos ? -1 : std::atoi(e.c_str() + number + 1));
  }
  return numbers;
}

}  // namespace netlace::testing
