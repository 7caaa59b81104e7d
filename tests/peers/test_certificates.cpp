/*
 * Builds a small certificate hierarchy by running openssl once for each step in a scratch
 * directory: the keys, the root, the intermediate, then the certificates for the server's key, and
 * last the joined chain files. Later steps read what earlier ones wrote, so their order matters.
 * The first command that fails records the error, and the steps after it do nothing. One set is
 * made per process and shared by the tests.
 */
#include "test_certificates.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"

namespace netlace::peers {
namespace {

// Every extension comes from here, not from the system's openssl.cnf.
constexpr const char* kConfig = R"(
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ root ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ intermediate ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ server ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ other ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example, DNS:*.other.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ ca ]
default_ca = intermediate_ca
[ intermediate_ca ]
database = index.txt
serial = serial.txt
new_certs_dir = .
default_md = sha256
policy = any_name
unique_subject = no
[ any_name ]
commonName = supplied
)";

}  // namespace

// Runs openssl inside the scratch directory, so the arguments can be bare file names. The shell
// receives the directory as $0 and the command as "$@", so neither needs quoting, and exec makes
// openssl's exit code the one that is checked.
bool TestCertificates::Run(const std::string& openssl, const std::vector<std::string>& args) {
  // Keeps the first error: a later step would fail only because its input is absent, and would
  // hide the cause.
  if (!error_.empty()) return false;
  std::vector<std::string> argv{"sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.Path(), openssl};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = PeerProcess::Run(argv, std::chrono::seconds(30));
  if (result.exit_code == 0) return true;
  error_ = "openssl";
  for (const std::string& arg : args)
    error_ += " " + arg;
  error_ += ": " + result.err;
  return false;
}

TestCertificates::TestCertificates(const std::string& openssl) {
  WriteFile(dir_ / "test.cnf", kConfig);
  WriteFile(dir_ / "index.txt", "");
  // `openssl ca` needs this file and index.txt to exist. It reads the serial as hexadecimal, so
  // 0x1000 stays clear of the 3 and 4 that sign() gives under the same issuer.
  WriteFile(dir_ / "serial.txt", "1000\n");
  for (const char* key : {"ca.key", "intermediate.key", "server.key"}) {
    Run(openssl,
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
  }
  Run(openssl,
      {"req", "-config", "test.cnf", "-new", "-x509", "-key", "ca.key", "-subj",
       "/CN=Netlace Test Root CA", "-days", "30", "-extensions", "root", "-out", "ca.pem"});
  Run(openssl, {"req", "-config", "test.cnf", "-new", "-key", "intermediate.key", "-subj",
                "/CN=Netlace Test Intermediate CA", "-out", "intermediate.csr"});
  // The extensions come from the config's section, not from the request; pathlen:0 there lets this
  // CA issue server certificates but no further CA.
  Run(openssl, {"x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", "2", "-days", "30", "-extfile", "test.cnf", "-extensions",
                "intermediate", "-out", "intermediate.pem"});
  Run(openssl, {"req", "-config", "test.cnf", "-new", "-key", "server.key", "-subj",
                "/CN=localhost", "-out", "server.csr"});
  const std::vector<std::string> signedByIntermediate{
      "-in",   "server.csr", "-CA",      "intermediate.pem", "-CAkey", "intermediate.key",
      "-days", "30",         "-extfile", "test.cnf"};
  // Issues a certificate from server.csr under the intermediate CA. Both results share the key and
  // the subject localhost, so only the subjectAltName of the chosen section tells them apart.
  auto sign = [&](const char* serial, const char* extensions, const char* out) {
    std::vector<std::string> args{"x509",        "-req",     "-set_serial", serial,
                                  "-extensions", extensions, "-out",        out};
    args.insert(args.end(), signedByIntermediate.begin(), signedByIntermediate.end());
    Run(openssl, args);
  };
  sign("3", "server", "server.pem");
  sign("4", "other", "other.pem");
  // openssl x509 cannot set a start date; openssl ca can.
  Run(openssl, {"ca",
                "-config",
                "test.cnf",
                "-batch",
                "-notext",
                "-in",
                "server.csr",
                "-cert",
                "intermediate.pem",
                "-keyfile",
                "intermediate.key",
                "-startdate",
                "20200101000000Z",
                "-enddate",
                "20200201000000Z",
                "-extfile",
                "test.cnf",
                "-extensions",
                "server",
                "-out",
                "expired.pem"});
  // Signed with the server's own key, so issuer and subject are the same and no CA file leads to
  // it.
  Run(openssl, {"req", "-config", "test.cnf", "-new", "-x509", "-key", "server.key", "-subj",
                "/CN=localhost", "-days", "30", "-extensions", "server", "-out", "self.pem"});
  Run(openssl,
      {"pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out", "encrypted.key"});
  // After a failure some of the files joined below may not exist, so no chain is written.
  if (!Made()) return;
  const std::string intermediate = ReadFile(dir_ / "intermediate.pem");
  // The server's certificate must come first: a TLS server sends the file in this order and takes
  // the first one as its own.
  WriteFile(Chain(), ReadFile(dir_ / "server.pem") + intermediate);
  WriteFile(OtherNameChain(), ReadFile(dir_ / "other.pem") + intermediate);
  WriteFile(ExpiredChain(), ReadFile(dir_ / "expired.pem") + intermediate);
  WriteFile(Combined(), ReadFile(Chain()) + ReadFile(Key()));
}

const TestCertificates* SharedTestCertificates() {
  // The static runs the lambda once, so a missing openssl is remembered as nullptr too. A failed
  // command still gives an object, which is why callers check Made() as well as the pointer.
  static const std::unique_ptr<TestCertificates> made = [] {
    const std::string openssl = FindProgram("openssl");
    return openssl.empty() ? nullptr : std::make_unique<TestCertificates>(openssl);
  }();
  return made.get();
}

}  // namespace netlace::peers
