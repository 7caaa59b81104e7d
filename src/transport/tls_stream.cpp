// One connection's TLS session on OpenSSL, through a BIO that moves bytes between memory:
// the socket reads and writes the wire, the session only turns one kind of bytes into the
// other.
#include "transport/tls_stream.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "netlace/automation_error.hpp"
#include "transport/tls_context.hpp"
#include "transport/tls_error.hpp"

namespace netlace {

namespace {

// The host as a certificate names it: without the brackets of an IPv6 literal, and without
// the final dot of a fully qualified name.
std::string CertificateName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Length: 52\r\n"
    "\r\n"
    "This port speaks HTTPS: send the request with TLS.\r\n";

bool IsAddress(const std::string& name) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

/// The BIO between OpenSSL and the stream: reads hand out the bytes of the Receive() in
/// progress and then ask to be retried, writes append to Sealed() and always succeed.
struct TlsStream::Bio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = Make();
    return method;
  }

  static BIO_METHOD* Make() {
    const int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "netlace memory");
    if (method == nullptr) return nullptr;
    BIO_meth_set_write_ex(method, Write);
    BIO_meth_set_read_ex(method, Read);
    BIO_meth_set_ctrl(method, Control);
    return method;
  }

  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    try {
      stream->sealed_.append(data, size);
    } catch (...) {
      return 0;  // short of memory: OpenSSL sees a failed write, and the session fails
    }
    *written = size;
    return 1;
  }

  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::string_view& input = stream->input_;
    if (input.empty()) {
      BIO_set_retry_read(bio);
      *read = 0;
      return 0;
    }
    const std::size_t count = std::min(size, input.size());
    std::memcpy(data, input.data(), count);
    input.remove_prefix(count);
    *read = count;
    return 1;
  }

  // Keeps what the check of the server's chain found: OpenSSL keeps only its last problem,
  // and not the certificate it concerns. A client that checks stops at the first problem;
  // one that does not goes on, and its trace lists them all.
  static int Verify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return ok;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* stream = ssl != nullptr ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
    if (stream == nullptr) return ok;
    NoteCertificateProblem(stream->finding_, X509_STORE_CTX_get_error(store),
                           X509_STORE_CTX_get_error_depth(store),
                           X509_STORE_CTX_get_current_cert(store));
    return stream->context_->Insecure() ? 1 : 0;
  }

  static long Control(BIO* bio, int command, long number, void* pointer) {
    (void)bio;
    (void)number;
    (void)pointer;
    // Writes are complete as they are made; nothing else is asked of a source and sink.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }
};

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, std::string_view host,
                     std::string peer)
    : context_(std::move(context)),
      host_(CertificateName(host)),
      peer_(std::move(peer)),
      client_(!context_->IsServer()) {
  ssl_ = SSL_new(context_->Native());
  BIO* bio = ssl_ != nullptr ? BIO_new(Bio::Method()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO from here
  if (!client_) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  SSL_set_app_data(ssl_, this);
  SSL_set_verify(ssl_, SSL_get_verify_mode(ssl_), Bio::Verify);
  // The server's certificate must name the host (RFC 6125): a DNS name in its subject
  // alternative names, where a wildcard stands for one whole label only, or for an address
  // an IP address entry. The subject's common name is not read, as current browsers do.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool named = false;
  if (IsAddress(host_)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    named = X509_VERIFY_PARAM_set1_host(param, host_.c_str(), host_.size()) == 1 &&
            SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1;  // SNI: for names only
  }
  if (!named) {
    ERR_clear_error();
    Progress ignored;
    Fail(ignored, errors::kTlsFailed,
         "TLS handshake with " + peer_ + ": the host cannot be checked against a certificate");
  }
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

bool TlsStream::Start() {
  if (failed_) return false;
  ERR_clear_error();
  Progress progress;
  if (client_) Handshake(progress);
  return !progress.failed;
}

TlsStream::Progress TlsStream::Receive(std::string_view cipher, std::string& plain,
                                       std::size_t limit) {
  Progress progress;
  if (failed_ || closed_) return progress;
  if (!client_ && !started_ && !cipher.empty()) {
    started_ = true;
    // A TLS client begins with a handshake record (type 22); a capital letter is the method
    // of a plain HTTP request. OpenSSL knows only some methods by name.
    if (cipher.front() >= 'A' && cipher.front() <= 'Z') {
      Fail(progress, errors::kTlsPlaintext,
           "TLS handshake with " + peer_ + ": the peer sent plain HTTP to this TLS port");
      // A person who typed http:// for https:// learns why, as nginx tells them too.
      sealed_ = kPlainHttpAnswer;
      return progress;
    }
  }
  const bool fromHeld = !held_.empty();
  if (fromHeld) held_.append(cipher);
  input_ = fromHeld ? std::string_view(held_) : cipher;
  const std::size_t given = input_.size();
  // OpenSSL's error queue must be empty before a call whose failure SSL_get_error reads; a
  // call that succeeds or asks for more input adds nothing to it, so once per Receive does.
  ERR_clear_error();
  if (!secured_) Handshake(progress);
  // A record's plaintext goes through a buffer of the stack: growing plain by a record's
  // worth first would clear 16 KiB for the few bytes of a typical request.
  char buffer[kRecordSize];
  while (secured_ && !failed_ && !closed_ && plain.size() < limit) {
    const std::size_t room = std::min(limit - plain.size(), sizeof buffer);
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer, room, &got);
    if (result == 1) {
      plain.append(buffer, got);
      // Without read-ahead OpenSSL takes from the BIO only what the record in hand needs, so
      // once the BIO has nothing more and OpenSSL holds nothing, another read would only
      // come back asking for more (and cost a trip through the record layer to say so).
      if (input_.empty() && SSL_has_pending(ssl_) == 0) break;
      continue;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) break;  // every byte given has been read
    if (error == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      progress.closed = true;
      break;
    }
    Fail(progress);
  }
  // What OpenSSL did not read yet waits here; an empty store keeps no storage, so that an
  // idle connection costs nothing for it.
  const std::size_t used = given - input_.size();
  input_ = {};
  if (failed_ || closed_) {
    std::string().swap(held_);
  } else if (fromHeld) {
    held_.erase(0, used);
    if (held_.empty()) std::string().swap(held_);
  } else if (used < cipher.size()) {
    held_.assign(cipher.substr(used));
  }
  return progress;
}

bool TlsStream::Buffered() const noexcept {
  return !failed_ && !closed_ && (!held_.empty() || SSL_pending(ssl_) > 0);
}

bool TlsStream::IsTls13() const noexcept {
  return SSL_version(ssl_) == TLS1_3_VERSION;
}

bool TlsStream::Seal(std::string_view plain) {
  if (failed_) return false;
  if (!secured_) return true;
  ERR_clear_error();
  while (!plain.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1) {
      Progress ignored;
      Fail(ignored);
      return false;
    }
    plain.remove_prefix(written);
  }
  return true;
}

void TlsStream::Shutdown() noexcept {
  if (!secured_ || failed_) return;
  ERR_clear_error();
  // Our close_notify goes out; the peer's answer to it is not waited for (RFC 8446 allows
  // that, and HTTP's framing never depends on it).
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsStream::Handshake(Progress& progress) {
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    secured_ = true;
    progress.secured = true;
    return;
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return;
  Fail(progress);
}

void TlsStream::Fail(Progress& progress) {
  SocketError described = DescribeTlsFailure(client_, secured_, peer_, finding_);
  Fail(progress, described.number, std::move(described.description));
}

void TlsStream::Fail(Progress& progress, int number, std::string description) {
  failed_ = true;
  progress.failed = true;
  failure_ = SocketError{number, std::move(description)};
  std::string().swap(held_);
}

std::string TlsStream::Summary() const {
  std::string text = SSL_get_version(ssl_);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_)) {
    text += ' ';
    text += SSL_CIPHER_get_name(cipher);
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  if (length > 0) {
    text += ", ALPN ";
    text.append(reinterpret_cast<const char*>(protocol), length);
  } else {
    text += ", no ALPN";
  }
  if (SSL_session_reused(ssl_) == 1) text += ", session resumed";
  if (!client_) {
    if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
      text += ", server name ";
      text += name;
    }
    return text;
  }
  if (!context_->Insecure()) return text + ", certificate verified for " + host_;
  const std::string problem = DescribeFinding(finding_);
  text += ", WARNING: the server's certificate was NOT verified (TlsInsecure is on): ";
  text += problem.empty() ? std::string("its check found nothing wrong")
                          : "its check found that " + problem;
  return text;
}

}  // namespace netlace
