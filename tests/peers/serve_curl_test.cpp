// `netlace serve` against curl: kept-alive connections, HTTP/1.0, uploads, files.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "support/loopback_peer.hpp"
#include "temp_dir.hpp"
#include "trace_escape.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// Puts the program and the common options ahead of the caller's arguments. -sS hides the progress
// meter but keeps error messages, so run.err stays readable. curl's limit of 20 seconds ends
// before the 30 of Run().
PeerProcess::Result RunCurl(const std::string& curl, std::vector<std::string> args) {
  args.insert(args.begin(), {curl, "-sS", "--max-time", "20"});
  return PeerProcess::Run(args, seconds(30));
}

// Splits curl's output into the bodies of its transfers, each followed by the -w marker
// "\n--- num_connects\n"; returns the bodies and the new connections per transfer.
struct Transfers {
  std::vector<std::string> bodies;
  // 1 where curl had to open a connection for the transfer, 0 where it reused one.
  std::vector<int> connects;
};
// "A\n--- 1\nB\n--- 0\n" gives the bodies "A" and "B" and the connects 1 and 0. Text behind the
// last marker is dropped, and a body that contains the marker itself would be split.
Transfers SplitTransfers(const std::string& out) {
  Transfers transfers;
  static const std::string kMarker = "\n--- ";
  std::size_t start = 0;
  for (std::size_t at = out.find(kMarker); at != std::string::npos; at = out.find(kMarker, start)) {
    transfers.bodies.push_back(out.substr(start, at - start));
    // The marker begins with a line feed of its own, so the search for the closing one starts
    // behind it.
    const std::size_t end = out.find('\n', at + kMarker.size());
    transfers.connects.push_back(std::atoi(out.c_str() + at + kMarker.size()));
    // Without a closing line feed the next search starts at the end of the output and the loop
    // stops.
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return transfers;
}
const char* kTransferMarker = "\n--- %{num_connects}\n";

// A macro because ASSERT_TRUE returns from the function it stands in, which has to be the test
// itself. The host is declared in the test's scope and runs until that scope ends. The variadic
// part puts a braced list back together after the preprocessor has split it at its commas.
#define NETLACE_START_HOST(host, ...) \
  ServedHost host{__VA_ARGS__};       \
  ASSERT_TRUE(host.Started()) << "netlace serve did not start: " << host.ErrorText()

TEST(ServeWithCurl, SeveralUrlsGoOverOneKeptAliveConnection) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  // -v makes curl write its connection messages to standard error, where reuse is counted.
  const auto run = RunCurl(curl, {"-v", "-w", kTransferMarker, host.Base() + "/echo/a",
                                  host.Base() + "/echo/b?x=1", host.Base() + "/echo"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Transfers transfers = SplitTransfers(run.out);
  ASSERT_EQ(transfers.bodies.size(), 3u) << run.out;
  // The first transfer opens the connection and the two others find it still open.
  EXPECT_EQ(transfers.connects, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(CountOf(run.err, "Re-using existing connection"), 2u) << run.err;
  const char* urls[] = {"/echo/a", "/echo/b?x=1", "/echo"};
  for (int i = 0; i < 3; ++i) {
    const auto report = ParseReport(transfers.bodies[i]);
    // The same number in each report shows the server's view: one connection carried the three
    // requests.
    EXPECT_EQ(report.at("ncid"), "1");
    EXPECT_EQ(report.at("method"), "GET");
    EXPECT_EQ(report.at("url"), urls[i]);
    EXPECT_EQ(report.at("version"), "HTTP/1.1");
    EXPECT_EQ(report.at("remote"), "127.0.0.1");
    EXPECT_EQ(report.at("body"), "0");
    EXPECT_EQ(report.at("body-bytes"), "0");
  }
}

// HTTP/1.0 closes by default and HTTP/1.1 on request; both have to lead to a new connection for
// the second URL.
TEST(ServeWithCurl, Http10AndConnectionCloseEndTheConnection) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  struct Case {
    std::vector<std::string> args;
    const char* version;
  };
  const Case cases[] = {
      {{"-0"}, "HTTP/1.0"},
      {{"-H", "Connection: close"}, "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(),
                {"-v", "-w", kTransferMarker, host.Base() + "/echo/1", host.Base() + "/echo/2"});
    const auto run = RunCurl(curl, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Transfers transfers = SplitTransfers(run.out);
    ASSERT_EQ(transfers.bodies.size(), 2u) << run.out;
    // Compare {1, 0}, which a kept connection would give.
    EXPECT_EQ(transfers.connects, (std::vector<int>{1, 1})) << c.version;
    // Each answer says that the connection ends with it.
    EXPECT_EQ(CountOf(run.err, "< Connection: close\r\n"), 2u) << run.err;
    // Each closed connection frees its entry, so the next one takes number 1 again.
    for (const std::string& body : transfers.bodies) {
      const auto report = ParseReport(body);
      EXPECT_EQ(report.at("ncid"), "1");
      EXPECT_EQ(report.at("version"), c.version);
    }
  }
}

// curl knows the file's size and would send a Content-Length; the explicit header makes it send
// chunks instead. The odd size, 300 * 1024 + 7 = 307207 bytes, keeps the end of the data off any
// round buffer boundary.
TEST(ServeWithCurl, ChunkedUploadOfABinaryFileIsReportedByteExact) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  TempDir dir;
  const std::string bytes = RandomBytes(300 * 1024 + 7, 4);
  WriteFile(dir / "upload.bin", bytes);
  const auto run = RunCurl(
      curl, {"-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/octet-stream",
             "--data-binary", "@" + (dir / "upload.bin"), host.Base() + "/echo/upload"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto report = ParseReport(run.out);
  EXPECT_EQ(report.at("method"), "POST");
  EXPECT_EQ(report.at("body-bytes"), std::to_string(bytes.size()));
  // How many pieces the body arrives in depends on how the reads fall, so the count just has to be
  // positive.
  EXPECT_GT(std::atoi(report.at("body").c_str()), 0);
  // The report is text, so the sent bytes are escaped the same way before comparing. EXPECT_TRUE
  // keeps a mismatch from printing hundreds of kilobytes.
  EXPECT_TRUE(ReportBody(report) == tools::EscapeLikeTrace(bytes)) << "body differs";
  EXPECT_NE(run.out.find(": Transfer-Encoding: chunked\n"), std::string::npos) << run.out;
}

TEST(ServeWithCurl, LargeUploadIsAnsweredWith100ContinueAtOnce) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  TempDir dir;
  const std::string bytes = RandomBytes(2 * 1024 * 1024 + 11, 5);
  WriteFile(dir / "big.bin", bytes);
  // -o sends the report to a file, which leaves the status code as the whole of standard output.
  const auto run = RunCurl(curl, {"-v", "-H", "Content-Type: application/octet-stream",
                                  "--data-binary", "@" + (dir / "big.bin"), "-o",
                                  dir / "report.txt", "-w", "%{http_code}", host.Base() + "/echo"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "200");
  // curl asks with Expect: 100-continue and, without the interim answer, waits a second
  // before it sends the body anyway.
  EXPECT_NE(run.err.find("Expect: 100-continue"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << run.err;
  const auto report = ParseReport(ReadFile(dir / "report.txt"));
  EXPECT_EQ(report.at("body-bytes"), std::to_string(bytes.size()));
}

TEST(ServeWithCurl, AnswersThePageAndUnknownPaths) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  struct Case {
    std::vector<std::string> args;
    std::string expect_start;  // http code and content type, as -w writes them
    const char* body_part;
  };
  const Case cases[] = {
      {{host.Base() + "/"}, "200 text/html; charset=utf-8", "action=\"/echo\""},
      {{host.Base() + "/?q=1"}, "200 text/html; charset=utf-8", "method=\"post\""},
      {{host.Base() + "/nothing/here"}, "404 text/html; charset=utf-8", "<h1>404 Not Found</h1>"},
      {{"-X", "DELETE", host.Base() + "/"}, "405 text/html; charset=utf-8", "Not Allowed</h1>"},
      {{"-X", "PUT", "-d", "x", host.Base() + "/echo/put"},
       "200 text/plain; charset=us-ascii",
       "method: PUT\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // The status line goes behind each body on a line of its own, whatever the body ends with.
    args.insert(args.begin(), {"-w", "\n%{http_code} %{content_type}"});
    const auto run = RunCurl(curl, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // curl writes the -w text last, so the final line feed is the one that begins it, however many
    // lines the body has.
    const std::size_t last = run.out.rfind('\n');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(run.out.substr(last + 1), c.expect_start) << c.args.back();
    // A fragment is enough to tell which page answered without tying the test to its full text.
    EXPECT_NE(run.out.find(c.body_part), std::string::npos) << run.out;
  }
}

// The value alone is 70 * 1024 = 71680 bytes, above the limit of 65536. curl's exit status is not
// checked: a server may answer before it has read the whole line, and curl can then report a
// failed send.
TEST(ServeWithCurl, AHeaderLineOver64KiBIsAnswered431) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host);
  const auto run = RunCurl(curl, {"-o", "/dev/null", "-w", "%{http_code}", "-H",
                                  "X-Long: " + std::string(70 * 1024, 'a'), host.Base() + "/echo"});
  EXPECT_EQ(run.out, "431") << run.err;
}

TEST(ServeWithCurl, StrictServeRefusesARequestWithoutHostAndServesTheRest) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, std::vector<std::string>{"--strict"});
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  // Both requests go to the same server, so the second also shows that the refusal did not stop
  // it.
  const Case cases[] = {
      {{"-H", "Host:"}, "400"},  // an empty Host header makes curl send none
      {{}, "200"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With the body discarded, standard output is exactly the three digits of the status.
    args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", host.Base() + "/echo"});
    const auto run = RunCurl(curl, args);
    EXPECT_EQ(run.out, c.code) << run.err;
  }
}

// A root with files of several kinds, next to a secret file outside it.
class ServeFilesWithCurl : public ::testing::Test {
 protected:
  // Builds the tree anew for each test. The server is given the root directory, and the secret
  // lies one level above it, where a single ".." would reach.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "root/sub/deeper");
    WriteFile(dir_ / "secret.txt", kSecret);
    // 1048579 bytes, just over 1 MiB and not a round number, so a cut at a buffer boundary would
    // show.
    binary_ = RandomBytes(1024 * 1024 + 3, 6);
    WriteFile(dir_ / "root/data.bin", binary_);
    // Mixed line ends reveal any conversion on the way.
    WriteFile(dir_ / "root/hello.txt", "hello\r\nworld\n");
    WriteFile(dir_ / "root/sub/index.html", "<p>index</p>\n");
    WriteFile(dir_ / "root/sub/deeper/style.css", "p{}\n");
    // A path without any dots that still leads out of the root, so cleaning up the URL alone would
    // not stop it.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "root/sub/link-out");
  }

  // Searched for in the answers, so it must not occur in any page or file the server may send.
  static constexpr const char* kSecret = "TOP-SECRET-7c1e";
  // Belongs to the fixture and so outlives the server, which is local to the test body.
  TempDir dir_;
  std::string binary_;
};

TEST_F(ServeFilesWithCurl, ServesFilesByteExactWithTheirTypes) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, {"--root", dir_ / "root"});
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"/data.bin", binary_, "application/octet-stream"},
      {"/hello.txt", "hello\r\nworld\n", "text/plain; charset=utf-8"},
      {"/sub/", "<p>index</p>\n", "text/html; charset=utf-8"},
      {"/sub/deeper/style.css?v=2", "p{}\n", "text/css; charset=utf-8"},
  };
  // All in one call: the files follow each other on one connection.
  std::vector<std::string> args{"-w", "\n--- %{num_connects} %{http_code} %{content_type}\n"};
  // The URLs are added in the order of the cases, which the loop over the output relies on.
  for (const Case& c : cases)
    args.push_back(host.Base() + c.path);
  const auto run = RunCurl(curl, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t start = 0;
  for (const Case& c : cases) {
    const std::string marker = "\n--- ";
    // The search starts behind the expected length, so bytes of the binary file that happen to
    // look like the marker are not taken for it. For the first file it starts at 1048579 and has
    // to match right there.
    const std::size_t at = run.out.find(marker, start + c.bytes.size());
    ASSERT_NE(at, std::string::npos) << c.path;
    // The length check catches a body that is too long or too short. EXPECT_TRUE avoids printing a
    // megabyte of binary data.
    EXPECT_TRUE(run.out.compare(start, at - start, c.bytes) == 0 && at - start == c.bytes.size())
        << c.path;
    // Starts one past the marker's own line feed, to find the one that ends the trailer.
    const std::size_t end = run.out.find('\n', at + 1);
    const std::string trailer = run.out.substr(at + marker.size(), end - at - marker.size());
    // A trailer such as "0 200 text/css; charset=utf-8" is cut at its first space: the connect
    // count on the left, status and type on the right.
    EXPECT_EQ(trailer.substr(trailer.find(' ') + 1), "200 " + std::string(c.type)) << c.path;
    // Compares pointers, not text, to recognize the first case: that one opens the connection and
    // the others reuse it.
    EXPECT_EQ(trailer.substr(0, 1), c.path == cases[0].path ? "1" : "0") << c.path;
    start = end + 1;
  }
}

// Asks for the same file twice in one call. On a kept connection, body bytes sent by mistake would
// be read as the start of the second answer.
TEST_F(ServeFilesWithCurl, HeadAnswersTheHeadersWithoutABody) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, {"--root", dir_ / "root"});
  const auto run = RunCurl(curl, {"-I", "-w", "--- %{http_code} %{content_type}\n",
                                  host.Base() + "/data.bin", host.Base() + "/data.bin"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(CountOf(run.out, "--- 200 application/octet-stream\n"), 2u) << run.out;
  // The length a GET would send, with no body behind it.
  const auto size = std::filesystem::file_size(dir_ / "root/data.bin");
  // The file has 1048579 bytes, and both answers have to name that length.
  EXPECT_EQ(CountOf(run.out, "Content-Length: " + std::to_string(size) + "\r\n"), 2u) << run.out;
}

TEST_F(ServeFilesWithCurl, NoUrlLeadsOutOfTheRoot) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, {"--root", dir_ / "root"});
  // An entry with one element is a path to append to the base URL. One with two is a curl option
  // and a request target that is sent as it stands. They cover plain and percent-encoded dots,
  // encoded slashes and backslashes, an encoded NUL, the link and absolute paths.
  const std::vector<std::vector<std::string>> requests = {
      {"/../secret.txt"},
      {"/sub/../../secret.txt"},
      {"/%2e%2e/secret.txt"},
      {"/%2E%2E%2Fsecret.txt"},
      {"/sub/%2e%2e/%2e%2e/secret.txt"},
      {"/..%5csecret.txt"},
      {"/secret.txt%00.txt"},
      {"/sub/link-out"},
      {"/" + (dir_ / "secret.txt")},
      {"/%2f" + (dir_ / "secret.txt")},
      {"--request-target", "http://127.0.0.1/../secret.txt"},
      {"--request-target", "../secret.txt"},
      {"--request-target", dir_ / "secret.txt"},
  };
  for (const auto& request : requests) {
    // --path-as-is keeps curl from resolving the ".." segments itself, which would leave nothing
    // for the server to refuse.
    std::vector<std::string> args{"--path-as-is", "-w", "\n%{http_code}"};
    if (request.size() == 1) {
      args.push_back(host.Base() + request[0]);
    } else {
      // The URL still decides where curl connects; the option replaces just the target in the
      // request line.
      args.insert(args.end(), {request[0], request[1], host.Base() + "/"});
    }
    const auto run = RunCurl(curl, args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string code = run.out.substr(run.out.rfind('\n') + 1);
    // Either status is a refusal; which one depends on whether the target counts as malformed or
    // as not found.
    EXPECT_TRUE(code == "400" || code == "404") << request.back() << " gave " << code;
    // Checked besides the status, since an error page could still carry the content.
    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << request.back();
  }
}

TEST(ServeHost, TraceLinesGoToStandardErrorWithTheConnectionNumber) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_START_HOST(host, {"--trace"});
  const auto run = RunCurl(curl, {host.Base() + "/echo/traced"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The log is read after the server has ended, so output written during its shutdown is included.
  // The check asks just that it ended in time, not with which status.
  ASSERT_TRUE(host.Process().Stop(SIGTERM, seconds(10)));
  const std::string trace = host.ErrorText();
  EXPECT_NE(trace.find("1: "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" <-- GET /echo/traced HTTP/1.1[10]\n"), std::string::npos) << trace;
  // The trace writes line ends as numbers in brackets, [13][10] for CR LF, followed by a real line
  // feed.
  EXPECT_NE(trace.find(" --> HTTP/1.1 200 OK[13][10]\n"), std::string::npos) << trace;
}

// Each signal gets a server of its own, since the one before has ended.
TEST(ServeHost, StopsCleanlyOnInterruptAndTerminate) {
  for (const int signal : {SIGINT, SIGTERM}) {
    NETLACE_START_HOST(host);
    // A connection in the middle of a request head is open when the signal comes.
    testing::RawConnection connection;
    ASSERT_TRUE(connection.Connect(host.Port()));
    // The blank line that would end the head is left out, so the server is still waiting for the
    // rest.
    ASSERT_TRUE(connection.Send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
    const auto code = host.Process().Stop(signal, seconds(10));
    ASSERT_TRUE(code) << "still running after signal " << signal;
    // A process ended by the signal itself would give 128 + 2 = 130 or 128 + 15 = 143, so 0 shows
    // that the server handled it and left on its own.
    EXPECT_EQ(*code, 0) << host.ErrorText();
    EXPECT_NE(host.ErrorText().find("stopped"), std::string::npos);
  }
}

}  // namespace
}  // namespace netlace::peers
