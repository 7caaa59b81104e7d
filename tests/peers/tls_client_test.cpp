// The component's client over TLS: openssl s_server, nginx and netlace serve; each
// certificate or version that must make the handshake fail before anything is sent; and the
// close_notify that a body lasting until the close needs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netlace/automation_error.hpp"
#include "nginx_server.hpp"
#include "openssl_server.hpp"
#include "peer_client.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "served_host.hpp"
#include "temp_dir.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

// Joins the trace lines into one text, so that a test can search it for a phrase and print it when
// a check fails.
std::string Traces(const PeerClient& client) {
  std::string all;
  for (const std::string& line : client.Log().traces)
    all += line + "\n";
  return all;
}

// Tests of this file run openssl s_server with the test certificates.
class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = FindProgram("openssl");
    // This check must come before the next line: without openssl SharedTestCertificates() returns
    // nullptr, and the call to Made() would dereference it.
    if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(SharedTestCertificates()->Made()) << SharedTestCertificates()->Error();
  }

  // Valid only once SetUp() has passed; a skipped or failed SetUp() keeps the test body from
  // running, so the pointer is not null here.
  static const TestCertificates& Certificates() { return *SharedTestCertificates(); }
  const std::string& Openssl() const { return openssl_; }

  /// A client of port that trusts the test CA and traces.
  static std::unique_ptr<PeerClient> SecureClient(int port) {
    // The client trusts the root alone, so a server has to send the intermediate certificate
    // itself. The remote host is left for the test to set where the name matters.
    auto client = std::make_unique<PeerClient>(port);
    client->Component().Secure(true);
    client->Component().TlsCaFile(Variant(Certificates().CaFile()));
    client->Component().TraceClient(true);
    return client;
  }

 private:
  std::string openssl_;
};

// The answer has no length, so only the end of the connection marks the end of the body, and over
// TLS that end must be a close_notify for the response to count as received.
TEST_F(TlsClient, ReadsABodyThatEndsWithTheServersCloseNotify) {
  const TestCertificates& c = Certificates();
  OpensslServer server(Openssl(),
                       {"-cert", c.Leaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()});
  ASSERT_TRUE(server.Start()) << server.ErrorText();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto client = SecureClient(server.Port());
    client->Component().RemoteHost(Variant(host));
    const auto page = client->Fetch("GET", "/");
    ASSERT_TRUE(page.received) << host << "\n" << Traces(*client);
    EXPECT_EQ(page.status, "200");
    EXPECT_EQ(page.version, "HTTP/1.0");
    // s_server -www describes the session in a body without a length.
    EXPECT_NE(page.body.find("</HTML>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("TLSv1.3"), std::string::npos);
    const std::string traces = Traces(*client);
    EXPECT_NE(traces.find("Netlace:TLS:Secured TLSv1.3 TLS_"), std::string::npos) << traces;
    EXPECT_NE(traces.find("certificate verified for " + std::string(host)), std::string::npos);
    // The trace shows the plaintext, as it does without TLS.
    EXPECT_NE(traces.find("--> GET / HTTP/1.1"), std::string::npos);
  }
}

// Each case must fail the handshake with its own number and words, before the request
// leaves: SendMessage finds no connection, and no byte of HTTP goes either way.
struct Refusal {
  const char* name;
  // Builds the s_server arguments when the test runs. The table is set up before main, when no
  // certificates exist yet, so it can hold a function but not the paths themselves.
  std::vector<std::string> (*server)(const TestCertificates&);
  // The host the client is told to connect to, which is also the name or address that the
  // certificate is checked against.
  const char* host;
  int error;
  // A phrase the error's description must contain, to tell apart cases that share a number, such
  // as the two with kTlsUnknownIssuer.
  const char* words;
};

// Each row departs from a good server in one respect, so the error can have only that cause. The
// first two send the same certificate and differ in the host: one compares a DNS name, the other
// an address.
const Refusal kRefusals[] = {
    {"name of another host",
     [](const TestCertificates& c) {
       return std::vector<std::string>{
           "-cert", c.OtherNameLeaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()};
     },
     "localhost", errors::kTlsNameMismatch, "it is for other.example, *.other.example"},
    {"address of another host",
     [](const TestCertificates& c) {
       // This certificate has DNS entries only, so no address can match it.
       return std::vector<std::string>{
           "-cert", c.OtherNameLeaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsNameMismatch, "is not for the host connected to"},
    {"expired",
     [](const TestCertificates& c) {
       // The chain and the names are good here; only the dates, which ended in February 2020, are
       // not.
       return std::vector<std::string>{"-cert",          c.ExpiredLeaf(), "-cert_chain",
                                       c.Intermediate(), "-key",          c.Key()};
     },
     "127.0.0.1", errors::kTlsCertificateExpired, "has expired"},
    {"self-signed",
     [](const TestCertificates& c) {
       // No -cert_chain, since the certificate is its own issuer and that issuer is not in the
       // client's CA file.
       return std::vector<std::string>{"-cert", c.SelfSigned(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsUnknownIssuer, "not issued by an authority that this client trusts"},
    {"chain without its intermediate",
     [](const TestCertificates& c) {
       // The client has the root but not the intermediate, so it can't link the server's
       // certificate to what it trusts, although the certificate itself is valid.
       return std::vector<std::string>{"-cert", c.Leaf(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsUnknownIssuer, "unable to get local issuer certificate"},
    {"TLS 1.0 only",
     [](const TestCertificates& c) {
       // Recent OpenSSL allows TLS 1.0 only at security level 0, so the cipher string lowers the
       // level; otherwise the server itself could not offer that version.
       return std::vector<std::string>{"-cert",          c.Leaf(),  "-cert_chain",
                                       c.Intermediate(), "-key",    c.Key(),
                                       "-tls1",          "-cipher", "DEFAULT:@SECLEVEL=0"};
     },
     "127.0.0.1", errors::kTlsProtocolVersion, "no protocol version in common"},
};

// Starts a new server and a new client for each row, so no connection, log or trace carries over
// from the row before.
TEST_F(TlsClient, RefusesEachBadServerBeforeAnythingIsSent) {
  for (const Refusal& k : kRefusals) {
    SCOPED_TRACE(k.name);
    OpensslServer server(Openssl(), k.server(Certificates()));
    ASSERT_TRUE(server.Start()) << server.ErrorText();
    auto client = SecureClient(server.Port());
    client->Component().RemoteHost(Variant(k.host));
    const auto response = client->Fetch("GET", "/");
    EXPECT_EQ(response.sent, 1);
    EXPECT_FALSE(response.received);
    EXPECT_TRUE(response.body.empty());
    const auto& events = client->Log().events;
    // Asserted, because the loop below keeps the last matching line and the checks after it are
    // about a single error.
    ASSERT_EQ(client->Log().Count("Error 0 "), 1) << Traces(*client);
    std::string error;
    for (const std::string& line : events) {
      // rfind with position 0 looks only at the start of the line, so this is a test for a prefix.
      if (line.rfind("Error 0 ", 0) == 0) error = line;
    }
    // The space after the number is part of the match: without it an expected 12 would also accept
    // 120.
    EXPECT_EQ(error.rfind("Error 0 " + std::to_string(k.error) + " ", 0), 0u) << error;
    EXPECT_NE(error.find(k.words), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("TLS handshake with ") + k.host), std::string::npos) << error;
    // Connected is held back until the handshake has succeeded, so a refused server must not raise
    // it even though TCP connected.
    EXPECT_EQ(client->Log().Count("Connected 0"), 0);
    const std::string traces = Traces(*client);
    EXPECT_EQ(traces.find("--> GET"), std::string::npos) << traces;
    EXPECT_EQ(traces.find("Secured"), std::string::npos) << traces;
  }
}

// Uses the expired certificate that the test above sees refused. With TlsInsecure the request goes
// through, but the trace must still carry the warning and the reason the check would have failed.
TEST_F(TlsClient, WithoutTheCheckConnectsAnywayAndSaysSoInTheTrace) {
  const TestCertificates& c = Certificates();
  OpensslServer server(
      Openssl(), {"-cert", c.ExpiredLeaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()});
  ASSERT_TRUE(server.Start()) << server.ErrorText();
  auto client = SecureClient(server.Port());
  client->Component().TlsInsecure(true);
  const auto page = client->Fetch("GET", "/");
  ASSERT_TRUE(page.received) << Traces(*client);
  EXPECT_EQ(page.status, "200");
  const std::string traces = Traces(*client);
  EXPECT_NE(traces.find("Netlace:TLS:WARNING TlsInsecure is on"), std::string::npos) << traces;
  EXPECT_NE(traces.find("the server's certificate was NOT verified"), std::string::npos);
  EXPECT_NE(traces.find("has expired"), std::string::npos) << traces;
}

// The client over TLS against nginx: kept-alive connections, chunked bodies, and idle
// connections that nginx closes.
class TlsClientWithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
    // The certificates are checked for nullptr here because this fixture needs openssl only to
    // make them and does not look for the program first.
    const TestCertificates* c = SharedTestCertificates();
    if (c == nullptr) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(c->Made()) << c->Error();
    server_ = std::make_unique<NginxServer>(nginx);
    server_->Tls(c->Chain(), c->Key());
    std::filesystem::create_directories(server_->Root() + "/ssi");
    // A TLS record carries at most 16384 bytes, so 200000 bytes take at least 13 records and the
    // client has to join them.
    binary_ = RandomBytes(200000, 17);
    WriteFile(server_->Root() + "/data.bin", binary_);
    // nginx fills in the uri as it sends the page and so can't give a length beforehand; this is
    // what makes the answer chunked.
    WriteFile(server_->Root() + "/ssi/page.html", "<p>at <!--# echo var=\"uri\" --> now</p>\n");
    ASSERT_TRUE(server_->Start()) << server_->ErrorLog();
    client_ = std::make_unique<PeerClient>(server_->Port());
    client_->Component().Secure(true);
    client_->Component().TlsCaFile(Variant(c->CaFile()));
    client_->Component().RemoteHost(Variant("localhost"));
    client_->Component().TraceClient(true);
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client's connection ends while nginx still runs.
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<PeerClient> client_;
  std::string binary_;
};

// Nine requests in three rounds mix a body with a length, a chunked one and a 404. A client that
// misjudged the end of one of them would spoil the next answer or need another connection.
TEST_F(TlsClientWithNginx, KeepsOneConnectionForLengthAndChunkedBodies) {
  for (int round = 0; round < 3; ++round) {
    const auto file = client_->Fetch("GET", "/data.bin");
    ASSERT_TRUE(file.received) << Traces(*client_);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 bytes of binary
    // data.
    EXPECT_TRUE(file.body == binary_) << file.body.size() << " bytes";
    const auto ssi = client_->Fetch("GET", "/ssi/page.html");
    ASSERT_TRUE(ssi.received);
    EXPECT_EQ(ssi.transfer_encoding, "chunked");
    EXPECT_EQ(ssi.body, "<p>at /ssi/page.html now</p>\n");
    EXPECT_EQ(client_->Fetch("GET", "/missing").status, "404");
  }
  EXPECT_EQ(client_->Log().Count("Connected 0"), 1);
  const std::string traces = Traces(*client_);
  // One handshake in all: the trace has a Secured line for each, so a silent reconnect would show
  // here as well.
  EXPECT_EQ(CountOf(traces, "Netlace:TLS:Secured "), 1u) << traces;
  EXPECT_NE(traces.find("ALPN http/1.1, certificate verified for localhost"), std::string::npos)
      << traces;
}

// The client's message loop runs during the wait, so it sees the close and reports Disconnected
// before the next request, which then opens the second connection.
TEST_F(TlsClientWithNginx, ConnectsAgainAfterNginxClosedTheIdleConnection) {
  ASSERT_TRUE(client_->Fetch("GET", "/ssi/page.html").received);
  // nginx closes a kept-alive connection after one idle second.
  client_->Component().Loop().WaitFor([] { return false; }, std::chrono::milliseconds(1600));
  EXPECT_EQ(client_->Log().Count("Disconnected 0"), 1);
  const auto again = client_->Fetch("GET", "/data.bin");
  ASSERT_TRUE(again.received) << Traces(*client_);
  EXPECT_TRUE(again.body == binary_);
  EXPECT_EQ(client_->Log().Count("Connected 0"), 2);
}

TEST_F(TlsClientWithNginx, AConnectionClosedUnnoticedIsNotReused) {
  ASSERT_TRUE(client_->Fetch("GET", "/ssi/page.html").received);
  // Sleeps without running the message loop, unlike the test above, so the client has not handled
  // nginx's close when the next request begins. It must find the old connection dead and open a
  // second one, not lose the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const auto again = client_->Fetch("GET", "/data.bin", {}, {}, 5);
  ASSERT_TRUE(again.received) << Traces(*client_);
  EXPECT_TRUE(again.body == binary_);
  EXPECT_EQ(client_->Log().Count("Connected 0"), 2);
}

// Both ends are netlace here. Two rounds of a POST and a GET share one connection, so each large
// body must be read to its exact end before the next request.
TEST(TlsClientWithNetlace, SendsAndReadsBodiesOverOneConnection) {
  NETLACE_REQUIRE_CERTIFICATES(c);
  ServedHost host({"--tls-cert", c.Chain(), "--tls-key", c.Key()});
  ASSERT_TRUE(host.Started()) << host.ErrorText();
  PeerClient client(host.Port());
  client.Component().Secure(true);
  client.Component().TlsCaFile(Variant(c.CaFile()));
  client.Component().RemoteHost(Variant("localhost"));
  // 1 << 20 is 1048576 bytes, at least 64 full TLS records in the sending direction.
  const std::string big = RandomBytes(1 << 20, 3);
  for (int round = 0; round < 2; ++round) {
    const auto echo = client.Fetch("POST", "/echo/big", big);
    ASSERT_TRUE(echo.received);
    // The answer is a report on the request rather than the body itself, so the count it names
    // shows whether all bytes arrived.
    const auto report = ParseReport(echo.body);
    EXPECT_EQ(report.at("body-bytes"), std::to_string(big.size()));
    EXPECT_EQ(client.Fetch("GET", "/").status, "200");
  }
  EXPECT_EQ(client.Log().Count("Connected 0"), 1);
}

// A TLS server that answers each request with a body that lasts until the close, and then
// ends the connection as the request's path says: /notify with its close_notify, /fin
// without (a TCP close), /reset with a TCP reset. Prints its port first.
constexpr const char* kCloseServer = R"PY(
import socket, ssl, struct, sys, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(('127.0.0.1', 0))
print(listener.getsockname()[1], flush=True)
while True:
    raw, _ = listener.accept()
    try:
        tls = context.wrap_socket(raw, server_side=True)
        request = b''
        while b'\r\n\r\n' not in request:
            request += tls.recv(4096)
        path = request.split(b' ')[1]
        tls.sendall(b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe body so far')
        # The client reads what was sent before the end comes, as it would from afar.
        time.sleep(0.3)
        if path == b'/notify':
            tls.unwrap().close()
        elif path == b'/reset':
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            tls.close()
        else:
            tls.close()
    except (OSError, ssl.SSLError):
        pass
)PY";

// A body without a length could be cut short by anyone who closes the TCP connection, so only a
// close_notify proves that it is whole. The three paths send the same bytes and differ just in how
// the connection ends.
TEST(TlsClientTruncation, ABodyUntilTheCloseNeedsTheServersCloseNotify) {
  NETLACE_REQUIRE_PROGRAM(python, "python3");
  NETLACE_REQUIRE_CERTIFICATES(c);
  TempDir dir;
  PeerProcess server({python, "-c", kCloseServer, c.Chain(), c.Key()}, dir / "stderr.txt");
  // The script prints its port once it listens, so a line here means that clients can connect.
  const auto port = server.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(port) << ReadFile(dir / "stderr.txt");
  struct Case {
    const char* path;
    // Whether the end of the connection also proves the end of the body.
    bool complete;
  };
  for (const Case k : {Case{"/notify", true}, Case{"/fin", false}, Case{"/reset", false}}) {
    SCOPED_TRACE(k.path);
    // A new client for each case, as the server ends every connection after one answer.
    PeerClient client(std::atoi(port->c_str()));
    client.Component().Secure(true);
    client.Component().TlsCaFile(Variant(c.CaFile()));
    client.Component().TraceClient(true);
    const auto response = client.Fetch("GET", k.path, {}, {}, 5);
    // A cut body must not be handed over as a finished response: received stays false and the
    // fetch ends by its timeout, although "the body so far" had arrived.
    EXPECT_EQ(response.received, k.complete) << Traces(client);
    EXPECT_EQ(response.timeout, !k.complete);
    if (k.complete) {
      EXPECT_EQ(response.body, "the body so far");
    } else {
      EXPECT_NE(Traces(client).find("TLS STREAM CUT"), std::string::npos) << Traces(client);
    }
  }
}

}  // namespace
}  // namespace netlace::peers
