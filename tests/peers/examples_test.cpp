// The examples of each kind of loop (examples/loop_*.cpp) answer curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "peer_helpers.hpp"
#include "peer_process.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

class LoopExample : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopExample, AnswersCurl) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  const std::string program = std::string(NETLACE_EXAMPLES) + "/example_loop_" + GetParam();
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " was not built";
  PeerProcess example({program, "0"});
  const std::optional<std::string> url = example.ReadLine(seconds(10));
  ASSERT_TRUE(url.has_value());
  const auto run = PeerProcess::Run({curl, "-sS", "--max-time", "20", *url}, seconds(30));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Hello from ", 0), 0u) << run.out;
  EXPECT_TRUE(example.Stop(SIGTERM, seconds(5)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoopExample, ::testing::Values("own", "poll", "asio", "glib"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netlace::peers
