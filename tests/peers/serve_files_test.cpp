// `netlace serve --root` with real peers: large files in bounded memory (curl, slow Python
// readers), ranges and conditional requests (curl, Chromium), and a name that turns into a
// FIFO under the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "support/loopback_peer.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

constexpr long kMostKiB = 32 * 1024;

// The sanitizers' runtime keeps shadow memory and freed blocks of its own: a bound on the
// server's memory says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A value in KiB of /proc/PID/status ("VmHWM" the peak resident memory, "VmRSS" the present
// one), or -1.
long StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Checks that the peak resident memory of a process stayed under kMostKiB.
void ExpectPeakBounded(pid_t pid, const std::string& context) {
  const long peak = StatusKiB(pid, "VmHWM");
  EXPECT_GT(peak, 0);
  if (!kSanitized) {
    EXPECT_LT(peak, kMostKiB) << "peak resident memory, KiB; " << context;
  }
}

// The SHA-256 of what a shell command writes, as sha256sum gives it.
std::string HashOf(const std::string& command, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sh", "-c", command + " | sha256sum"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = PeerProcess::Run(argv, seconds(240));
  return run.exit_code == 0 ? run.out.substr(0, 64) : "failed: " + run.err;
}

// A root with a small text, a binary and a 1 GiB sparse file.
class ServeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "root");
    data_ = RandomBytes(100000, 15);
    WriteFile(root() + "/data.bin", data_);
    WriteFile(root() + "/hello.txt", "hello\n");
    WriteFile(root() + "/letters.txt", "abcdefghijklmnopqrstuvwxyz");
  }

  std::string root() const { return dir_ / "root"; }

  TempDir dir_;
  std::string data_;
};

#define NETLACE_START_ROOT(host)                  \
  ServedHost host({"--root", root(), "--quiet"}); \
  ASSERT_TRUE(host.Started()) << host.ErrorText()

TEST_F(ServeFiles, ALargeFileArrivesByteExactInBoundedMemory) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  WriteSparseFile(root() + "/big.bin", std::size_t{1} << 30);
  NETLACE_START_ROOT(host);
  const std::string expected = HashOf("cat \"$0\"", {root() + "/big.bin"});
  EXPECT_EQ(HashOf("\"$0\" -sS --max-time 200 \"$1\"", {curl, host.Base() + "/big.bin"}), expected);
  ExpectPeakBounded(host.Process().Pid(), "");
}

// 20 connections that each ask for the big file and read 4 KiB every 100 ms through a small
// receive buffer for three seconds; meanwhile another request is answered. Prints the bytes
// each reader got, the server's memory with all of them open, and the other answer's status.
constexpr const char* kSlowReaders = R"PY(import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
readers = []
for _ in range(20):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    s.sendall(b'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n')
    s.settimeout(0.01)
    readers.append([s, 0])
other = None
for round in range(30):
    for reader in readers:
        try:
            reader[1] += len(reader[0].recv(4096))
        except socket.timeout:
            pass
    if round == 10:
        with socket.create_connection(('127.0.0.1', port), timeout=5) as o:
            o.sendall(b'GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
            answer = b''
            while True:
                piece = o.recv(65536)
                if not piece:
                    break
                answer += piece
            other = answer.split(b'\r\n', 1)[0].decode()
    time.sleep(0.1)
with open('/proc/%s/status' % pid) as f:
    rss = [line.split()[1] for line in f if line.startswith('VmRSS:')][0]
print('read', ' '.join(str(r[1]) for r in readers))
print('starved', sum(1 for r in readers if r[1] == 0))
print('rss', rss)
print('other', other)
)PY";

TEST_F(ServeFiles, SlowReadersHoldBackTheFileAndCostBoundedMemory) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  WriteSparseFile(root() + "/big.bin", std::size_t{1} << 30);
  NETLACE_START_ROOT(host);
  const auto run = PeerProcess::Run({python, "-c", kSlowReaders, std::to_string(host.Port()),
                                     std::to_string(host.Process().Pid())},
                                    seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("other HTTP/1.1 200 OK\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("starved 0\n"), std::string::npos) << run.out;
  ExpectPeakBounded(host.Process().Pid(), run.out);
}

// Asks for a 64 MiB file, reads a little of it, cuts the file down to 1 MiB and reads on:
// prints how many bytes came and whether the server closed the connection.
constexpr const char* kCutShort = R"PY(import os, socket, sys
port, path = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', port))
s.sendall(b'GET /cut.bin HTTP/1.1\r\nHost: x\r\n\r\n')
s.settimeout(10)
got = len(s.recv(65536))
os.truncate(path, 1 << 20)
closed = False
try:
    while True:
        piece = s.recv(1 << 20)
        if not piece:
            closed = True
            break
        got += len(piece)
except socket.timeout:
    pass
print('closed' if closed else 'open', got)
)PY";

TEST_F(ServeFiles, AFileCutShortWhileItIsSentClosesItsConnection) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  WriteFile(root() + "/cut.bin", std::string(64 << 20, 'c'));
  ServedHost host({"--root", root()});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  const auto run = PeerProcess::Run(
      {python, "-c", kCutShort, std::to_string(host.Port()), root() + "/cut.bin"}, seconds(30));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.substr(0, 7), "closed ") << run.out;
  EXPECT_LT(std::atol(run.out.c_str() + 7), 64 << 20) << run.out;
  // The log line counts the bytes that were handed over, fewer than the length stated.
  const std::string log = host.ErrorText();
  EXPECT_NE(log.find("\"GET /cut.bin HTTP/1.1\" 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("\" 200 67108864 "), std::string::npos) << log;
}

TEST_F(ServeFiles, AnswersRangesAndConditionalRequestsToCurl) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_ROOT(host);
  const std::string url = host.Base() + "/data.bin";
  // The validators, from a HEAD.
  const auto head = PeerProcess::Run({curl, "-sS", "-I", url}, seconds(20));
  ASSERT_EQ(head.exit_code, 0) << head.err;
  const auto field = [&head](const std::string& name) {
    const std::size_t at = head.out.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + name.size() + 4;
    return head.out.substr(start, head.out.find("\r\n", start) - start);
  };
  const std::string etag = field("ETag");
  const std::string modified = field("Last-Modified");
  ASSERT_EQ(etag.front(), '"') << head.out;
  ASSERT_EQ(modified.size(), 29u) << head.out;
  EXPECT_EQ(field("Accept-Ranges"), "bytes");
  EXPECT_EQ(field("Content-Length"), "100000");

  struct Case {
    std::vector<std::string> args;
    const char* code;
    std::optional<std::string> body;  // the body expected (nothing: not looked at)
    std::string header;               // a header line the answer must have
  };
  const Case cases[] = {
      {{"-r", "0-9"}, "206", data_.substr(0, 10), "Content-Range: bytes 0-9/100000"},
      {{"-r", "-5"}, "206", data_.substr(99995), "Content-Range: bytes 99995-99999/100000"},
      {{"-r", "99990-"}, "206", data_.substr(99990), "Content-Range: bytes 99990-99999/100000"},
      {{"-r", "100000-"}, "416", std::nullopt, "Content-Range: bytes */100000"},
      {{"-r", "0-1,5-6"}, "200", data_, "Content-Length: 100000"},
      {{"-H", "If-None-Match: " + etag}, "304", "", "ETag: " + etag},
      {{"-H", "If-None-Match: \"other\", W/" + etag}, "304", "", "Last-Modified: " + modified},
      {{"-H", "If-Modified-Since: " + modified}, "304", "", "ETag: " + etag},
      {{"-H", "If-None-Match: \"other\"", "-H", "If-Modified-Since: " + modified},
       "200",
       data_,
       "ETag: " + etag},
      {{"-H", "If-Match: \"other\""},
       "412",
       std::nullopt,
       "Content-Type: text/html; charset=utf-8"},
      {{"-r", "0-9", "-H", "If-Range: " + etag}, "206", data_.substr(0, 10), "ETag: " + etag},
      {{"-r", "0-9", "-H", "If-Range: \"old\""}, "200", data_, "Accept-Ranges: bytes"},
      {{"-I", "-r", "10-19"}, "206", std::nullopt, "Content-Length: 10"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{
        curl, "-sS",         "--max-time", "20", "-D", dir_ / "head.txt", "-o", dir_ / "body.bin",
        "-w", "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url);
    std::remove((dir_ / "body.bin").c_str());
    const auto run = PeerProcess::Run(args, seconds(30));
    const std::string what = c.args[0] + " " + c.args[1];
    ASSERT_EQ(run.exit_code, 0) << what << ": " << run.err;
    EXPECT_EQ(run.out, c.code) << what;
    const std::string body = ReadFile(dir_ / "body.bin");
    if (c.body) {
      EXPECT_TRUE(body == *c.body) << what << ": " << body.size() << " bytes";
    }
    EXPECT_NE(ReadFile(dir_ / "head.txt").find("\r\n" + c.header + "\r\n"), std::string::npos)
        << what << ": " << ReadFile(dir_ / "head.txt");
  }
}

TEST_F(ServeFiles, PipelinedRequestsForFilesAreAnsweredInTurn) {
  ServedHost host({"--root", root()});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  testing::RawConnection connection;
  ASSERT_TRUE(connection.Connect(host.Port()));
  ASSERT_TRUE(
      connection.Send("GET /data.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /letters.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=-3\r\n\r\n"
                      "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = connection.ReadResponse();
  EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(first.size() > data_.size() && first.substr(first.size() - data_.size()) == data_);
  const std::string second = connection.ReadResponse();
  EXPECT_EQ(second.substr(0, 12), "HTTP/1.1 206") << second;
  EXPECT_EQ(second.substr(second.size() - 7), "\r\n\r\nxyz") << second;
  const std::string third = connection.ReadResponse();
  EXPECT_EQ(third.substr(third.size() - 10), "\r\n\r\nhello\n") << third;
  // Each answer is logged once, with its own status and length.
  const std::string log = host.ErrorText();
  EXPECT_EQ(CountOf(log, "\"GET /data.bin HTTP/1.1\" 200 100000 "), 1u) << log;
  EXPECT_EQ(CountOf(log, "\"GET /letters.txt HTTP/1.1\" 206 3 "), 1u) << log;
  EXPECT_EQ(CountOf(log, "\"GET /hello.txt HTTP/1.1\" 200 6 "), 1u) << log;
}

TEST_F(ServeFiles, ANameThatTurnsIntoAFifoIsRefusedWithoutBlockingTheServer) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  ASSERT_EQ(mkfifo((root() + "/pipe").c_str(), 0600), 0);
  // The name "swap" is a regular file and a FIFO by turns, each replacing the other in one
  // rename, so that some requests find the file at the lookup and the FIFO at the open.
  WriteFile(dir_ / "stage-file", "file\n");
  ASSERT_EQ(mkfifo((dir_ / "stage-fifo").c_str(), 0600), 0);
  ASSERT_EQ(link((dir_ / "stage-file").c_str(), (root() + "/swap").c_str()), 0);
  NETLACE_START_ROOT(host);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string next = dir_ / "next";
    while (!stop) {
      for (const char* stage : {"stage-fifo", "stage-file"}) {
        link((dir_ / stage).c_str(), next.c_str());
        rename(next.c_str(), (root() + "/swap").c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  // The bodies go to standard output too (one -o per URL, and a glob is one URL): each
  // status follows its body on a line of its own.
  const auto run = PeerProcess::Run(
      {curl, "-sS", "--max-time", "30", "-w", "\ncode=%{http_code}\n",
       host.Base() + "/swap?[1-300]", host.Base() + "/pipe", host.Base() + "/hello.txt"},
      seconds(40));
  stop = true;
  swapper.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> codes;
  std::size_t start = 0;
  for (std::size_t at; (at = run.out.find("\ncode=", start)) != std::string::npos; start = at + 1)
    codes.push_back(run.out.substr(at + 6, 3));
  ASSERT_EQ(codes.size(), 302u) << run.out;
  for (std::size_t i = 0; i < 300; ++i)
    EXPECT_TRUE(codes[i] == "200" || codes[i] == "404") << codes[i];
  EXPECT_EQ(codes[300], "404") << "a FIFO is no file to serve";
  EXPECT_EQ(codes[301], "200");
}

// A page that fetches a range of a file, then a file twice, the second time revalidating
// what the browser keeps (as a reload does), and writes what it got into the page.
constexpr const char* kFetchPage = R"HTML(<!DOCTYPE html>
<html><body><pre id="out">pending</pre><script>
(async () => {
  const lines = [];
  const range = await fetch('/letters.txt', {headers: {Range: 'bytes=2-5'}});
  lines.push('range ' + range.status + ' ' + range.headers.get('Content-Range') + ' ' +
             await range.text());
  const first = await fetch('/hello.txt');
  lines.push('first ' + first.status + ' ' + (await first.text()).trim());
  const again = await fetch('/hello.txt', {cache: 'no-cache'});
  lines.push('again ' + again.status + ' ' + (await again.text()).trim());
  document.getElementById('out').textContent = lines.join('|');
})();
</script></body></html>
)HTML";

TEST_F(ServeFiles, ChromiumFetchesARangeAndRevalidatesWith304) {
  NETLACE_REQUIRE_PROGRAM(chromium, "chromium");
  WriteFile(root() + "/fetch.html", kFetchPage);
  ServedHost host({"--root", root()});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  TempDir profile;
  std::vector<std::string> argv{chromium};
  for (const std::string& flag : BrowserFlags(profile.Path()))
    argv.push_back(flag);
  argv.insert(argv.end(),
              {"--virtual-time-budget=10000", "--dump-dom", host.Base() + "/fetch.html"});
  const auto run = PeerProcess::Run(argv, seconds(60));
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("range 206 bytes 2-5/26 cdef|first 200 hello|again 200 hello"),
            std::string::npos)
      << run.out;
  // The browser asked again with its validators and was told that its copy is current.
  const std::string log = host.ErrorText();
  EXPECT_NE(log.find("\"GET /letters.txt HTTP/1.1\" 206 4 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /hello.txt HTTP/1.1\" 304 - "), std::string::npos) << log;
}

}  // namespace
}  // namespace netlace::peers
