// The TLS properties: a file that cannot be used is refused at its assignment, a certificate
// and key that do not belong together by LocalPort, and nothing changes once the listener
// listens.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "netlace/automation_error.hpp"
#include "netlace/netlace.hpp"
#include "peer_helpers.hpp"
#include "test_certificates.hpp"

namespace netlace::peers {
namespace {

// Runs the assignment and checks the number and a phrase of its error.
void ExpectRefused(const std::function<void()>& assignment, int number, const std::string& words) {
  // The failures recorded here are not fatal, so a loop over many cases goes on after one of them.
  // An exception of another type is not caught and fails the whole test.
  try {
    assignment();
    ADD_FAILURE() << "no error; expected " << number;
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.Number(), number) << error.Description();
    EXPECT_NE(error.Description().find(words), std::string::npos) << error.Description();
  }
}

// One endpoint takes all the cases in turn, which works because a refused assignment leaves it as
// it was; the checks at the end confirm this.
TEST(TlsProperties, RefuseEachUnusableFileAtTheAssignment) {
  NETLACE_REQUIRE_CERTIFICATES(c);
  const std::string garbage = c.Dir() / "garbage.pem";
  WriteFile(garbage, "hello\n");
  MessageLoop loop;
  Netlace endpoint(loop);
  struct Case {
    // Selects the setter to call, and must also appear in the error's description.
    const char* property;
    std::string path;
    int error;
    const char* words;
  };
  // The cases go from no file, through a directory and a file that is not PEM, to good PEM of the
  // wrong kind: a key given as the certificate, a chain given as the key.
  const Case cases[] = {
      {"TlsCertificate", c.Dir() / "missing.pem", errors::kTlsCertificateFile, "does not exist"},
      {"TlsCertificate", c.Dir().Path(), errors::kTlsCertificateFile, "is a directory"},
      {"TlsCertificate", garbage, errors::kTlsCertificateFile, "holds no usable PEM certificate"},
      {"TlsCertificate", c.Key(), errors::kTlsCertificateFile, "holds no usable PEM certificate"},
      {"TlsKey", c.Dir() / "missing.key", errors::kTlsKeyFile, "does not exist"},
      {"TlsKey", c.Chain(), errors::kTlsKeyFile, "holds no usable PEM private key"},
      {"TlsKey", c.EncryptedKey(), errors::kTlsKeyFile, "one with a passphrase is not taken"},
      {"TlsCaFile", c.Dir() / "missing.pem", errors::kTlsCertificateFile, "does not exist"},
      {"TlsCaFile", garbage, errors::kTlsCertificateFile, "holds no usable PEM certificate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.property) + " " + k.path);
    const std::string property = k.property;
    // The property's name is checked apart from the reason because the number can't tell them
    // apart: TlsCertificate and TlsCaFile share kTlsCertificateFile.
    ExpectRefused(
        [&] {
          if (property == "TlsCertificate") endpoint.TlsCertificate(Variant(k.path));
          if (property == "TlsKey") endpoint.TlsKey(Variant(k.path));
          if (property == "TlsCaFile") endpoint.TlsCaFile(Variant(k.path));
        },
        k.error, std::string(k.property) + ": ");
    // Assigns the same file a second time, now looking for the reason. The repeat also shows that
    // the first refusal did not change the outcome.
    ExpectRefused(
        [&] {
          if (property == "TlsCertificate") endpoint.TlsCertificate(Variant(k.path));
          if (property == "TlsKey") endpoint.TlsKey(Variant(k.path));
          if (property == "TlsCaFile") endpoint.TlsCaFile(Variant(k.path));
        },
        k.error, k.words);
  }
  // A refused assignment keeps the value before it.
  EXPECT_EQ(endpoint.TlsCertificate().ToText(), "");
  EXPECT_EQ(endpoint.TlsKey().ToText(), "");
  EXPECT_EQ(endpoint.TlsCaFile().ToText(), "");
  EXPECT_FALSE(endpoint.Secure());
}

// Each file is usable by itself, so the assignments succeed and only LocalPort, which needs the
// pair, can refuse. The steps go through a key without a certificate, a key of another certificate
// and a certificate file without a key.
TEST(TlsProperties, LocalPortChecksThatCertificateAndKeyBelongTogether) {
  NETLACE_REQUIRE_CERTIFICATES(c);
  MessageLoop loop;
  Netlace endpoint(loop);
  endpoint.TlsKey(Variant(c.Key()));
  ExpectRefused([&] { endpoint.LocalPort(Variant(std::int32_t{0})); }, errors::kTlsCertificateFile,
                "no certificate file is named");
  endpoint.TlsCertificate(Variant(c.Chain()));
  // This is the intermediate CA's key, while the first certificate in the chain belongs to the
  // server's key.
  endpoint.TlsKey(Variant(c.OtherKey()));
  ExpectRefused([&] { endpoint.LocalPort(Variant(std::int32_t{0})); }, errors::kTlsKeyFile,
                "does not belong to the certificate");
  endpoint.TlsKey(Variant(""));
  // With no key file named, the certificate's own file is searched for one, and Chain() holds
  // certificates only.
  ExpectRefused([&] { endpoint.LocalPort(Variant(std::int32_t{0})); }, errors::kTlsKeyFile,
                "no key file is named, and the file of TlsCertificate");
  // Nothing listens after a refusal, so the corrected pair still gets its listener.
  EXPECT_EQ(endpoint.LocalPort().ToLong(), 0);
  endpoint.TlsKey(Variant(c.Key()));
  endpoint.LocalPort(Variant(std::int32_t{0}));
  // Port 0 asks the system for a free port, so reading the property back gives the real number,
  // which shows that it listens.
  EXPECT_GT(endpoint.LocalPort().ToLong(), 0);
  EXPECT_EQ(endpoint.TlsCertificate().ToText(), c.Chain());
  // Even the value it already holds is refused now: what counts is that the endpoint listens, not
  // whether the value would change.
  ExpectRefused([&] { endpoint.TlsCertificate(Variant(c.Chain())); }, errors::kWrongState,
                "assign it before LocalPort");
  ExpectRefused([&] { endpoint.TlsKey(Variant("")); }, errors::kWrongState, "TlsKey");
}

// The counterpart of the refusal above: Combined() ends with the server's key, so TlsKey is never
// assigned and LocalPort still gets its listener.
TEST(TlsProperties, ACertificateFileMayHoldItsKey) {
  NETLACE_REQUIRE_CERTIFICATES(c);
  MessageLoop loop;
  Netlace endpoint(loop);
  endpoint.TlsCertificate(Variant(c.Combined()));
  endpoint.LocalPort(Variant(std::int32_t{0}));
  EXPECT_GT(endpoint.LocalPort().ToLong(), 0);
}

}  // namespace
}  // namespace netlace::peers
