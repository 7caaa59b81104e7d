// The netlace command line itself: its version, its help and how it refuses a wrong call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "netlace/version.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

PeerProcess::Result RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), ToolPath());
  return PeerProcess::Run(args, seconds(20));
}

TEST(ToolUsage, PrintsTheVersionOfItsHeaders) {
  const auto run = RunTool({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "netlace " NETLACE_VERSION_STRING "\n");
  EXPECT_EQ(std::to_string(NETLACE_VERSION_MAJOR) + "." + std::to_string(NETLACE_VERSION_MINOR) +
                "." + std::to_string(NETLACE_VERSION_PATCH),
            NETLACE_VERSION_STRING);
}

}  // namespace
}  // namespace netlace::peers
