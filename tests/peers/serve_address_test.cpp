// `netlace serve --bind` on IPv4 and IPv6 loopback, reached by curl, Python and `netlace get`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// curl's exit status when nothing listens where it connects.
constexpr int kCurlCouldNotConnect = 7;

// With -g curl takes the brackets of [::1] literally instead of as a range. Its own limit of 20
// seconds ends before the 30 of Run(), so a stall is reported by curl itself.
PeerProcess::Result Curl(const std::string& curl, const std::string& url) {
  return PeerProcess::Run({curl, "-sS", "-g", "--max-time", "20", url}, seconds(30));
}

// An IPv6 host has to come with its brackets, or its colons would run into the port.
std::string Url(const char* host, int port, const char* path) {
  return std::string("http://") + host + ":" + std::to_string(port) + path;
}

// Probes each server over both families, so a bind that listens too widely fails as surely as one
// that listens too narrowly.
TEST(ServeAddress, EachBindTakesItsFamilyAndEchoesThePeersAddress) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  struct Case {
    std::vector<std::string> args;
    const char* base;  // the host part of the URL the server prints
    bool v4;           // 127.0.0.1 reaches it
    bool v6;           // [::1] reaches it
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:", true, false},  // the default binds IPv4 loopback alone
      {{"--bind", "::1"}, "http://[::1]:", false, true},
      {{"--bind", "*"}, "http://127.0.0.1:", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ServedHost host(c.args);
    ASSERT_TRUE(host.Started()) << host.ErrorText();
    EXPECT_EQ(host.Base(), c.base + std::to_string(host.Port()));
    // The URL writes the IPv6 address in brackets, while the server reports the bare address,
    // hence two spellings for one peer.
    const struct {
      const char* host;
      const char* remote;
      bool reaches;
    } peers[] = {{"127.0.0.1", "127.0.0.1", c.v4}, {"[::1]", "::1", c.v6}};
    for (const auto& peer : peers) {
      SCOPED_TRACE(peer.host);
      const auto run = Curl(curl, Url(peer.host, host.Port(), "/echo"));
      if (!peer.reaches) {
        EXPECT_EQ(run.exit_code, kCurlCouldNotConnect) << run.out << run.err;
        // A refused connection leaves no report to parse.
        continue;
      }
      ASSERT_EQ(run.exit_code, 0) << run.err;
      const auto report = ParseReport(run.out);
      EXPECT_EQ(report.at("remote"), peer.remote);
      // The Host header keeps the brackets that the remote address lacks, as in "Host: [::1]:" and
      // the port.
      EXPECT_EQ(report.at("head[1]"),
                std::string("Host: ") + peer.host + ":" + std::to_string(host.Port()));
    }
  }
}

TEST(ServeAddress, PythonAndNetlaceGetReachAnIpv6Server) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  ServedHost host({"--bind", "::1"});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  // Prints the status on a line of its own ahead of the body, so the output starts with the four
  // characters "200\n". HTTPConnection takes the address without brackets.
  const char* kClient = R"(
import http.client, sys
connection = http.client.HTTPConnection('::1', int(sys.argv[1]), timeout=20)
connection.request('GET', '/echo/py')
response = connection.getresponse()
print(response.status)
sys.stdout.write(response.read().decode('latin-1'))
)";
  const auto py =
      PeerProcess::Run({python, "-c", kClient, std::to_string(host.Port())}, seconds(30));
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out.substr(0, 4), "200\n");
  EXPECT_NE(py.out.find("remote: ::1\n"), std::string::npos) << py.out;

  // Base() holds the bracketed form here, so the tool's own URL parsing is tested along with the
  // server.
  const auto get = PeerProcess::Run({ToolPath(), "get", host.Base() + "/echo/get"}, seconds(30));
  ASSERT_EQ(get.exit_code, 0) << get.err;
  const auto report = ParseReport(get.out);
  EXPECT_EQ(report.at("url"), "/echo/get");
  EXPECT_EQ(report.at("remote"), "::1");
  EXPECT_EQ(report.at("head[1]"), "Host: [::1]:" + std::to_string(host.Port()));
}

// The server has to end by itself. Had it accepted the name and kept running, Run() would kill it
// after 30 seconds and the status would be 137, not 1.
TEST(ServeAddress, ABindThatIsNoAddressStopsTheServerWithTheReason) {
  const auto run =
      PeerProcess::Run({ToolPath(), "serve", "--port", "0", "--bind", "my.host"}, seconds(30));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("is not an IPv4 or IPv6 address"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("10022"), std::string::npos) << run.err;
  // The reason belongs on standard error; standard output, where a caller would look for the
  // server's URL, stays empty.
  EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace
}  // namespace netlace::peers
