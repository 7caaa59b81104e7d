// The TLS listener against real clients (curl, Python's ssl and http.client, openssl
// s_client) and against peers that break the handshake or the records; after each of those
// a canary request shows that the server goes on serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netlace/automation_error.hpp"
#include "netlace/netlace.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "support/event_log.hpp"
#include "support/internals.hpp"
#include "support/loopback_peer.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sends the requests of argv[3:] ("METHOD PATH BYTES", BYTES of body) over one connection to
// localhost:argv[1], verified with the CA file argv[2], and prints for each the status, the
// body length the echo saw (or the answer's own) and the session's version and ALPN.
constexpr const char* kHttpClient = R"PY(
import http.client, re, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
context.set_alpn_protocols(['http/1.1'])
connection = http.client.HTTPSConnection('localhost', port, context=context, timeout=20)
for item in sys.argv[3:]:
    method, path, size = item.split()
    body = bytes(range(256)) * (int(size) // 256) if int(size) else None
    connection.request(method, path, body=body)
    response = connection.getresponse()
    data = response.read()
    # The echo reports how many body bytes it received; other answers count their own.
    echoed = re.search(rb'\nbody-bytes: (\d+)\n', data)
    print(response.status, echoed.group(1).decode() if echoed else len(data),
          connection.sock.version(), connection.sock.selected_alpn_protocol())
    sys.stdout.flush()
connection.close()
)PY";

// Makes a verified TLS connection, sends one good request and reads its answer, then writes
// a record of garbage beneath the session (straight to the socket) and reports what comes.
constexpr const char* kGarbageRecord = R"PY(
import os, socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
raw = socket.create_connection(('127.0.0.1', port), timeout=10)
tls = context.wrap_socket(raw, server_hostname='localhost')
tls.sendall(b'GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n')
answer = b''
while b'you asked for /first' not in answer:
    answer += tls.recv(4096)
print('answered')
os.write(tls.fileno(), b'\x17\x03\x03\x00\x20' + b'\x5a' * 32)
try:
    rest = tls.recv(4096)
    print('closed' if rest == b'' else 'more')
except (ssl.SSLError, ConnectionError) as error:
    print('closed', type(error).__name__)
)PY";

// Makes 8 requests over one TLS connection to 127.0.0.1:argv[1] (verified with the CA file
// argv[2]), every other one after a pause, then a last one, and ends the connection without
// a close_notify as argv[3] says: "close" (FIN) or "reset" (RST), right behind the last
// request ("behind") or once it was answered ("after"). Prints "answered N" for each answer.
constexpr const char* kEndingClient = R"PY(
import socket, ssl, struct, sys, time
port, cafile, how, when = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.create_default_context(cafile=cafile)
raw = socket.create_connection(('127.0.0.1', port), timeout=10)
tls = context.wrap_socket(raw, server_hostname='localhost')
def ask(n):
    tls.sendall(b'GET /r%d HTTP/1.1\r\nHost: localhost\r\n\r\n' % n)
def answer(n):
    got = b''
    while b'you asked for /r%d' % n not in got:
        more = tls.recv(4096)
        if not more:
            raise SystemExit('closed early')
        got += more
    print('answered', n, flush=True)
for n in range(8):
    ask(n)
    answer(n)
    if n % 2:
        time.sleep(0.005)
if how == 'close' and when == 'behind':
    # Corked, the last request and the FIN leave in one segment: both are there at once.
    tls.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
ask(8)
if when == 'after':
    answer(8)
if how == 'reset':
    tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    tls.close()
else:
    tls.shutdown(socket.SHUT_WR)
    time.sleep(1)
)PY";

// Connects twice to 127.0.0.1:argv[1] (verified with the CA file argv[2] for localhost) with
// TLS argv[3] at most ("TLSv1_3", "TLSv1_2"), the second time offering the session of the
// first. Its client runs on memory, so that its Finished and the request leave in one
// segment; it reads each answer to the close and prints the version, whether the session was
// resumed, and the answer's body.
constexpr const char* kResumingClient = R"PY(
import socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context(cafile=cafile)
context.maximum_version = getattr(ssl.TLSVersion, sys.argv[3])
session = None
for attempt in range(2):
    raw = socket.create_connection(('127.0.0.1', port), timeout=10)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname='localhost', session=session)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            data = raw.recv(65536)
            if not data:
                sys.exit('closed during the handshake')
            incoming.write(data)
    tls.write(b'GET /resume/%d HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'
              % attempt)
    raw.sendall(outgoing.read())
    answer = b''
    while True:
        try:
            chunk = tls.read(65536)
            if not chunk:
                break
            answer += chunk
        except ssl.SSLWantReadError:
            data = raw.recv(65536)
            if not data:
                break
            incoming.write(data)
        except ssl.SSLZeroReturnError:
            break
    print(tls.version(), 'resumed' if tls.session_reused else 'new',
          answer.split(b'\r\n\r\n', 1)[-1].decode())
    session = tls.session
    raw.close()
)PY";

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines)
    all += line + "\n";
  return all;
}

TEST(TlsServe, CurlKeepsOneVerifiedConnectionWithAlpn) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  NETLACE_REQUIRE_CERTIFICATES(c);
  ServedHost host({"--tls-cert", c.Chain(), "--tls-key", c.Key(), "--trace"});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  EXPECT_EQ(host.Base().rfind("https://", 0), 0u) << host.Base();
  const std::string base = "https://localhost:" + std::to_string(host.Port());
  const auto run =
      PeerProcess::Run({curl, "-sS", "-v", "--max-time", "20", "--cacert", c.CaFile(),
                        base + "/echo/a", base + "/echo/b", "-w", "\n--- %{num_connects}\n"},
                       seconds(30));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(CountOf(run.out, "url: /echo/a\n"), 1u) << run.out;
  EXPECT_EQ(CountOf(run.out, "url: /echo/b\n"), 1u);
  EXPECT_EQ(CountOf(run.out, "\n--- 1\n"), 1u) << run.out;
  EXPECT_EQ(CountOf(run.out, "\n--- 0\n"), 1u) << run.out;
  EXPECT_NE(run.err.find("SSL connection using TLSv1.3"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ALPN: server accepted http/1.1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("SSL certificate verify ok"), std::string::npos) << run.err;
  const std::string log = host.ErrorText();
  EXPECT_NE(log.find("Netlace:TLS:Secured TLSv1.3"), std::string::npos) << log;
  EXPECT_NE(log.find("server name localhost"), std::string::npos) << log;
  // The trace shows the requests as plaintext.
  EXPECT_NE(log.find("GET /echo/a HTTP/1.1"), std::string::npos) << log;
}

TEST(TlsServe, PythonSendsBodiesBothWaysOverOneConnection) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  NETLACE_REQUIRE_CERTIFICATES(c);
  // The key sits in the certificate file here.
  ServedHost host({"--tls-cert", c.Combined()});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  const auto run =
      PeerProcess::Run({python, "-c", kHttpClient, std::to_string(host.Port()), c.CaFile(),
                        "GET /echo/a 0", "POST /echo/big 1048576", "PUT /echo/c 300032", "GET / 0"},
                       seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.rfind("200 ")),
            "200 0 TLSv1.3 http/1.1\n"
            "200 1048576 TLSv1.3 http/1.1\n"
            "200 300032 TLSv1.3 http/1.1\n")
      << run.out;
  EXPECT_NE(run.out.find("TLSv1.3 http/1.1\n", run.out.rfind("200 ")), std::string::npos);
}

// One Netlace serving TLS on this thread's loop, with a short handshake deadline; every
// request is answered "you asked for URL".
class TlsListener : public ::testing::Test {
 protected:
  TlsListener() : endpoint(loop, &log) {}

  void SetUp() override {
    curl_ = FindProgram("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
    certificates_ = SharedTestCertificates();
    if (certificates_ == nullptr) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(certificates_->Made()) << certificates_->Error();
    endpoint.TlsCertificate(Variant(certificates_->Chain()));
    endpoint.TlsKey(Variant(certificates_->Key()));
    testing::Internals(endpoint).tls.HandshakeTime(HandshakeTime());
    endpoint.LocalPort(Variant(std::int32_t{0}));
    port = endpoint.LocalPort().ToLong();
    log.onRequest = [this](std::int16_t nCID, const std::string&, const std::string& url) {
      endpoint.AddMessage(nCID, "you asked for " + url);
      endpoint.SendResponse(nCID);
    };
  }

  /// How long a handshake may take.
  virtual milliseconds HandshakeTime() const { return milliseconds(300); }

  /// Runs curl's request for /canary (on a peer's thread) and returns what it printed.
  std::string Canary() const {
    const auto run =
        PeerProcess::Run({curl_, "-sS", "--max-time", "10", "--cacert", certificates_->CaFile(),
                          "https://127.0.0.1:" + std::to_string(port) + "/canary"},
                         seconds(20));
    return run.out + run.err;
  }

  /// A request by curl, which must be answered.
  void ExpectCanary() {
    std::string printed;
    ASSERT_TRUE(testing::RunBeside(loop, [&] { printed = Canary(); }));
    EXPECT_EQ(printed, "you asked for /canary");
    ++canaries_;
  }

  /// The number of the one Error event logged since the last call, or 0 when none came.
  int TakeError() {
    int number = 0;
    int count = 0;
    for (std::size_t i = seen_; i < log.events.size(); ++i) {
      const std::string& line = log.events[i];
      if (line.rfind("Error ", 0) != 0) continue;
      ++count;
      number = std::atoi(line.c_str() + line.find(' ', 6) + 1);
      last_error_ = line;
    }
    seen_ = log.events.size();
    EXPECT_LE(count, 1) << Joined(log.events);
    return number;
  }

  const TestCertificates& Certificates() const { return *certificates_; }

  MessageLoop loop;
  testing::EventLog log;
  Netlace endpoint;
  int port = 0;
  std::string last_error_;
  int canaries_ = 0;

 private:
  std::string curl_;
  const TestCertificates* certificates_ = nullptr;
  std::size_t seen_ = 0;
};

// What a raw peer sends and how the server must end it: the Error number (0 for none) and
// the start of what the peer receives before the close.
struct Breach {
  const char* name;
  std::string bytes;
  bool closeAfterSending;
  int error;
  std::string answer;
};

TEST_F(TlsListener, DropsPeersThatBreakTheHandshake) {
  using namespace std::string_literals;
  const std::string hello =
      "\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03"s;  // a ClientHello's start
  const Breach breaches[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, errors::kTlsPlaintext,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"plain HTTP with a method OpenSSL does not know", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       false, errors::kTlsPlaintext, "HTTP/1.1 400 Bad Request\r\n"},
      {"a handshake record of garbage", "\x16\x03\x01\x00\x10" + std::string(16, '\x5a'), false,
       errors::kTlsFailed, "\x15\x03"},
      {"bytes that are no TLS", "\x00\x01\x02\x03\x04\x05\x06\x07"s, false, errors::kTlsFailed, ""},
      {"half a ClientHello, then nothing", hello, false, errors::kTlsHandshakeTimeout, ""},
      {"nothing at all", "", false, errors::kTlsHandshakeTimeout, ""},
      {"half a ClientHello, then the close", hello, true, 0, ""},
  };
  for (const Breach& k : breaches) {
    SCOPED_TRACE(k.name);
    std::string received;
    bool closed = false;
    ASSERT_TRUE(testing::RunBeside(loop, [&] {
      testing::RawConnection peer;
      if (!peer.Connect(port)) return;
      if (!k.bytes.empty()) peer.Send(k.bytes);
      if (k.closeAfterSending) {
        peer.ShutdownWrite();
      }
      received = peer.ReadUntilClose(seconds(5));
      closed = peer.PeerClosed();
    }));
    EXPECT_TRUE(closed) << "the server did not close";
    EXPECT_EQ(received.substr(0, k.answer.size()), k.answer);
    // The loop has seen the close of the peer (or the error that came first).
    loop.WaitFor([&] { return log.Count("Disconnected") == log.Count("Connected"); }, seconds(5));
    EXPECT_EQ(log.Count("Disconnected"), log.Count("Connected")) << Joined(log.events);
    EXPECT_EQ(TakeError(), k.error) << last_error_;
    if (k.error != 0) {
      EXPECT_NE(last_error_.find("TLS handshake with 127.0.0.1 port"), std::string::npos);
    }
    EXPECT_EQ(log.Count("Request"), canaries_);  // none but the canaries'
    ExpectCanary();
    TakeError();
  }
}

TEST_F(TlsListener, DropsAGarbageRecordAfterTheHandshake) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  PeerProcess::Result run;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    run = PeerProcess::Run(
        {python, "-c", kGarbageRecord, std::to_string(port), Certificates().CaFile()}, seconds(20));
  }));
  EXPECT_EQ(run.out.rfind("answered\nclosed", 0), 0u) << run.out << run.err;
  loop.WaitFor([&] { return log.Count("Disconnected") == 1; }, seconds(5));
  EXPECT_EQ(TakeError(), errors::kTlsFailed) << Joined(log.events);
  EXPECT_NE(last_error_.find("TLS connection with 127.0.0.1 port"), std::string::npos)
      << last_error_;
  EXPECT_EQ(log.Count("Request 1 GET /first"), 1);
  ExpectCanary();
}

TEST_F(TlsListener, OpensslClientsGetAnAnswerOrTheVersionRefusal) {
  NETLACE_REQUIRE_PROGRAM(openssl, "openssl");
  const std::string address = "127.0.0.1:" + std::to_string(port);
  PeerProcess::Result good;
  PeerProcess::Result old;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    good = PeerProcess::Run(
        {openssl, "s_client", "-connect", address, "-servername", "localhost",
         "-verify_return_error", "-CAfile", Certificates().CaFile(), "-quiet"},
        seconds(20), "GET /s_client HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    old = PeerProcess::Run(
        {openssl, "s_client", "-connect", address, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
        seconds(20));
  }));
  EXPECT_NE(good.out.find("you asked for /s_client"), std::string::npos) << good.out << good.err;
  EXPECT_NE(old.exit_code, 0);
  loop.WaitFor([&] { return log.Count("Disconnected") == 2; }, seconds(5));
  EXPECT_EQ(TakeError(), errors::kTlsProtocolVersion) << Joined(log.events);
  EXPECT_NE(last_error_.find("no protocol version in common"), std::string::npos) << last_error_;
  ExpectCanary();
}

// Both versions resume: TLS 1.3 with the tickets that follow the handshake (here they wait
// for the answer to the request that came with the client's Finished), TLS 1.2 with its
// ticket in the handshake.
TEST_F(TlsListener, ResumesTheSessionOfAnEarlierConnection) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  endpoint.TraceServer(true);
  struct Version {
    const char* limit;  // Python's name for the highest version the client offers
    std::string shown;  // as the client reports the version agreed
  };
  for (const Version& v : {Version{"TLSv1_3", "TLSv1.3"}, Version{"TLSv1_2", "TLSv1.2"}}) {
    SCOPED_TRACE(v.shown);
    PeerProcess::Result run;
    ASSERT_TRUE(testing::RunBeside(loop, [&] {
      run = PeerProcess::Run(
          {python, "-c", kResumingClient, std::to_string(port), Certificates().CaFile(), v.limit},
          seconds(20));
    }));
    EXPECT_EQ(run.out, v.shown + " new you asked for /resume/0\n" + v.shown +
                           " resumed you asked for /resume/1\n")
        << run.err;
  }
  loop.WaitFor([&] { return log.Count("Disconnected") == 4; }, seconds(5));
  std::string secured;
  for (const std::string& line : log.traces) {
    if (line.find("Netlace:TLS:Secured") != std::string::npos) secured += line + "\n";
  }
  EXPECT_EQ(CountOf(secured, ", session resumed"), 2u) << secured;
  EXPECT_EQ(TakeError(), 0);
}

// A listener whose peers have all the time of the default deadline.
class PatientTlsListener : public TlsListener {
 protected:
  milliseconds HandshakeTime() const override { return milliseconds(10000); }
};

TEST_F(PatientTlsListener, StalledHandshakesHoldNobodyUp) {
  using namespace std::string_literals;
  constexpr int kStalled = 20;
  std::string printed;
  int stillOpen = 0;
  ASSERT_TRUE(testing::RunBeside(loop, [&] {
    std::vector<testing::RawConnection> stalled(kStalled);
    for (testing::RawConnection& peer : stalled) {
      if (peer.Connect(port)) peer.Send("\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03"s);
    }
    // The handshakes that wait for their peers take nothing from a peer that goes on.
    printed = Canary();
    for (testing::RawConnection& peer : stalled) {
      if (peer.ReadSome(milliseconds(20)).empty() && !peer.PeerClosed()) ++stillOpen;
    }
  }));
  EXPECT_EQ(printed, "you asked for /canary");
  EXPECT_EQ(stillOpen, kStalled);
  // Their closes end them without an error: nothing of theirs was wrong yet.
  loop.WaitFor([&] { return log.Count("Disconnected") == kStalled + 1; }, seconds(5));
  EXPECT_EQ(log.Count("Disconnected"), kStalled + 1);
  EXPECT_EQ(TakeError(), 0) << last_error_;
}

// A TLS client on a blocking socket whose ClientHello can leave before anybody reads: the
// connection sits in the listener's queue with its first flight, as a burst of new clients
// leaves it.
class QueuedTlsClient {
 public:
  explicit QueuedTlsClient(SSL_CTX* context) : ssl_(SSL_new(context)) {}
  ~QueuedTlsClient() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  QueuedTlsClient(const QueuedTlsClient&) = delete;
  QueuedTlsClient& operator=(const QueuedTlsClient&) = delete;

  /// Connects (the kernel completes that without the server) and sends the ClientHello.
  bool SendHello(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ssl_ == nullptr ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        SSL_set_fd(ssl_, fd_) != 1) {
      return false;
    }
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    const int result = SSL_connect(ssl_);
    return result != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ;
  }

  /// Finishes the handshake, sends request and reads the answer until the close; empty when
  /// the server does not answer within seconds.
  std::string Exchange(const std::string& request, seconds limit) {
    ::fcntl(fd_, F_SETFL, 0);
    const timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::size_t written = 0;
    if (SSL_connect(ssl_) != 1 ||
        SSL_write_ex(ssl_, request.data(), request.size(), &written) != 1) {
      return {};
    }
    std::string answer;
    char chunk[4096];
    std::size_t got = 0;
    while (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1)
      answer.append(chunk, got);
    return answer;
  }

 private:
  SSL* ssl_;
  int fd_ = -1;
};

// Many more new clients than one turn of the loop takes in, all with their ClientHello queued
// before the loop runs: the listener comes back for the rest, and every one is answered.
TEST_F(PatientTlsListener, AnswersEveryClientOfABurstQueuedBeforeTheLoopRuns) {
  constexpr int kClients = 40;
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::vector<std::unique_ptr<QueuedTlsClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<QueuedTlsClient>(context.get()));
    ASSERT_TRUE(clients.back()->SendHello(port)) << "client " << i;
  }
  std::vector<std::string> answers(kClients);
  ASSERT_TRUE(testing::RunBeside(
      loop,
      [&] {
        // The first client left unanswered ends the exchanges: the rest would wait as long.
        for (int i = 0; i < kClients; ++i) {
          std::string& answer = answers[static_cast<std::size_t>(i)];
          answer = clients[static_cast<std::size_t>(i)]->Exchange(
              "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
              seconds(5));
          if (answer.empty()) break;
        }
      },
      seconds(30)));
  for (int i = 0; i < kClients; ++i) {
    const std::string& answer = answers[static_cast<std::size_t>(i)];
    const std::string expected = "you asked for /" + std::to_string(i);
    EXPECT_TRUE(answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.ends_with(expected))
        << "client " << i << ": " << answer;
  }
  loop.WaitFor([&] { return log.Count("Disconnected") == kClients; }, seconds(5));
  EXPECT_EQ(log.Count("Connected"), kClients);
  EXPECT_EQ(log.Count("Disconnected"), kClients);
  EXPECT_EQ(TakeError(), 0) << last_error_;
}

// A peer that ends a kept-alive TLS connection with a FIN or a reset, right behind its last
// request or once that was answered, is seen to go at once: the reads before it were short,
// and the end must not wait behind them for a readiness that has been reported already. The
// loop holds more than 512 idle connections, so that it reads on readiness alone.
TEST_F(PatientTlsListener, APeersEndAfterManyRequestsIsSeenAtOnce) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  // Far longer than the waits below, so that only the end itself can close the connection,
  // and the idle crowd stays.
  endpoint.IdleTimeout(Variant(std::int32_t{60}));
  testing::Internals(endpoint).tls.HandshakeTime(seconds(60));
  std::vector<std::unique_ptr<testing::RawConnection>> crowd;
  for (int i = 0; i < 520; ++i) {
    crowd.push_back(std::make_unique<testing::RawConnection>());
    ASSERT_TRUE(crowd.back()->Connect(port));
    if (i % 100 == 99) loop.DoEvents();
  }
  ASSERT_TRUE(loop.WaitFor([&] { return log.Count("Connected") >= 520; }, seconds(20)));
  for (const char* how : {"close", "reset"}) {
    for (const char* when : {"behind", "after"}) {
      SCOPED_TRACE(std::string(how) + " " + when);
      const int before = log.Count("Disconnected");
      PeerProcess::Result run;
      ASSERT_TRUE(testing::RunBeside(loop, [&] {
        run = PeerProcess::Run(
            {python, "-c", kEndingClient, std::to_string(port), Certificates().CaFile(), how, when},
            seconds(20));
      }));
      EXPECT_NE(run.out.find("answered 7"), std::string::npos) << run.out << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(loop.WaitFor([&] { return log.Count("Disconnected") == before + 1; }, seconds(5)))
          << Joined(log.events);
      TakeError();
    }
  }
}

}  // namespace
}  // namespace netlace::peers
