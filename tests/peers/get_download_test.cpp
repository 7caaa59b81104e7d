// `netlace get` of large bodies from nginx: written as they arrive, byte for byte, to a file
// or to standard output, in bounded memory, with a progress meter on a terminal only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nginx_server.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "support/sanitized_build.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// Runs a command with standard output into a file and standard error on a pipe or, with
// "pty", on a terminal of its own; prints "exit N peak KIB" (the VmHWM of the command, read
// every 5 ms while it runs) and "stderr HEX" (all it wrote there).
constexpr const char* kRunner = R"PY(
import os, subprocess, sys, threading, time
mode, out, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
if mode == 'pty':
    master, slave = os.openpty()
    err = slave
else:
    err = subprocess.PIPE
with open(out, 'wb') as sink:
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=sink, stderr=err)
if mode == 'pty':
    os.close(slave)
    fd = master
else:
    fd = p.stderr.fileno()
captured = bytearray()
def drain():
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        captured.extend(chunk)
reader = threading.Thread(target=drain)
reader.start()
peak = 0
while p.poll() is None:
    try:
        with open('/proc/%d/status' % p.pid) as status:
            for line in status:
                if line.startswith('VmHWM:'):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.005)
reader.join(10)
print('exit', p.returncode, 'peak', peak)
print('stderr', captured.hex())
)PY";

constexpr std::size_t kBigSize = 300u << 20;

struct Outcome {
  int exit_code = -1;
  long peak_kib = 0;
  std::string err;
};

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = FindProgram("python3");
    const std::string nginx = FindProgram("nginx");
    if (python_.empty() || nginx.empty()) GTEST_SKIP() << "python3 or nginx is not installed";
    server_ = std::make_unique<NginxServer>(nginx);
    std::filesystem::create_directories(server_->Root() + "/sub");
    big_ = server_->Root() + "/big.bin";
    WriteSparseFile(big_, kBigSize);
    // Lines with an 'A' now and then, which nginx's filter replaces: a chunked body.
    std::string text;
    for (int i = 0; text.size() < (3u << 20); ++i) {
      text += "line " + std::to_string(i) + (i % 7 == 0 ? " A\r\n" : " of text\n");
    }
    WriteFile(server_->Root() + "/sub/text.txt", text);
    std::string filtered;
    for (const char c : text) {
      filtered += c == 'A' ? std::string("[a]") : std::string(1, c);
    }
    WriteFile(dir_ / "filtered.txt", filtered);
    ASSERT_TRUE(server_->Start()) << server_->ErrorLog();
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  // Runs `netlace get` with args, standard output into out, standard error as mode says.
  Outcome Get(const std::string& mode, const std::string& out, std::vector<std::string> args) {
    std::vector<std::string> argv{python_, "-c", kRunner, mode, out, ToolPath(), "get"};
    argv.insert(argv.end(), args.begin(), args.end());
    const PeerProcess::Result run = PeerProcess::Run(argv, seconds(60));
    Outcome outcome;
    const std::size_t exit = run.out.find("exit ");
    const std::size_t err = run.out.find("stderr ");
    if (exit == std::string::npos || err == std::string::npos) {
      ADD_FAILURE() << run.out << run.err;
      return outcome;
    }
    std::sscanf(run.out.c_str() + exit, "exit %d peak %ld", &outcome.exit_code, &outcome.peak_kib);
    outcome.err = FromHex(run.out.substr(err + 7, run.out.find('\n', err) - err - 7));
    return outcome;
  }

  std::string python_;
  std::unique_ptr<NginxServer> server_;
  TempDir dir_;
  std::string big_;
  std::string base_;
};

TEST_F(Download, WritesTheBodyAsItArrivesInBoundedMemory) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
    bool toFile;
  };
  const Case cases[] = {
      {"a length to a file", "/big.bin", big_, true},
      {"a length to standard output", "/big.bin", big_, false},
      {"chunked to a file", "/sub/text.txt", dir_ / "filtered.txt", true},
      {"chunked to standard output", "/sub/text.txt", dir_ / "filtered.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ / "download";
    const std::string out = dir_ / "stdout";
    std::vector<std::string> args{base_ + c.path};
    if (c.toFile) args.insert(args.end(), {"-o", file});
    const Outcome outcome = Get("pipe", out, args);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(SameFileBytes(c.toFile ? file : out, c.expected));
    if (c.toFile) {
      EXPECT_EQ(std::filesystem::file_size(out), 0u);
    }
    EXPECT_GT(outcome.peak_kib, 0);
    if (!testing::BuiltWithAddressSanitizer()) {
      EXPECT_LT(outcome.peak_kib, 32 * 1024);
    }
    // Standard error is no terminal: no meter.
    EXPECT_EQ(outcome.err, "");
    std::filesystem::remove(file);
  }
}

TEST_F(Download, AnOutputThatFailsStopsTheTransfer) {
  const Outcome full = Get("pipe", dir_ / "stdout", {"-o", "/dev/full", base_ + "/big.bin"});
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "netlace get: cannot write the output\n");
}

TEST_F(Download, ShowsTheMeterOnATerminalUnlessSilenced) {
  const std::string file = dir_ / "download";
  const Outcome figures = Get("pty", dir_ / "stdout", {"-o", file, base_ + "/big.bin"});
  EXPECT_EQ(figures.exit_code, 0);
  EXPECT_TRUE(SameFileBytes(file, big_));
  EXPECT_NE(figures.err.find("\r100%  300.00 MiB / 300.00 MiB  "), std::string::npos)
      << figures.err;
  EXPECT_EQ(figures.err.back(), '\n');

  const Outcome bar = Get("pty", dir_ / "stdout", {"-#", "-o", file, base_ + "/big.bin"});
  // The terminal ends the line with a carriage return and a line feed.
  EXPECT_NE(bar.err.find("######## 100.0%\r\n"), std::string::npos) << bar.err;

  for (const char* quiet : {"-s", "--no-progress-meter"}) {
    const Outcome silent =
        Get("pty", dir_ / "stdout", {quiet, "-o", file, base_ + "/sub/text.txt"});
    EXPECT_EQ(silent.exit_code, 0);
    EXPECT_EQ(silent.err, "") << quiet;
  }
  // Without a known length the meter shows what came and the rate.
  const Outcome chunked = Get("pty", dir_ / "stdout", {"-o", file, base_ + "/sub/text.txt"});
  EXPECT_TRUE(SameFileBytes(file, dir_ / "filtered.txt"));
  EXPECT_EQ(chunked.err.find('%'), std::string::npos) << chunked.err;
  EXPECT_NE(chunked.err.find(" MiB/s"), std::string::npos) << chunked.err;
}

}  // namespace
}  // namespace netlace::peers
