// Real-peer test support: a test CA and the certificates that the TLS tests use, made with
// the openssl command in a scratch directory, so that nothing secret is kept in the tree.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace netlace::peers {

/// A root CA, an intermediate CA under it, and server certificates for a key of their own,
/// each chain file holding the server's certificate and then the intermediate one:
/// - Chain(): valid, for localhost, 127.0.0.1 and ::1;
/// - OtherNameChain(): valid, for other.example and *.other.example only;
/// - ExpiredChain(): for the same names as Chain(), valid in January 2020 only;
/// - SelfSigned(): for the same names, issued by itself (an issuer nobody trusts).
/// Clients trust CaFile(), the root alone.
class TestCertificates {
 public:
  /// Makes everything with the openssl program given; Error() says what failed, if anything.
  explicit TestCertificates(const std::string& openssl);

  /// True when every file was made.
  bool Made() const noexcept { return error_.empty(); }
  /// What failed: the command and its output.
  const std::string& Error() const noexcept { return error_; }

  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string Intermediate() const { return dir_ / "intermediate.pem"; }
  std::string Leaf() const { return dir_ / "server.pem"; }
  std::string OtherNameLeaf() const { return dir_ / "other.pem"; }
  std::string ExpiredLeaf() const { return dir_ / "expired.pem"; }
  std::string Key() const { return dir_ / "server.key"; }
  std::string Chain() const { return dir_ / "server-chain.pem"; }
  std::string OtherNameChain() const { return dir_ / "other-chain.pem"; }
  std::string ExpiredChain() const { return dir_ / "expired-chain.pem"; }
  std::string SelfSigned() const { return dir_ / "self.pem"; }
  /// A key that belongs to none of the server certificates.
  std::string OtherKey() const { return dir_ / "intermediate.key"; }
  /// The server's key, encrypted with a passphrase.
  std::string EncryptedKey() const { return dir_ / "encrypted.key"; }
  /// The server's certificate and its key in one file.
  std::string Combined() const { return dir_ / "combined.pem"; }
  /// The directory the files are in, for a test's files of its own.
  const TempDir& Dir() const noexcept { return dir_; }

 private:
  bool Run(const std::string& openssl, const std::vector<std::string>& args);

  TempDir dir_;
  std::string error_;
};

/// The certificates of this test program, made on first use; nullptr when the openssl
/// program is not installed.
const TestCertificates* SharedTestCertificates();

/// Skips the test unless openssl is installed, fails it unless the certificates were made;
/// names the variable that refers to them.
#define NETLACE_REQUIRE_CERTIFICATES(variable)                                \
  const ::netlace::peers::TestCertificates* variable##_made =                 \
      ::netlace::peers::SharedTestCertificates();                             \
  if (variable##_made == nullptr) GTEST_SKIP() << "openssl is not installed"; \
  ASSERT_TRUE(variable##_made->Made()) << variable##_made->Error();           \
  const ::netlace::peers::TestCertificates& variable = *variable##_made

}  // namespace netlace::peers
