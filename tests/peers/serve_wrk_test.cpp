// `netlace serve` under wrk's load of requests after which the connection ends: each answer
// says so, and no connection fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// The number in wrk's "N requests in 1.00s" line, or -1.
long RequestsDone(const std::string& out) {
  const std::size_t at = out.find(" requests in ");
  if (at == std::string::npos) return -1;
  const std::size_t line = out.rfind('\n', at);
  return std::atol(out.c_str() + (line == std::string::npos ? 0 : line + 1));
}

TEST(ServeWithWrk, ALoadOfClosingRequestsHasNoSocketErrors) {
  NETLACE_REQUIRE_PROGRAM(wrk, "wrk");
  ServedHost host;
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  TempDir dir;
  WriteFile(dir / "http10.lua",
            "request = function() return \"GET /echo HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n\" end\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each answer tells wrk that the connection ends, so it opens the next one instead of
  // sending into a closed one (which it counts as a read error).
  const Case cases[] = {{"HTTP/1.1 with Connection: close", {"-H", "Connection: close"}},
                        {"HTTP/1.0 without keep-alive", {"-s", dir / "http10.lua"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {wrk, "-t1", "-c16", "-d1s"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(host.Base() + "/echo");
    const auto run = PeerProcess::Run(argv, seconds(30));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_GT(RequestsDone(run.out), 0) << run.out;
    EXPECT_EQ(run.out.find("Socket errors"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Non-2xx"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace netlace::peers
