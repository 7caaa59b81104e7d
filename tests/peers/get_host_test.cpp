// `netlace get` against `netlace serve` (two processes), nginx and scripted servers: what
// it writes, how it reuses connections, and its exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "nginx_server.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "support/loopback_peer.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// Callers pass only options and URLs: the tool's path and "get" go in front of them here. The list
// is taken by value, so the insertion leaves the caller's copy as it was.
PeerProcess::Result RunGet(std::vector<std::string> args) {
  args.insert(args.begin(), {ToolPath(), "get"});
  return PeerProcess::Run(args, seconds(40));
}

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that ends the test itself, and host lives to the end of the test's scope. It expands to two
// statements, so it can't be the body of an if without braces.
#define NETLACE_START_HOST(host, ...) \
  ServedHost host{__VA_ARGS__};       \
  ASSERT_TRUE(host.Started()) << "netlace serve did not start: " << host.ErrorText()

TEST(GetFromServe, DumpsTheResponseToARequestWithHeadersAndData) {
  NETLACE_START_HOST(host);
  const auto run = RunGet({"--dump", "-H", "X-Test: a\tb", "-d", "k=v&w", host.Base() + "/echo/x"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto report = ParseReport(run.out);
  EXPECT_EQ(report.at("status"), "200");
  EXPECT_EQ(report.at("reason"), "OK");
  EXPECT_EQ(report.at("version"), "HTTP/1.1");
  EXPECT_EQ(report.at("received"), "1");
  EXPECT_EQ(report.at("timeout"), "0");
  EXPECT_EQ(report.at("head[2]"), "Content-Type: text/plain; charset=us-ascii");
  // A body with a length comes back one element per line, without its line feed; so the
  // elements are the lines of the server's report.
  std::string lines;
  // The report gives the number of body elements under "body" and the elements under body[1]
  // onwards, so the count starts at 1 and includes the last.
  for (int i = 1; i <= std::stoi(report.at("body")); ++i) {
    lines += report.at("body[" + std::to_string(i) + "]") + "\n";
  }
  const auto echo = ParseReport(lines);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("url"), "/echo/x");
  EXPECT_EQ(echo.at("version"), "HTTP/1.1");
  EXPECT_EQ(echo.at("head[1]"), "Host: " + host.Base().substr(7));
  EXPECT_EQ(echo.at("head[2]"), "X-Test: ab");  // a tab never reaches a stored head line
  EXPECT_EQ(echo.at("head[3]"), "Content-Type: application/x-www-form-urlencoded");
  // "k=v&w" is five bytes; body-bytes below shows that the server also read five.
  EXPECT_EQ(echo.at("head[4]"), "Content-Length: 5");
  EXPECT_EQ(echo.at("body[1]"), "k=v&w");
  EXPECT_EQ(echo.at("body-bytes"), "5");
  // "Content-Length: " is 16 characters long, so substr(16) leaves the number. The client's own
  // count of body bytes must equal the length the server announced.
  EXPECT_EQ(report.at("body-bytes"), std::to_string(std::stoi(report.at("head[4]").substr(16))));
}

TEST(GetFromServe, WritesBodiesByteExactOverOneConnection) {
  TempDir dir;
  std::filesystem::create_directories(dir / "root");
  const std::string bytes = RandomBytes(700001, 9);
  WriteFile(dir / "root/data.bin", bytes);
  NETLACE_START_HOST(host, {"--root", dir / "root", "--trace"});
  // One -o takes the bodies of all three URLs, one after another, and -v writes a status line for
  // each to standard error. The 404 counts as an answer like the others, so the exit status stays
  // 0.
  const auto run = RunGet({"-v", "-o", dir / "out.bin", host.Base() + "/data.bin",
                           host.Base() + "/data.bin?again", host.Base() + "/missing"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string out = ReadFile(dir / "out.bin");
  // Compared inside EXPECT_TRUE, so a failure doesn't print 1,400,002 random bytes. A file that is
  // too short compares unequal.
  EXPECT_TRUE(out.compare(0, 2 * bytes.size(), bytes + bytes) == 0);
  EXPECT_NE(out.find("<h1>404 Not Found</h1>", 2 * bytes.size()), std::string::npos);
  EXPECT_EQ(run.err, "HTTP/1.1 200 OK\nHTTP/1.1 200 OK\nHTTP/1.1 404 Not Found\n");
  // The server is stopped before its trace is counted, so that no line is still to come.
  ASSERT_TRUE(host.Process().Stop(SIGTERM, seconds(10)));
  // The server traces this name once for each connection it takes, so one for three requests shows
  // that the connection was reused.
  EXPECT_EQ(CountOf(host.ErrorText(), "IPServer_ConnectionRequest"), 1u);
}

TEST(GetFromServe, Http10RequestsEachGetTheirOwnConnection) {
  NETLACE_START_HOST(host, {"--trace"});
  const auto run = RunGet(
      {"--http1.0", host.Base() + "/echo/1", host.Base() + "/echo/2", host.Base() + "/echo/3"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The echo page puts the request's version in its body, so this counts what the server saw, not
  // what the client says it sent.
  EXPECT_EQ(CountOf(run.out, "version: HTTP/1.0\n"), 3u) << run.out;
  ASSERT_TRUE(host.Process().Stop(SIGTERM, seconds(10)));
  EXPECT_EQ(CountOf(host.ErrorText(), "IPServer_ConnectionRequest"), 3u);
}

TEST(GetFromServe, UploadsAFileAndSendsHeadWithoutABody) {
  TempDir dir;
  // 3 MiB and one byte, so the upload doesn't end on a round block size.
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 1, 10);
  WriteFile(dir / "up.bin", bytes);
  NETLACE_START_HOST(host, {"--root", dir.Path()});
  const auto upload = RunGet({"-o", dir / "echo.txt", "-H", "Content-Type: application/x-raw",
                              "--data-binary", "@" + (dir / "up.bin"), host.Base() + "/echo"});
  ASSERT_EQ(upload.exit_code, 0) << upload.err;
  const auto report = ParseReport(ReadFile(dir / "echo.txt"));
  EXPECT_EQ(report.at("body-bytes"), std::to_string(bytes.size()));
  // The search starts at the colon after the head line's index, so the test doesn't depend on
  // where among the head lines the client puts this one.
  EXPECT_NE(ReadFile(dir / "echo.txt").find(": Content-Type: application/x-raw\n"),
            std::string::npos);
  // A response to HEAD ends with its head, whatever length that head gives. A client that waited
  // for a body here would hang or take the second response for it, so two URLs are asked for.
  const auto head = RunGet({"-X", "HEAD", "-v", host.Base() + "/up.bin", host.Base() + "/echo"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  EXPECT_EQ(head.out, "");
  EXPECT_EQ(head.err, "HTTP/1.1 200 OK\nHTTP/1.1 200 OK\n");
}

TEST(GetFromNginx, FetchesChunkedAndPlainBodies) {
  NETLACE_REQUIRE_PROGRAM(nginx, "nginx");
  NginxServer server(nginx);
  std::filesystem::create_directories(server.Root() + "/ssi");
  // nginx puts the request's path in place of the comment, so the page comes out as
  // "/ssi/a.html|". It can't know the length beforehand and sends the body in chunks.
  WriteFile(server.Root() + "/ssi/a.html", "<!--# echo var=\"uri\" -->|");
  WriteFile(server.Root() + "/b.txt", "plain\n");
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // The plain body stands between two chunked ones, so any chunk framing left unread or written
  // out would show in the joined output.
  const auto run = RunGet({base + "/ssi/a.html", base + "/b.txt", base + "/ssi/a.html"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "/ssi/a.html|plain\n/ssi/a.html|");
}

TEST(GetFromScripted, GoesToEachUrlsServerOnItsOwnConnection) {
  // Two kept-alive servers that answer with their names; the third URL goes back to the first.
  const auto named = [](const std::string& name) {
    // The name is captured by copy, since the reference it came in by may be gone when the server
    // runs the handler. An empty read ends the loop; until then each request on the connection is
    // answered, with a length of 1, so names must be one character.
    return [name](testing::RawConnection& connection, int) {
      while (!connection.ReadResponse(seconds(5)).empty()) {
        connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + name);
      }
    };
  };
  testing::ScriptedServer a(named("a"));
  testing::ScriptedServer b(named("b"));
  const std::string base_a = "http://127.0.0.1:" + std::to_string(a.Port());
  const std::string base_b = "http://127.0.0.1:" + std::to_string(b.Port());
  const auto run = RunGet({base_a + "/1", base_a + "/2", base_b + "/3", base_a + "/4"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "aaba");
  // /1 and /2 share a connection; going to b for /3 gives it up, so /4 opens a second one to a.
  EXPECT_EQ(a.Accepted(), 2);
  EXPECT_EQ(b.Accepted(), 1);
}

TEST(GetExitStatus, TellsWhyARequestFailed) {
  // A server that reads the request and then says nothing, and one that closes in the
  // middle of a body it announced.
  testing::ScriptedServer silent([](testing::RawConnection& connection, int) {
    // Ten seconds outlast the --wait of 1 given below, so it is the client that gives up.
    connection.ReadUntilClose(std::chrono::seconds(10));
  });
  testing::ScriptedServer breaking([](testing::RawConnection& connection, int) {
    // The request is read first, because closing a socket with unread input can reset the
    // connection and lose the part of the body already sent.
    connection.ReadSome();
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    connection.Close();
  });
  const std::string closed_port = std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    // 1 when no request could be sent (bad scheme, CA file or connection), 2 when the response
    // didn't come whole.
    int exit_code;
    const char* message;
    const char* out = "";  // what was written: a body cut short keeps what came, as curl's
  };
  // The --cacert case also names a closed port, yet the message it expects is the one about the
  // file. The URL comes last in each case, so args.back() labels the failures.
  const Case cases[] = {
      {{"http://127.0.0.1:" + closed_port + "/"}, 1, "cannot connect to 127.0.0.1 port"},
      {{"https://127.0.0.1:" + closed_port + "/"}, 1, "cannot connect to 127.0.0.1 port"},
      {{"--cacert", "/nonexistent/ca.pem", "https://127.0.0.1:" + closed_port + "/"},
       1,
       "TlsCaFile: the file /nonexistent/ca.pem does not exist (error 32009)"},
      {{"ftp://127.0.0.1/"}, 1, "unsupported scheme"},
      {{"--wait", "1", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/"},
       2,
       "no complete response"},
      {{"http://127.0.0.1:" + std::to_string(breaking.Port()) + "/"},
       2,
       "no complete response",
       "only part"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = RunGet(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args.back();
    // Not a bound on speed: only that no case waits out the full default of 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(8)) << c.args.back();
  }
}

}  // namespace
}  // namespace netlace::peers
