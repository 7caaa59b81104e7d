// `netlace get` with the options curl users reach for (-i, -I, -L, -f, -s, -u, -w,
// --max-time, --compressed, --trace-time) against Python's http.server.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// A server whose paths each show one thing: /report answers with what it received,
// /redirect/CODE?to=TARGET sends there, /loop sends to itself, /status/N answers N,
// /gzip, /gzip-members, /deflate, /raw-deflate and /broken-gzip send a coded body, /slow trickles a
// byte at a time, /cut closes after 60,000 bytes of a longer body, /bad-status/TEXT writes a
// status line with TEXT as its code. It prints its port.
constexpr const char* kServer = R"PY(
import gzip, http.server, sys, time, urllib.parse, zlib

PLAIN = b''.join(b'text %d, ' % (i * 7919 % 100003) for i in range(40000))
CUT = b''.join(b'cut line %d\n' % i for i in range(10000))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split('/')
        query = urllib.parse.parse_qs(url.query)
        if parts[1] == 'report':
            text = '%s %d auth=%s encoding=%s host=%s' % (
                self.command, len(body), self.headers.get('Authorization'),
                self.headers.get('Accept-Encoding'), self.headers.get('Host'))
            self.answer(200, text.encode(), [('Content-Type', 'text/plain'),
                                             ('X-Method', self.command)])
        elif parts[1] == 'redirect':
            self.answer(int(parts[2]), b'moved\n', [('Location', query['to'][0])])
        elif parts[1] == 'loop':
            self.answer(302, b'', [('Location', '/loop')])
        elif parts[1] == 'status':
            self.answer(int(parts[2]), b'status ' + parts[2].encode() + b'\n')
        elif parts[1] == 'gzip':
            self.answer(200, gzip.compress(PLAIN), [('Content-Encoding', 'gzip')])
        elif parts[1] == 'gzip-members':
            self.answer(200, gzip.compress(PLAIN[:3000]) + gzip.compress(PLAIN[3000:]),
                        [('Content-Encoding', 'x-gzip')])
        elif parts[1] == 'deflate':
            self.answer(200, zlib.compress(PLAIN), [('Content-Encoding', 'deflate')])
        elif parts[1] == 'raw-deflate':
            packer = zlib.compressobj(wbits=-15)
            self.answer(200, packer.compress(PLAIN) + packer.flush(),
                        [('Content-Encoding', 'deflate')])
        elif parts[1] == 'broken-gzip':
            self.answer(200, gzip.compress(PLAIN)[:-20], [('Content-Encoding', 'gzip')])
        elif parts[1] == 'slow':
            self.send_response(200)
            self.send_header('Content-Length', '100')
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b'x')
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
        elif parts[1] == 'cut':
            self.send_response(200)
            self.send_header('Content-Length', str(len(CUT)))
            self.end_headers()
            self.wfile.write(CUT[:60000])
            self.close_connection = True
        elif parts[1] == 'bad-status':
            self.wfile.write(b'HTTP/1.1 ' + parts[2].encode() + b' Odd\r\nContent-Length: 0\r\n\r\n')
            self.close_connection = True
        else:
            self.answer(404, b'not here\n')

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Coded, it takes some 110 KB, so it arrives in many pieces: each is decoded as it comes.
const std::string kPlain = [] {
  std::string text;
  // This must build the same text as PLAIN in the script, or each decoding check fails: i = 1
  // gives 7919, and i = 13 gives 102947 % 100003 = 2944. The largest product, 39999 * 7919, still
  // fits a 32-bit int.
  for (int i = 0; i < 40000; ++i)
    text += "text " + std::to_string(i * 7919 % 100003) + ", ";
  return text;
}();

// Each test gets a Python server of its own, started in SetUp, and asks it for paths under base_.
// What the server received comes back in the body of /report, so the tests judge requests by the
// client's output alone.
class GetOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string python = FindProgram("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    server_ = std::make_unique<PeerProcess>(std::vector<std::string>{python, "-c", kServer});
    // The script binds port 0, so the system picks a free one, and prints it only once the socket
    // is listening. When this line has come, a test can connect at once without retrying.
    const auto line = server_->ReadLine(seconds(10));
    ASSERT_TRUE(line) << "the Python server did not start";
    port_ = *line;
    base_ = "http://127.0.0.1:" + port_;
  }

  // Puts the tool's path and "get" before the arguments. The limit of 40 seconds is above the 20
  // that /slow needs for its whole body, so a --max-time that does nothing shows up as a wrong
  // result and not as a stuck test.
  static PeerProcess::Result Get(std::vector<std::string> args) {
    args.insert(args.begin(), {ToolPath(), "get"});
    return PeerProcess::Run(args, seconds(40));
  }

  std::unique_ptr<PeerProcess> server_;
  // Kept as text beside base_ for the tests that build other URLs to the same server: under the
  // name localhost, or with no scheme.
  std::string port_;
  std::string base_;
};

TEST_F(GetOptions, IncludeWritesTheHeadBeforeTheBodyAndHeadWritesItAlone) {
  const auto include = Get({"-i", base_ + "/report"});
  ASSERT_EQ(include.exit_code, 0) << include.err;
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(include.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << include.out;
  EXPECT_NE(include.out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  const std::size_t end = include.out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // Skipping the 4 bytes of the blank line lands on the body, which begins with the method and the
  // length of the request's body: "GET 0 ".
  EXPECT_EQ(include.out.substr(end + 4, 6), "GET 0 ");

  const auto head = Get({"-I", base_ + "/report", base_ + "/report"});
  ASSERT_EQ(head.exit_code, 0) << head.err;
  EXPECT_EQ(CountOf(head.out, "HTTP/1.1 200 OK\r\n"), 2u) << head.out;
  // /report repeats the method in a header, so this shows that -I sent HEAD and didn't merely drop
  // the body of a GET.
  EXPECT_EQ(CountOf(head.out, "X-Method: HEAD\r\n"), 2u) << head.out;
  // Output that ends with the blank line of the last head has no body after it.
  EXPECT_EQ(head.out.substr(head.out.size() - 4), "\r\n\r\n");
  EXPECT_EQ(head.out.find("GET"), std::string::npos) << "a body was written: " << head.out;
}

TEST_F(GetOptions, FollowsRedirectsWithTheirMethodRules) {
  struct Case {
    int code;
    std::vector<std::string> request;  // the options that choose the method and body
    const char* final_request;         // what /report received: method and body length
  };
  // 301 and 302 turn a POST into a GET without a body but leave PUT alone; 303 turns both into
  // GET; 307 and 308 keep method and body. The 5 is the length of "a=b&c".
  const Case cases[] = {
      {301, {"-d", "a=b&c"}, "GET 0"},
      {302, {"-d", "a=b&c"}, "GET 0"},
      {303, {"-d", "a=b&c"}, "GET 0"},
      {303, {"-X", "PUT", "-d", "a=b&c"}, "GET 0"},
      {307, {"-d", "a=b&c"}, "POST 5"},
      {308, {"-X", "PUT", "-d", "a=b&c"}, "PUT 5"},
      {302, {"-X", "PUT", "-d", "a=b&c"}, "PUT 5"},
      {301, {}, "GET 0"},
  };
  for (const Case& c : cases) {
    // The case is const, so its options are copied before the common ones are added.
    std::vector<std::string> args = c.request;
    // A relative Location, resolved against the request's URL.
    args.insert(args.end(), {"-L", "-w", "\n%{num_redirects} %{http_code} %{url_effective}",
                             base_ + "/redirect/" + std::to_string(c.code) + "?to=../report"});
    const auto run = Get(args);
    ASSERT_EQ(run.exit_code, 0) << c.code << ": " << run.err;
    // /report answers "GET 0 auth=...", so the part before " auth=" is the method and body length
    // of the last request.
    EXPECT_EQ(run.out.substr(0, run.out.find(" auth=")), c.final_request) << c.code;
    // The -w text starts with a line feed, which parts it from the body, so the last line is all
    // its own. For code 301 the target resolves like this: /redirect/301 loses its last segment,
    // "../" then removes /redirect/, and /report is left.
    EXPECT_EQ(run.out.substr(run.out.rfind('\n') + 1), "1 200 " + base_ + "/report") << c.code;
  }
  // Without -L the redirect is the answer, and -w tells where it points.
  const auto unfollowed =
      Get({"-w", "|%{http_code} %{redirect_url}", base_ + "/redirect/302?to=/report?x=1"});
  ASSERT_EQ(unfollowed.exit_code, 0) << unfollowed.err;
  // "moved" is the body of the redirect itself. The second question mark belongs to the value of
  // "to", so the Location is /report?x=1, and redirect_url gives it with scheme, host and port
  // added.
  EXPECT_EQ(unfollowed.out, "moved\n|302 " + base_ + "/report?x=1");
}

TEST_F(GetOptions, StopsARedirectLoopAtItsBound) {
  // /loop redirects to itself without end, so only the bound stops the client. 47 is the status
  // curl uses for too many redirects.
  const auto run = Get({"-L", "--max-redirs", "3", base_ + "/loop"});
  EXPECT_EQ(run.exit_code, 47) << run.err;
  EXPECT_NE(run.err.find("more than 3 redirects"), std::string::npos) << run.err;
}

TEST_F(GetOptions, SendsBasicCredentialsToTheFirstOriginOnly) {
  const auto direct = Get({"-u", "user:pass", base_ + "/report"});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  // Basic authentication sends the user and password, joined by a colon, in base64. The space at
  // the end of the pattern makes sure that nothing follows the value.
  EXPECT_NE(direct.out.find(" auth=Basic dXNlcjpwYXNz "), std::string::npos) << direct.out;
  // The same server under another name is another origin.
  const auto moved = Get(
      {"-u", "user:pass", "-L", base_ + "/redirect/302?to=http://localhost:" + port_ + "/report"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // The script prints None for a header that didn't come.
  EXPECT_NE(moved.out.find(" auth=None "), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find(" host=localhost:" + port_), std::string::npos) << moved.out;
}

TEST_F(GetOptions, FailAndSilentDecideWhatIsWrittenAndTheStatus) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    const char* err;  // a part of standard error, or "" for none at all
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
  // An error status is an ordinary answer until -f makes it a failure: then the body is held back
  // and the exit status is 22, as with curl. -s removes the message but not the status, and -S
  // brings the message back.
  const Case cases[] = {
      {{base_ + "/status/404"}, 0, "status 404\n", ""},
      {{"-f", base_ + "/status/404"}, 22, "", "the server answered 404"},
      {{"-f", base_ + "/status/503"}, 22, "", "503"},
      {{"--fail", base_ + "/status/201"}, 0, "status 201\n", ""},
      {{"-fs", base_ + "/status/500"}, 22, "", ""},
      {{"-s", closed}, 1, "", ""},
      {{"-sS", closed}, 1, "", "cannot connect"},
  };
  for (const Case& c : cases) {
    const auto run = Get(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.front() << " " << c.args.back();
    EXPECT_EQ(run.out, c.out) << c.args.back();
    // An empty string is found in any text, so a case that expects silence needs a comparison of
    // its own.
    if (*c.err == '\0') {
      EXPECT_EQ(run.err, "") << c.args.back();
    } else {
      EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args.back() << ": " << run.err;
    }
  }
}

TEST_F(GetOptions, ADownloadCutShortFailsAndKeepsWhatCame) {
  // The same text as CUT in the script, 138,890 bytes, which is the length the server announces
  // before it sends 60,000 and closes.
  std::string cut;
  for (int i = 0; i < 10000; ++i)
    cut += "cut line " + std::to_string(i) + "\n";
  const TempDir dir;
  const auto run = Get({"-o", dir / "part", base_ + "/cut"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("no complete response"), std::string::npos) << run.err;
  // Exactly the bytes that came: the partial file isn't removed, and nothing received is lost on
  // the way to it. EXPECT_TRUE keeps a failure from printing the whole text.
  EXPECT_TRUE(ReadFile(dir / "part") == cut.substr(0, 60000));
}

TEST_F(GetOptions, MaxTimeEndsATransferThatKeepsTrickling) {
  // Each byte comes well within the wait for silence, so only the bound on the whole
  // transfer ends it.
  const auto started = std::chrono::steady_clock::now();
  // /slow sends 100 bytes, one every 0.2 seconds, so after one second only a few have come.
  const auto run = Get({"--max-time", "1", "-w", "%{http_code} %{exitcode}", base_ + "/slow"});
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("longer than --max-time (1 seconds)"), std::string::npos) << run.err;
  // The whole of standard output is the -w text: the status reads 000 although the server had sent
  // 200, and the bytes that came aren't written. The 2 is the exit status checked above.
  EXPECT_EQ(run.out, "000 2");
  // Not a bound on speed: only that it did not wait for the 20 seconds of the whole body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
}

TEST_F(GetOptions, CompressedAsksForAndDecodesGzipAndDeflate) {
  // /gzip-members sends two gzip streams back to back, so the decoder must go on after the first
  // 3,000 bytes of text. /raw-deflate leaves out the zlib wrapper that /deflate has, though both
  // are labelled deflate, so the decoder must take either form.
  for (const char* path : {"/gzip", "/gzip-members", "/deflate", "/raw-deflate"}) {
    const auto run = Get({"--compressed", base_ + path});
    ASSERT_EQ(run.exit_code, 0) << path << ": " << run.err;
    EXPECT_TRUE(run.out == kPlain) << path << ": " << run.out.size() << " bytes";
  }
  // Without the option the body is written as it came.
  const auto raw = Get({base_ + "/gzip"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  // These two bytes open every gzip stream.
  EXPECT_EQ(raw.out.substr(0, 2), "\x1f\x8b");
  const auto asked = Get({"--compressed", base_ + "/report"});
  EXPECT_NE(asked.out.find(" encoding=deflate, gzip "), std::string::npos) << asked.out;
  // The script cuts 20 bytes off the end, more than the 8 of gzip's trailer, but announces the
  // shortened length. The transfer is therefore complete, and only the decoder can tell that
  // something is missing.
  const auto broken = Get({"--compressed", base_ + "/broken-gzip"});
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_NE(broken.err.find("cannot decode the body"), std::string::npos) << broken.err;
}

TEST_F(GetOptions, WriteOutReportsTheTransfer) {
  // The doubled backslash leaves "\n" for the tool itself to turn into a line feed, and "%%"
  // stands for one percent sign. The text is written once for each URL.
  const auto run =
      Get({"-o", "/dev/null", "-w",
           "%{http_code} %{http_version} %{num_connects} %{size_download} %{content_type}\\n"
           "%{time_connect} %{time_starttransfer} %{time_total} 100%%\\n",
           base_ + "/report", base_ + "/status/204"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The second request opens no connection, so its count is 0: it reuses the first one. The script
  // writes a body even with 204, but such a response has none by definition, so its size is 0; its
  // content type is empty.
  const std::regex expected(
      "200 1\\.1 1 [0-9]+ text/plain\n(0\\.[0-9]{6} ){3}100%\n"
      "204 1\\.1 0 0 \n(0\\.[0-9]{6} ){3}100%\n");
  // regex_match must cover the whole output, so a body that escaped -o would fail the test.
  EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
}

TEST_F(GetOptions, TakesAUrlWithoutSchemeAsHttp) {
  const auto run = Get({"127.0.0.1:" + port_ + "/report"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 6), "GET 0 ");
}

TEST_F(GetOptions, AStatusCodeThatIsNotThreeDigitsIsMalformed) {
  // Too many digits for a 32-bit number, one past the 16-bit range, one digit too few, one too
  // many, and a sign. A parser that converts without checking could wrap or accept some of these.
  for (const char* code : {"99999999999", "65536", "99", "1000", "-200"}) {
    const auto run = Get({base_ + "/bad-status/" + code});
    EXPECT_EQ(run.exit_code, 2) << code << ": " << run.err;
    EXPECT_NE(run.err.find("malformed status line"), std::string::npos) << code << ": " << run.err;
  }
}

TEST_F(GetOptions, TraceTimeStampsEachTraceLineWithItsDateAndTime) {
  const auto plain = Get({"--trace", base_ + "/report"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const auto stamped = Get({"--trace-time", base_ + "/report"});
  ASSERT_EQ(stamped.exit_code, 0) << stamped.err;
  // The same lines, each after a full ISO 8601 time; the trace's own form stays.
  const std::regex iso("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}[+-]\\d\\d:\\d\\d 0: ");
  // A day has 86,400 seconds, so five digits are enough; earlier times need leading zeros to
  // match.
  const std::regex own("^0: \\d{5}\\.\\d\\d ");  // seconds since midnight
  std::size_t start = 0;
  int lines = 0;
  while (start < stamped.err.size()) {
    const std::size_t end = stamped.err.find('\n', start);
    const std::string line = stamped.err.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, iso)) << line;
    start = end + 1;
    ++lines;
  }
  // An empty trace would pass the loop above unchecked. Equal counts, and the trace line required
  // of the plain run below, guard against that.
  EXPECT_EQ(lines, static_cast<int>(CountOf(plain.err, "\n")));
  EXPECT_TRUE(std::regex_search(plain.err, own)) << plain.err;
}

}  // namespace
}  // namespace netlace::peers
