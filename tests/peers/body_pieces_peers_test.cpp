// Bodies in pieces against real peers: curl downloads a streamed answer, Python's http.server
// takes a streamed upload; both check every byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"
#include "temp_dir.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

using namespace std::chrono_literals;

// Piece i of a body: 1 MiB that differs from piece to piece.
std::string Piece(int i) {
  std::string piece(1 << 20, '\0');
  // Byte k of piece i is (131k + 7i) mod 256, so piece 0 starts 0, 131, 6 and piece 1 starts 7,
  // 138, 13. The offset 7i repeats only after 256 pieces, so the kPieces pieces differ from one
  // another, and a lost, doubled or swapped piece changes the digest.
  for (std::size_t k = 0; k < piece.size(); ++k)
    piece[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i) * 7) & 0xff);
  return piece;
}

// SHA-256 of pieces 0 to count - 1, or of a file, in hex.
struct Digest {
  // The object owns the context from here until its destructor frees it, and serves for one
  // digest.
  Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  void Add(const std::string& bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
  std::string Hex() {
    unsigned char digest[32];
    unsigned int size = 0;
    // Finishing closes the hash, so Hex is called once, after the last Add. For SHA-256 size
    // becomes 32.
    EVP_DigestFinal_ex(context, digest, &size);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < size; ++i) {
      // The width 02 keeps a leading zero: byte 10 becomes "0a". The text is 64 characters long,
      // the form Python's hexdigest gives too.
      std::snprintf(two, sizeof two, "%02x", digest[i]);
      hex += two;
    }
    return hex;
  }
  EVP_MD_CTX* context;
};

std::string DigestOfPieces(int count) {
  Digest digest;
  // Makes and hashes one piece at a time, so 1 MiB is in memory rather than the whole body.
  for (int i = 0; i < count; ++i)
    digest.Add(Piece(i));
  return digest.Hex();
}

std::string DigestOfFile(const std::string& name, std::size_t* size) {
  Digest digest;
  // A file that cannot be opened gives size 0 and the digest of no bytes, which fails the caller's
  // comparisons.
  std::ifstream in(name, std::ios::binary);
  std::string block(1 << 20, '\0');
  *size = 0;
  // A read that meets the end of the file fails but still leaves its bytes in block, so gcount
  // decides whether there is a last round. A file of 1.5 MiB takes two rounds: a full one, then a
  // failed read with gcount 524288.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    // Cuts the block to what was read; otherwise bytes of the round before would be hashed again
    // after a short read.
    block.resize(static_cast<std::size_t>(in.gcount()));
    *size += block.size();
    digest.Add(block);
    // Back to full size, since the loop condition reads as many bytes as the block holds.
    block.resize(1 << 20);
  }
  return digest.Hex();
}

constexpr int kPieces = 96;  // 96 MiB

// A server that answers every request with kPieces pieces, one per SendReady; a request for
// /length states the length, any other is chunked (or, for HTTP/1.0, ends with the close).
struct Streaming : ::testing::Test {
  Streaming() : endpoint(loop, &log) {
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string& url) {
      // The length, 96 * 1048576 = 100663296, has to be added before StartResponse for it to be
      // part of the head.
      if (url == "/length") {
        endpoint.AddHeader(n, "Content-Length: " + std::to_string(kPieces * (1 << 20)));
      }
      // Every answer begins at piece 0. The counter belongs to the fixture and not to a
      // connection, so a test can run one download at a time.
      next = 0;
      endpoint.StartResponse(n);
    };
    // Calls 1 to 96 send pieces 0 to 95; the call after them finds next at kPieces and ends the
    // answer.
    log.onSendReady = [this](std::int16_t n) {
      if (next < kPieces) {
        endpoint.SendPiece(n, Piece(next++));
      } else {
        endpoint.EndResponse(n);
      }
    };
  }

  void Listen() {
    // Port 0 lets the system choose a free one, which is then read back for the URL.
    endpoint.LocalPort(Variant(0));
    port = endpoint.LocalPort().ToLong();
  }

  // Runs curl with args on url's path; its -w report, the file's digest and size.
  void Download(const std::string& curl, const std::string& scheme, const char* path,
                const std::vector<std::string>& args, const char* framing) {
    TempDir dir;
    const std::string file = dir.Path() + "/got";
    std::vector<std::string> argv = {
        curl, "-sS", "--max-time", "60",
        "-o", file,  "-w",         "%{http_code} %header{transfer-encoding}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port) + path);
    PeerProcess::Result run;
    // The endpoint answers from this thread's loop while Run blocks until curl ends, so the two
    // have to go side by side. The limits are nested, 60 s for curl, 90 s for its process and 100
    // s for the wait, so that the innermost gives up first. A failed ASSERT leaves Download only,
    // and the caller goes on.
    ASSERT_TRUE(testing::RunBeside(
        loop, [&] { run = PeerProcess::Run(argv, 90s); }, 100s));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Without a Transfer-Encoding header curl prints "200 " with nothing after the space, which is
    // why an empty framing matches.
    EXPECT_EQ(run.out, std::string("200 ") + framing);
    std::size_t size = 0;
    EXPECT_EQ(DigestOfFile(file, &size), Expected());
    EXPECT_EQ(size, static_cast<std::size_t>(kPieces) << 20);
  }

  static const std::string& Expected() {
    // Computed at the first call and kept, so the three cases of one test hash the 96 MiB of
    // pieces once.
    static const std::string digest = DigestOfPieces(kPieces);
    return digest;
  }

  // The endpoint is constructed from the loop and the log, so both are declared before it and
  // destroyed after it.
  MessageLoop loop;
  testing::EventLog log;
  Netlace endpoint;
  int port = 0;
  int next = 0;
};

TEST_F(Streaming, CurlGetsEveryByteChunkedWithALengthAndUntilTheClose) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  Listen();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    const char* framing;  // what curl's -w reports of the answer's head
  };
  // The last two cases both expect no Transfer-Encoding; the option -0 makes curl ask in HTTP/1.0.
  // Size and digest show whether the body came whole.
  const Case cases[] = {
      {"chunked", {}, "/chunked", "chunked"},
      {"a stated length", {}, "/length", ""},
      {"HTTP/1.0, until the close", {"-0"}, "/close", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Download(curl, "http", k.path, k.args, k.framing);
  }
}

TEST_F(Streaming, CurlGetsEveryByteOverTls) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_REQUIRE_CERTIFICATES(certificates);
  endpoint.TlsCertificate(Variant(certificates.Chain()));
  endpoint.TlsKey(Variant(certificates.Key()));
  Listen();
  // With --cacert curl checks the chain against the test's own CA, so the certificate has to be
  // valid for 127.0.0.1.
  Download(curl, "https", "/chunked", {"--cacert", certificates.CaFile()}, "chunked");
}

// Python's http.server, which reads an upload (chunked, or with a length) and answers with its
// length and SHA-256. Prints its port first.
constexpr const char* kUploadServer = R"PY(
import hashlib, http.server

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_POST(self):
        digest, size = hashlib.sha256(), 0
        if self.headers.get('Transfer-Encoding', '') == 'chunked':
            while True:
                length = int(self.rfile.readline().split(b';')[0], 16)
                if length == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    break
                data = self.rfile.read(length)
                digest.update(data)
                size += len(data)
                assert self.rfile.read(2) == b'\r\n'
        else:
            left = int(self.headers['Content-Length'])
            while left > 0:
                data = self.rfile.read(min(left, 1 << 20))
                digest.update(data)
                size += len(data)
                left -= len(data)
        body = ('%d %s' % (size, digest.hexdigest())).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

TEST(UploadToPython, EveryByteArrivesChunkedAndWithALength) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  PeerProcess server({python, "-c", kUploadServer});
  const std::optional<std::string> portLine = server.ReadLine(10s);
  ASSERT_TRUE(portLine) << "the Python server did not start";
  MessageLoop loop;
  testing::EventLog log;
  Netlace client(loop, &log);
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(Variant(std::stoi(*portLine)));
  // The script answers "size digest", so this begins with "100663296 ".
  const std::string expected =
      std::to_string(static_cast<std::size_t>(kPieces) << 20) + " " + DigestOfPieces(kPieces);
  int next = 0;
  bool done = false;
  log.onSendReady = [&](std::int16_t) {
    if (next < kPieces) {
      client.SendPiece(0, Piece(next++));
    } else {
      // Only notes that the pieces are out; EndMessage is called by the test itself, once WaitFor
      // has returned.
      done = true;
    }
  };
  for (const bool stated : {false, true}) {
    SCOPED_TRACE(stated ? "a stated length" : "chunked");
    // Both are reset before StartMessage, since the second upload would otherwise find done still
    // true and end with no piece sent.
    next = 0;
    done = false;
    if (stated) client.AddHeader(0, "Content-Length: " + std::to_string(kPieces * (1 << 20)));
    ASSERT_EQ(client.StartMessage("POST /up"), 0);
    ASSERT_TRUE(loop.WaitFor([&] { return done; }, 60s));
    ASSERT_EQ(client.EndMessage(), 0);
    EXPECT_TRUE(client.ResponseReceived());
    EXPECT_EQ(client.StatusCode(), "200");
    EXPECT_EQ(client.MessageBody(0), expected);
  }
  EXPECT_EQ(log.Count("Connected 0"), 1) << "both uploads went over one kept-alive connection";
}

}  // namespace
}  // namespace netlace::peers
