// Test support: a self-signed certificate and its key, made with the openssl program for
// one test and removed after it.
#pragma once

#include <string>

namespace netlace::testing {

/// A P-256 certificate for localhost, 127.0.0.1 and ::1 that is its own issuer (a client
/// that trusts it as its CA file accepts it), with its key, in a directory of its own.
struct SelfSignedFiles {
  /// Makes the files; certificate and key stay empty when the openssl program failed.
  SelfSignedFiles();
  /// Removes the directory.
  ~SelfSignedFiles();
  SelfSignedFiles(const SelfSignedFiles&) = delete;
  SelfSignedFiles& operator=(const SelfSignedFiles&) = delete;

  std::string dir;
  std::string certificate;
  std::string key;
};

}  // namespace netlace::testing
