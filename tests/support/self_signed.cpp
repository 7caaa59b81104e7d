#include "support/self_signed.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace netlace::testing {

SelfSignedFiles::SelfSignedFiles() {
  char pattern[] = "/tmp/netlace-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir = pattern;
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return;
  certificate = dir + "/cert.pem";
  key = dir + "/key.pem";
}

SelfSignedFiles::~SelfSignedFiles() {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

}  // namespace netlace::testing
