// Internal header: TLS failures as the component's error numbers and descriptions.
#pragma once

#include <string>
#include <string_view>

#include "transport/socket_error.hpp"

struct ssl_st;
struct x509_st;

namespace netlace {

/// The reason of the earliest error in this thread's OpenSSL error queue ("no start line"),
/// or the empty text when there is none; the queue is emptied either way.
std::string TakeOpenSslReason();

/// What a client's check of the server's chain found first (kept by the session's verify
/// callback), and in words what else it found.
struct CertificateFinding {
  CertificateFinding() = default;
  ~CertificateFinding();
  CertificateFinding(const CertificateFinding&) = delete;
  CertificateFinding& operator=(const CertificateFinding&) = delete;

  long error = 0;                  ///< the X509_V_ERR number; 0 (X509_V_OK) for none
  int depth = 0;                   ///< 0 for the server's own certificate, 1 for its issuer...
  x509_st* certificate = nullptr;  ///< the certificate of that depth (a reference held)
  std::string more;                ///< the other problems found, each after "; "
};

/// Notes one problem that the check of the chain reported (from a verify callback).
void NoteCertificateProblem(CertificateFinding& finding, long error, int depth,
                            x509_st* certificate);

/// Says why a TLS session failed, from what the check of the chain found and
/// this thread's OpenSSL error queue (which it empties). peer names the other end
/// ("127.0.0.1 port 4433"). A client's failed certificate check gets its own number:
/// expired or not yet valid 32002, no trusted issuer 32003, another name 32004, anything
/// else 32006; no common protocol version is 32005, plain HTTP sent to a server 32008, and
/// every other failure 32001.
SocketError DescribeTlsFailure(bool client, bool secured, std::string_view peer,
                               const CertificateFinding& finding);

/// What the check of the chain found, in words; empty when it found nothing wrong.
std::string DescribeFinding(const CertificateFinding& finding);

}  // namespace netlace
