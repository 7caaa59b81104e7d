// The component's client against Python's http.server, in HTTP/1.0 and HTTP/1.1 mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peer_client.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

// A server in the protocol mode of argv[1]; prints its port first. Its bodies are the
// bytes 0 to 255 over and over, so a lost or moved byte shows.
constexpr const char* kServer = R"PY(
import http.server, sys

def pattern(n):
    return bytes(range(256)) * (n // 256) + bytes(range(n % 256))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = sys.argv[1]

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split('/')
        if parts[1] == 'length':
            body = pattern(int(parts[2]))
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[1] == 'until-close':
            # No length and no chunks: the body ends when the server closes.
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.end_headers()
            self.wfile.write(pattern(int(parts[2])))
            self.close_connection = True
        elif parts[1] == 'chunked':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            for size in (1, 255, 4096, 70000):
                self.wfile.write(b'%x;ext=1\r\n' % size + pattern(size) + b'\r\n')
            self.wfile.write(b'0\r\nX-Trailer: yes\r\n\r\n')
        elif parts[1] == 'version':
            body = self.request_version.encode()
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[1] == 'status':
            self.send_response(int(parts[2]))
            self.end_headers()
        else:
            self.send_error(404)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header('Content-Length', '12345')
        self.end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        answer = b'%d %d' % (len(body), body == pattern(len(body)))
        self.send_response(201)
        self.send_header('Content-Length', str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The counterpart of pattern() in the script; the two have to change together. For n = 300 both
// give the bytes 0 to 255 and then 0 to 43.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

// The parameter does two jobs: it is the script's argv[1], which sets the server's protocol
// version, and it is the version the tests expect in the answers. Server and client are made anew
// for each test, so the counts in the log start at zero.
class ClientWithPython : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string python = FindProgram("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    server_ =
        std::make_unique<PeerProcess>(std::vector<std::string>{python, "-c", kServer, GetParam()});
    // The script prints its port once its socket is bound, so the client can connect as soon as
    // the line is here.
    const auto line = server_->ReadLine(seconds(10));
    ASSERT_TRUE(line) << "the Python server did not start";
    client_ = std::make_unique<PeerClient>(std::atoi(line->c_str()));
  }

  // Declared first and so destroyed last: the client goes while its server is still running.
  std::unique_ptr<PeerProcess> server_;
  std::unique_ptr<PeerClient> client_;
};

TEST_P(ClientWithPython, ReceivesBodiesOfAnyLengthByteExact) {
  // Covers the empty body, a single byte, both sides of 4096 and a body far larger than that.
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, 300000}) {
    const auto response = client_->Fetch("GET", "/length/" + std::to_string(size));
    ASSERT_TRUE(response.received) << size;
    EXPECT_EQ(response.status, "200");
    EXPECT_EQ(response.version, GetParam());
    EXPECT_TRUE(response.body == Pattern(size)) << size << " bytes: got " << response.body.size();
  }
  // HTTP/1.0 ends every connection after its response; HTTP/1.1 keeps the one.
  const bool http10 = std::string(GetParam()) == "HTTP/1.0";
  // Six sizes make six requests, hence six connections in HTTP/1.0 and one in HTTP/1.1.
  EXPECT_EQ(client_->Log().Count("Connected 0"), http10 ? 6 : 1);
  // The client closes each HTTP/1.0 connection itself, and reports each end once.
  EXPECT_EQ(client_->Log().Count("Disconnected 0"), http10 ? 6 : 0);
}

TEST_P(ClientWithPython, ABodyWithoutLengthEndsWithTheConnection) {
  const auto response = client_->Fetch("GET", "/until-close/100000");
  // With neither a length nor chunks in the head, the close is the end of the body. It has to
  // count as a complete answer and not as a timeout.
  ASSERT_TRUE(response.received);
  EXPECT_FALSE(response.timeout);
  EXPECT_TRUE(response.body == Pattern(100000)) << response.body.size() << " bytes";
  // And the next request finds a new connection.
  const auto next = client_->Fetch("GET", "/length/10");
  EXPECT_TRUE(next.received);
  EXPECT_TRUE(next.body == Pattern(10)) << next.body.size() << " bytes";
}

TEST_P(ClientWithPython, UploadsABodyWithItsLength) {
  const auto response = client_->Fetch("POST", "/upload", Pattern(1 << 20));
  ASSERT_TRUE(response.received);
  EXPECT_EQ(response.status, "201");
  // The script answers with the number of bytes it read, 1 << 20 = 1048576, and then 1 if they
  // equal its own pattern.
  EXPECT_EQ(response.body, "1048576 1");
}

TEST_P(ClientWithPython, HeadAnd204And304EndAtTheirHead) {
  // Each is followed by a request with a body on the same connection (in HTTP/1.1): an
  // announced length that the client waited for would swallow that response.
  for (const char* target : {"HEAD /x", "GET /status/204", "GET /status/304"}) {
    const std::string request(target);
    // Splits at the first space: "GET /status/204" gives the method "GET" and the target
    // "/status/204".
    const std::size_t space = request.find(' ');
    const auto response =
        client_->Fetch(request.substr(0, space), request.substr(space + 1), {}, {}, 5);
    EXPECT_TRUE(response.received) << target;
    EXPECT_TRUE(response.body.empty()) << target;
    const auto next = client_->Fetch("GET", "/length/300");
    EXPECT_TRUE(next.received) << "after " << target;
    // A body of 300 bytes shows that the client reads from the start of this answer, with nothing
    // left over or taken away.
    EXPECT_TRUE(next.body == Pattern(300)) << "after " << target << ": " << next.body.size();
  }
}

TEST_P(ClientWithPython, RequestsKeepTheirVersionWhateverTheAnswersSay) {
  // One round would not do: the client learns the server's version from the first answer, and the
  // second request shows that it did not adopt it.
  for (int round = 0; round < 2; ++round) {
    const auto response = client_->Fetch("GET", "/version");
    ASSERT_TRUE(response.received);
    // The body is the version the server read in the request line, while response.version is the
    // one in its answer. In HTTP/1.0 mode the two differ.
    EXPECT_EQ(response.body, "HTTP/1.1") << "round " << round;
    EXPECT_EQ(response.version, GetParam());
    EXPECT_EQ(client_->Component().Version().ToText(), "HTTP/1.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientWithPython, ::testing::Values("HTTP/1.0", "HTTP/1.1"),
                         [](const auto& info) {
                           // googletest allows only letters, digits and underscores here, so the
                           // slash and the dot of the parameter cannot be used.
                           return std::string(info.param) == "HTTP/1.0" ? "Http10" : "Http11";
                         });

// Stands outside the fixture because chunks belong to HTTP/1.1; the script is started in that mode
// alone.
TEST(ClientWithPythonHttp11, ReceivesChunksWithExtensionsAndTrailer) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  PeerProcess server({python, "-c", kServer, "HTTP/1.1"});
  const auto line = server.ReadLine(seconds(10));
  ASSERT_TRUE(line);
  PeerClient client(std::atoi(line->c_str()));
  const auto response = client.Fetch("GET", "/chunked");
  ASSERT_TRUE(response.received);
  EXPECT_EQ(response.transfer_encoding, "chunked");
  // The sizes go over the wire in hex with an extension, 70000 as "11170;ext=1". The script starts
  // the pattern again in every chunk, so the body is four patterns in a row and not one of 74352
  // bytes.
  EXPECT_TRUE(response.body == Pattern(1) + Pattern(255) + Pattern(4096) + Pattern(70000))
      << response.body.size() << " bytes";
  // The field comes after the last chunk, yet it is read in the same way as a field of the head.
  EXPECT_EQ(client.Component().Header(0, "X-Trailer"), "yes");
  EXPECT_TRUE(client.Fetch("GET", "/length/5").body == Pattern(5));
  // The second answer came over the same connection, so the trailer was read to its end and not
  // taken for the start of that answer.
  EXPECT_EQ(client.Log().Count("Connected 0"), 1);
}

}  // namespace
}  // namespace netlace::peers
