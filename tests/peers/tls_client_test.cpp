// The component's client over TLS: openssl s_server, and each certificate or version that
// must make the handshake fail before anything is sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "netlace/automation_error.hpp"
#include "openssl_server.hpp"
#include "peer_client.hpp"
#include "peer_helpers.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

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
    if (openssl_.empty()) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(SharedTestCertificates()->Made()) << SharedTestCertificates()->Error();
  }

  static const TestCertificates& Certificates() { return *SharedTestCertificates(); }
  const std::string& Openssl() const { return openssl_; }

  /// A client of port that trusts the test CA and traces.
  static std::unique_ptr<PeerClient> SecureClient(int port) {
    auto client = std::make_unique<PeerClient>(port);
    client->Component().Secure(true);
    client->Component().TlsCaFile(Variant(Certificates().CaFile()));
    client->Component().TraceClient(true);
    return client;
  }

 private:
  std::string openssl_;
};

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
  std::vector<std::string> (*server)(const TestCertificates&);
  const char* host;
  int error;
  const char* words;
};

const Refusal kRefusals[] = {
    {"name of another host",
     [](const TestCertificates& c) {
       return std::vector<std::string>{
           "-cert", c.OtherNameLeaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()};
     },
     "localhost", errors::kTlsNameMismatch, "it is for other.example, *.other.example"},
    {"address of another host",
     [](const TestCertificates& c) {
       return std::vector<std::string>{
           "-cert", c.OtherNameLeaf(), "-cert_chain", c.Intermediate(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsNameMismatch, "is not for the host connected to"},
    {"expired",
     [](const TestCertificates& c) {
       return std::vector<std::string>{"-cert",          c.ExpiredLeaf(), "-cert_chain",
                                       c.Intermediate(), "-key",          c.Key()};
     },
     "127.0.0.1", errors::kTlsCertificateExpired, "has expired"},
    {"self-signed",
     [](const TestCertificates& c) {
       return std::vector<std::string>{"-cert", c.SelfSigned(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsUnknownIssuer, "not issued by an authority that this client trusts"},
    {"chain without its intermediate",
     [](const TestCertificates& c) {
       return std::vector<std::string>{"-cert", c.Leaf(), "-key", c.Key()};
     },
     "127.0.0.1", errors::kTlsUnknownIssuer, "unable to get local issuer certificate"},
    {"TLS 1.0 only",
     [](const TestCertificates& c) {
       return std::vector<std::string>{"-cert",          c.Leaf(),  "-cert_chain",
                                       c.Intermediate(), "-key",    c.Key(),
                                       "-tls1",          "-cipher", "DEFAULT:@SECLEVEL=0"};
     },
     "127.0.0.1", errors::kTlsProtocolVersion, "no protocol version in common"},
};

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
    ASSERT_EQ(client->Log().Count("Error 0 "), 1) << Traces(*client);
    std::string error;
    for (const std::string& line : events) {
      if (line.rfind("Error 0 ", 0) == 0) error = line;
    }
    EXPECT_EQ(error.rfind("Error 0 " + std::to_string(k.error) + " ", 0), 0u) << error;
    EXPECT_NE(error.find(k.words), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("TLS handshake with ") + k.host), std::string::npos) << error;
    EXPECT_EQ(client->Log().Count("Connected 0"), 0);
    const std::string traces = Traces(*client);
    EXPECT_EQ(traces.find("--> GET"), std::string::npos) << traces;
    EXPECT_EQ(traces.find("Secured"), std::string::npos) << traces;
  }
}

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

}  // namespace
}  // namespace netlace::peers
