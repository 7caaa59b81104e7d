// The programs of examples/, run as a user would run them, against curl, Python and each
// other.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Starts the built example programs as child processes, reads what they print and checks their
// answers, mostly with curl. A server is given port 0 and names the port it got in its first line,
// which the tests wait for before they connect. Expected outputs are compared as text, so a
// changed message in an example has to be changed here too. Tests whose tools are not installed
// are skipped. The programs are looked for in the directory set at build time, or by bare name
// without one.
std::string Example(const std::string& name) {
#ifdef NETLACE_EXAMPLES_DIR
  return std::string(NETLACE_EXAMPLES_DIR) + "/" + name;
#else
  return name;
#endif
}

// An example server started on a free port; Port() is 0 when it printed none.
class ExampleServer {
 public:
  explicit ExampleServer(std::vector<std::string> argv) : process_(argv) {
    const auto line = process_.ReadLine(seconds(10));
    const std::string prefix = "listening on port ";
    // Takes the number behind the prefix: "listening on port 8080" gives 8080. Another first line,
    // or none within ten seconds, leaves 0, which the tests check before they use the port.
    if (line && line->rfind(prefix, 0) == 0) port_ = std::atoi(line->c_str() + prefix.size());
  }
  int Port() const noexcept { return port_; }
  pid_t Pid() const noexcept { return process_.Pid(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  PeerProcess process_;
  int port_ = 0;
};

// args is a copy, so the program and its common options can be put in front. Curl's own limit of
// 20 s lies below the 30 s for the process, so a stalled transfer ends with curl's error text.
PeerProcess::Result Curl(const std::string& curl, std::vector<std::string> args) {
  args.insert(args.begin(), {curl, "-sS", "--max-time", "20"});
  return PeerProcess::Run(args, seconds(30));
}

TEST(Examples, HelloServerAnswersCurl) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  ExampleServer hello({Example("hello_server"), "0"});
  ASSERT_GT(hello.Port(), 0);
  const auto run = Curl(curl, {"-w", "|%{http_code} %{content_type}", hello.Base() + "/a?b"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // curl writes the body first and the -w text after it, with the bar between them. The query "?b"
  // has to arrive as part of the target.
  EXPECT_EQ(run.out, "Hello, world! You sent GET /a?b\n|200 text/plain; charset=utf-8");
}

TEST(Examples, ClientFetchesFromHelloServerAndSaysWhenNobodyListens) {
  ExampleServer hello({Example("hello_server"), "0"});
  ASSERT_GT(hello.Port(), 0);
  const auto run = PeerProcess::Run(
      {Example("client"), "127.0.0.1", std::to_string(hello.Port()), "/x"}, seconds(20));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "200 OK\nHello, world! You sent GET /x\n");
  const auto refused =
      PeerProcess::Run({Example("client"), "127.0.0.1", std::to_string(FreePort())}, seconds(20));
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("no connection"), std::string::npos) << refused.err;
}

TEST(Examples, GatewayForwardsAndAnswers503WhileItsClientWaits) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  // A backend that takes a second for /slow.
  PeerProcess backend({python, "-c", R"PY(
import http.server, time
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path == '/slow':
            time.sleep(1)
        body = ('backend: ' + self.path + '\n').encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY"});
  const auto backend_port = backend.ReadLine(seconds(10));
  ASSERT_TRUE(backend_port);
  // The backend's port is handed on as the text it printed.
  ExampleServer gateway({Example("gateway"), "0", *backend_port});
  ASSERT_GT(gateway.Port(), 0);

  const auto plain = Curl(curl, {"-w", "|%{http_code} %{content_type}", gateway.Base() + "/a"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "backend: /a\n|200 text/plain");

  // The second request comes while the gateway's client waits for /slow.
  PeerProcess::Result slow;
  // Runs on a thread because Curl blocks until its answer is there. The result is read after join,
  // when the thread no longer writes to it.
  std::thread first([&] { slow = Curl(curl, {"-w", "|%{http_code}", gateway.Base() + "/slow"}); });
  // The backend sleeps for 1000 ms, so a request sent after 300 ms arrives while the first is
  // still open. A pause near a second would miss that window.
  std::this_thread::sleep_for(milliseconds(300));
  const auto second = Curl(curl, {"-i", gateway.Base() + "/b"});
  first.join();
  EXPECT_EQ(slow.out, "backend: /slow\n|200") << slow.err;
  // With -i the head comes before the body, so the output has to begin with the status line.
  EXPECT_EQ(second.out.rfind("HTTP/1.1 503 ", 0), 0u) << second.out;
  EXPECT_NE(second.out.find("Retry-After: 1\r\n"), std::string::npos) << second.out;
  // And once it is free again, it forwards.
  EXPECT_EQ(Curl(curl, {gateway.Base() + "/c"}).out, "backend: /c\n");
}

TEST(Examples, TraceToFileWritesEveryTraceLine) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  ExampleServer traced({Example("trace_to_file"), dir / "trace.txt", "0"});
  ASSERT_GT(traced.Port(), 0);
  const auto run = Curl(curl, {"-w", "%{http_code}", traced.Base() + "/traced"});
  ASSERT_EQ(run.out, "traced\n200") << run.err;
  // The example writes its lines in blocks, a quiet second's at the latest a second later.
  std::string trace;
  // Looks up to 100 times, 100 ms apart, so for about ten seconds. It waits for the line of the
  // answer, which comes after the request's; when that line fails to appear, the checks below
  // print the trace as far as it got.
  for (int tries = 0; tries < 100; ++tries) {
    trace = ReadFile(dir / "trace.txt");
    // The trace shows control characters as decimal codes in brackets: [13][10] stands for the CR
    // and LF that end the status line.
    if (trace.find(" --> HTTP/1.1 200 OK[13][10]\n") != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_NE(trace.find("1: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("trace_to_file: started\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" <-- GET /traced HTTP/1.1[10]\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" --> HTTP/1.1 200 OK[13][10]\n"), std::string::npos) << trace;
}

TEST(Examples, StreamFileSendsAFileWholeToSeveralClientsAtOnce) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  TempDir dir;
  // 40 << 20 is 41943040 bytes, the number the Content-Length check at the end expects.
  const std::string content = RandomBytes(40 << 20, 7);
  WriteFile(dir / "data.bin", content);
  ExampleServer streamer({Example("stream_file"), dir / "data.bin", "0"});
  ASSERT_GT(streamer.Port(), 0);
  // Three transfers at once, two of them held back by a slow reader's rate.
  std::vector<std::string> args = {"-Z",
                                   "-o",
                                   dir / "a",
                                   "-o",
                                   dir / "b",
                                   "-o",
                                   dir / "c",
                                   "--limit-rate",
                                   "20M",
                                   streamer.Base() + "/a",
                                   streamer.Base() + "/b",
                                   streamer.Base() + "/c"};
  // -Z runs the transfers in parallel, and curl pairs the -o names with the URLs in order, so /a
  // goes to file a.
  const auto run = Curl(curl, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The comparison is made inside EXPECT_TRUE, so a difference prints the file's name and not 40
  // MiB of bytes.
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(ReadFile(dir / name) == content) << name;
  const auto head = Curl(curl, {"-I", streamer.Base() + "/"});
  EXPECT_NE(head.out.find("Content-Length: 41943040"), std::string::npos) << head.out;
}

TEST(Examples, MulticoreServerAnswersFromEveryThreadAndQuitsOnSigterm) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  // Held as a plain PeerProcess, since ExampleServer offers no way to stop the program with a
  // signal.
  PeerProcess example({Example("multicore_server"), "0", "2"});
  const std::optional<std::string> line = example.ReadLine(seconds(10));
  ASSERT_TRUE(line.has_value());
  const std::string prefix = "listening on port ";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(std::atoi(line->c_str() + prefix.size()));
  // Each curl is a new connection, which the system gives to either thread.
  std::string answers;
  // If each thread is equally likely to get a connection, the chance that one of the two gets none
  // of 24 is 2 / 2^24, about one in eight million.
  for (int i = 0; i < 24; ++i) {
    const auto run = Curl(curl, {url + "/n"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    answers += run.out;
  }
  EXPECT_NE(answers.find("Thread 0 answers /n\n"), std::string::npos) << answers;
  EXPECT_NE(answers.find("Thread 1 answers /n\n"), std::string::npos) << answers;
  // The program has to end by itself with status 0 within five seconds; dying from the signal
  // would not satisfy this.
  EXPECT_EQ(example.Stop(SIGTERM, seconds(5)), std::optional<int>(0));
}

// The CPUs the system lets each thread of process pid but its first run on, as
// /proc/PID/task/TID/status lists them ("3", "0-8"), sorted.
std::vector<std::string> ThreadCpus(pid_t pid) {
  std::vector<std::string> lists;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    // On Linux the first thread's ID equals the process ID, so this leaves out the main thread.
    if (task.path().filename() == std::to_string(pid)) continue;
    const std::string status = ReadFile(task.path() / "status");
    // The leading line break ties the match to the start of a line, and the tab is part of the
    // format.
    const std::string key = "\nCpus_allowed_list:\t";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) continue;
    const std::size_t from = at + key.size();
    // Takes the text up to the end of the line: "\nCpus_allowed_list:\t3\n" gives "3".
    lists.push_back(status.substr(from, status.find('\n', from) - from));
  }
  // The directory's order says nothing about the threads, so the lists are sorted as text, with
  // "10" before "9". A caller has to sort its expectation in the same way.
  std::sort(lists.begin(), lists.end());
  return lists;
}

TEST(Examples, MulticoreServerPinsEachThreadToTheCpuOfItsList) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  // Two CPUs this test may use (one twice on a machine or set of one).
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> mine;
  // Collects the two lowest CPUs in the set. It starts from the allowed set because a container or
  // taskset may leave out CPU 0.
  for (int cpu = 0; cpu < CPU_SETSIZE && mine.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) mine.push_back(cpu);
  if (mine.size() == 1) mine.push_back(mine[0]);
  const std::string a = std::to_string(mine[0]);
  const std::string b = std::to_string(mine[1]);
  // Three threads on a list of two: the third starts the list again.
  ExampleServer pinned({Example("multicore_server"), "0", "3", a + "," + b});
  ASSERT_GT(pinned.Port(), 0);
  // With CPUs 0 and 1 the threads get 0, 1 and 0, sorted "0", "0", "1". This shows how often each
  // CPU is used, not which thread has it.
  std::vector<std::string> expected = {a, b, a};
  std::sort(expected.begin(), expected.end());
  // Read once, right after the port line, so the example has to pin its threads before it prints
  // that line.
  EXPECT_EQ(ThreadCpus(pinned.Pid()), expected);
  const auto run = Curl(curl, {pinned.Base() + "/p"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(" answers /p\n"), std::string::npos) << run.out;
}

TEST(Examples, MulticoreServerRefusesACpuListItCannotUse) {
  const struct {
    const char* cpus;
    // "0-3" counts as no list although /proc writes ranges that way. "1023" is well formed and the
    // highest number a cpu_set_t of 1024 holds, so it is refused for the CPU itself; the case
    // relies on a machine that has no such CPU for the test.
    int status;  // 2: not a list; 1: a CPU the thread may not run on
  } cases[] = {{"0,x", 2}, {"", 2}, {"0,", 2}, {"-1", 2}, {"0-3", 2}, {"1023", 1}};
  for (const auto& c : cases) {
    const auto run = PeerProcess::Run({Example("multicore_server"), "0", "2", c.cpus}, seconds(10));
    EXPECT_EQ(run.exit_code, c.status) << c.cpus << ": " << run.err;
    EXPECT_NE(run.err.find("CPU"), std::string::npos) << c.cpus << ": " << run.err;
  }
}

// The host of each kind of loop (examples/loop_*.cpp) answers curl.
class LoopExample : public ::testing::TestWithParam<std::string> {};

TEST_P(LoopExample, AnswersCurl) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  const std::string program = Example("example_loop_" + GetParam());
  // Not each kind of loop has to be built, so a missing program skips its case and does not fail
  // it.
  if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " was not built";
  PeerProcess example({program, "0"});
  // These programs print a whole URL in their first line, which goes to curl unchanged.
  const std::optional<std::string> url = example.ReadLine(seconds(10));
  ASSERT_TRUE(url.has_value());
  const auto run = Curl(curl, {*url});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Hello from ", 0), 0u) << run.out;
  // It has to end within five seconds, but unlike for the multicore server no particular status is
  // asked for.
  EXPECT_TRUE(example.Stop(SIGTERM, seconds(5)).has_value());
}

// Each value is both the end of a program's name, as in example_loop_poll, and the name of the
// test case, so it may hold only characters that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Kinds, LoopExample, ::testing::Values("own", "poll", "asio", "glib"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace netlace::peers
