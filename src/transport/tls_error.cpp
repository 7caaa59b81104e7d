// TLS failures as the component's error numbers: the certificate checks a host can act on
// get their own, and each description says what was wrong in words.
#include "transport/tls_error.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "netlace/automation_error.hpp"

namespace netlace {

namespace {

// At most this many names of a certificate go into a description.
constexpr int kNamesShown = 8;

// Falls back to OpenSSL's generic rendering when the code has no reason string, so the result is
// not empty for an unknown code. ERR_error_string_n cuts its output to the buffer and terminates
// it.
std::string ReasonOf(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The server chose the names in its certificate; only printable ASCII goes into a text the
// host may show.
void AppendPrintable(std::string& out, const unsigned char* data, int length) {
  for (int i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    // One character goes out for each byte that comes in: a zero byte becomes '?' instead of
    // ending the text early.
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
}

// The DNS names and addresses that a certificate is for, as "a, b, c".
std::string NamesOf(X509* certificate) {
  // The call decodes a new list that belongs to this function, hence the GENERAL_NAMES_free below.
  // Null means that the extension is absent or cannot be decoded, and the result is then empty.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  std::string list;
  if (names == nullptr) return list;
  const int count = sk_GENERAL_NAME_num(names);
  int shown = 0;
  for (int i = 0; i < count && shown < kNamesShown; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string item;
    if (name->type == GEN_DNS) {
      AppendPrintable(item, ASN1_STRING_get0_data(name->d.dNSName),
                      ASN1_STRING_length(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      // The certificate holds an address as raw bytes: 4 for IPv4, 16 for IPv6. With another
      // length the item stays empty and is skipped.
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family != 0 &&
          inet_ntop(family, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text)) {
        item = text;
      }
    }
    // Names of other kinds, such as e-mail addresses, do not use up the limit, since shown counts
    // only what was added.
    if (item.empty()) continue;
    if (!list.empty()) list += ", ";
    list += item;
    ++shown;
  }
  // Ten DNS names give eight and then ", ..."; exactly eight give no dots, because count is not
  // above shown.
  if (count > shown && shown == kNamesShown) list += ", ...";
  GENERAL_NAMES_free(names);
  return list;
}

std::string NotAfterOf(X509* certificate) {
  BIO* text = BIO_new(BIO_s_mem());
  if (text == nullptr) return {};
  std::string out;
  if (ASN1_TIME_print(text, X509_get0_notAfter(certificate)) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(text, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    if (length > 0) out.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(text);
  return out;
}

struct Verdict {
  int number;
  const char* text;
};

// Sorts OpenSSL's verify results into the few numbers a host can tell apart. Expired and not yet
// valid share a number and differ in the text only. The default loses no detail, as
// DescribeProblem adds OpenSSL's own words for the result.
Verdict ClassifyVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {errors::kTlsCertificateExpired, "has expired"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {errors::kTlsCertificateExpired, "is not valid yet"};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return {errors::kTlsUnknownIssuer, "was not issued by an authority that this client trusts"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {errors::kTlsNameMismatch, "is not for the host connected to"};
    default:
      return {errors::kTlsCertificateRejected, "failed verification"};
  }
}

std::string CommonNameOf(X509* certificate) {
  char name[256] = {};
  const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                               name, static_cast<int>(sizeof name));
  std::string out;
  // The length is negative when the subject has no common name; the result is then empty and
  // DescribeProblem leaves the name out.
  if (length > 0) AppendPrintable(out, reinterpret_cast<const unsigned char*>(name), length);
  return out;
}

// What the check found, with the detail that helps: the names a certificate of the wrong
// host is for, the end of an expired one's validity, which certificate of the chain it was.
std::string DescribeProblem(const CertificateFinding& finding, const Verdict& verdict) {
  std::string text = "the server's certificate";
  // Depth 0 is the server's own certificate; higher depths are the issuers above it, which are
  // named so that the reader can find the one at fault.
  if (finding.depth > 0) {
    text = "a certificate in the server's chain";
    const std::string name =
        finding.certificate != nullptr ? CommonNameOf(finding.certificate) : std::string();
    if (!name.empty()) text += " (" + name + ")";
  }
  // The parenthesis opened here is closed by the return, after any detail has been added.
  text += std::string(" ") + verdict.text + " (" + X509_verify_cert_error_string(finding.error);
  if (finding.certificate != nullptr) {
    if (verdict.number == errors::kTlsNameMismatch) {
      const std::string names = NamesOf(finding.certificate);
      text += names.empty() ? "; it names no host" : "; it is for " + names;
    } else if (finding.error == X509_V_ERR_CERT_HAS_EXPIRED) {
      const std::string end = NotAfterOf(finding.certificate);
      if (!end.empty()) text += "; valid until " + end;
    }
  }
  return text + ")";
}

bool IsVersionReason(int reason) {
  return reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_NO_PROTOCOLS_AVAILABLE ||
         reason == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || reason == SSL_R_VERSION_TOO_LOW ||
         reason == SSL_R_WRONG_SSL_VERSION;
}

}  // namespace

// Returns the oldest entry of this thread's error queue and empties the rest, so that a later
// failure is not explained by leftovers. An empty queue gives an empty string.
std::string TakeOpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code == 0 ? std::string() : ReasonOf(code);
}

CertificateFinding::~CertificateFinding() {
  X509_free(certificate);
}

// The first problem decides the number, depth and certificate; later ones only add their words to
// more. Problems A, B, A, B leave A as the error and B once in more.
void NoteCertificateProblem(CertificateFinding& finding, long error, int depth, X509* certificate) {
  if (finding.error == X509_V_OK) {
    finding.error = error;
    finding.depth = depth;
    // The extra reference keeps the certificate usable after the verification that handed it in;
    // the destructor gives it back.
    if (certificate != nullptr && X509_up_ref(certificate) == 1) finding.certificate = certificate;
    return;
  }
  if (error == finding.error) return;
  const std::string words = X509_verify_cert_error_string(error);
  if (finding.more.find(words) == std::string::npos) finding.more += "; " + words;
}

std::string DescribeFinding(const CertificateFinding& finding) {
  if (finding.error == X509_V_OK) return {};
  return DescribeProblem(finding, ClassifyVerifyResult(finding.error)) + finding.more;
}

// Call it on the thread of the failed TLS operation, before other OpenSSL calls there: the cause
// is read from that thread's error queue, which is emptied here. secured tells a failure after the
// handshake from one during it.
SocketError DescribeTlsFailure(bool client, bool secured, std::string_view peer,
                               const CertificateFinding& finding) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const int reason = code == 0 ? 0 : ERR_GET_REASON(code);
  std::string start = std::string(secured ? "TLS connection with " : "TLS handshake with ");
  start.append(peer);
  start += ": ";
  // A noted problem alone is not enough, because a client that does not verify can note one and
  // still fail for another reason; the queue must name verification as the cause.
  if (client && !secured && reason == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      finding.error != X509_V_OK) {
    const Verdict verdict = ClassifyVerifyResult(finding.error);
    return {verdict.number, start + DescribeProblem(finding, verdict)};
  }
  if (!client && (reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST)) {
    return {errors::kTlsPlaintext, start + "the peer sent plain HTTP to this TLS port"};
  }
  // The queue can be empty, and the description then still gets a general reason.
  const std::string why = code == 0 ? std::string("the session failed") : ReasonOf(code);
  if (IsVersionReason(reason)) {
    return {errors::kTlsProtocolVersion,
            start + "no protocol version in common (TLS 1.2 or newer is needed; " + why + ")"};
  }
  return {errors::kTlsFailed, start + why};
}

}  // namespace netlace
