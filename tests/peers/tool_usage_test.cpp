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

// Runs the tool as a child process and hands back its exit code and both output streams, which the
// tests below judge. The list is taken by value, so putting the program's path in front leaves the
// caller's arguments untouched.
PeerProcess::Result RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), ToolPath());
  return PeerProcess::Run(args, seconds(20));
}

TEST(ToolUsage, PrintsTheVersionOfItsHeaders) {
  const auto run = RunTool({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "netlace " NETLACE_VERSION_STRING "\n");
  // The three numeric macros joined with dots must spell the string macro, as 1, 2 and 3 give
  // "1.2.3", so neither form can change alone.
  EXPECT_EQ(std::to_string(NETLACE_VERSION_MAJOR) + "." + std::to_string(NETLACE_VERSION_MINOR) +
                "." + std::to_string(NETLACE_VERSION_PATCH),
            NETLACE_VERSION_STRING);
}

// Exit code 64 is EX_USAGE of sysexits.h. Each message is only a fragment sought in the error
// output, so the wording around it may change.
TEST(ToolUsage, AWrongCommandLineExits64AndNamesWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Some cases fail on a value rather than a name: 70000 exceeds 65535, the highest TCP port.
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"fetch", "http://127.0.0.1/"}, "unknown subcommand 'fetch'"},
      {{"--frob"}, "--frob"},
      {{"get", "--frob", "http://127.0.0.1/"}, "--frob"},
      {{"serve", "--bogus"}, "--bogus"},
      {{"get"}, "url is required"},
      {{"get", "-H", "no colon", "http://127.0.0.1/"}, "Name: value"},
      {{"get", "-I", "-d", "x", "http://127.0.0.1/"}, "-I (HEAD) sends no body"},
      {{"get", "--max-time", "0", "http://127.0.0.1/"}, "--max-time takes"},
      {{"get", "--wait", "soon", "http://127.0.0.1/"}, "--wait"},
      {{"get", "-w", "%{nope}", "http://127.0.0.1/"}, "unknown --write-out variable %{nope}"},
      {{"serve", "--port", "70000"}, "70000"},
  };
  for (const Case& c : cases) {
    const auto run = RunTool(c.args);
    // Calling back() on an empty vector is undefined, so the case without arguments needs its own
    // label.
    const std::string shown = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(run.exit_code, 64) << shown << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << shown << ": " << run.err;
    EXPECT_EQ(run.out, "") << shown;
  }
}

// Requested help counts as success: it exits with 0 and goes to standard output, where a refused
// call must print nothing.
TEST(ToolUsage, EverySubcommandHasHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
    const char* option;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: netlace [OPTIONS] SUBCOMMAND", "--version"},
      {{"get", "--help"}, "Usage: netlace get [OPTIONS] url...", "--write-out"},
      {{"serve", "-h"}, "Usage: netlace serve [OPTIONS]", "--root"},
  };
  for (const Case& c : cases) {
    const auto run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(c.usage), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.option), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace netlace::peers
