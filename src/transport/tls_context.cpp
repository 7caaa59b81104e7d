// The TLS contexts of the two sides: versions, ALPN, the server's certificate and key, the
// client's trust anchors.
#include "transport/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "netlace/automation_error.hpp"
#include "transport/tls_error.hpp"

namespace netlace {

namespace {

constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A key with a passphrase would make OpenSSL ask for it on the terminal; a server that runs
// unattended has nobody to answer, so such a key is refused instead.
int NoPassphrase(char* buffer, int size, int writing, void* data) {
  (void)buffer;
  (void)size;
  (void)writing;
  (void)data;
  return 0;
}

// The server takes http/1.1 when the client offers it and goes on without ALPN otherwise, as
// a server of one protocol may: a client that offers only h2 learns it from the answer.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength,
               const unsigned char* in, unsigned int inLength, void* data) {
  (void)ssl;
  (void)data;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Looks at the file first, so that a missing or unreadable one is told as such, in words
// that do not depend on the locale; and so that nothing but a regular file is read (a FIFO
// or a device could block the loop for good).
void CheckReadable(const std::string& path, const char* what, int number) {
  if (path.empty()) throw AutomationError(number, std::string(what) + ": no file is named");
  struct stat status {};
  const char* why = nullptr;
  if (::stat(path.c_str(), &status) != 0) {
    why = errno == ENOENT    ? "does not exist"
          : errno == EACCES  ? "may not be read"
          : errno == ENOTDIR ? "has a path through something that is no directory"
                             : "cannot be opened";
  } else if (S_ISDIR(status.st_mode)) {
    why = "is a directory";
  } else if (!S_ISREG(status.st_mode)) {
    why = "is not a regular file";
  } else if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    return;
  } else {
    why = errno == EACCES ? "may not be read" : "cannot be opened";
  }
  throw AutomationError(number, std::string(what) + ": the file " + path + " " + why);
}

[[noreturn]] void ThrowFileError(int number, const char* what, const std::string& path,
                                 const char* problem) {
  std::string reason = TakeOpenSslReason();
  std::string description = std::string(what) + ": the file " + path + " " + problem;
  if (!reason.empty()) description += " (" + reason + ")";
  throw AutomationError(number, description);
}

void UseCertificateChain(SSL_CTX* ctx, const std::string& path, const char* what) {
  CheckReadable(path, what, errors::kTlsCertificateFile);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
    ThrowFileError(errors::kTlsCertificateFile, what, path, "holds no usable PEM certificate");
  }
}

// Loads the key; with a certificate loaded already, OpenSSL checks that they belong
// together.
void UseKey(SSL_CTX* ctx, const std::string& path, const char* what,
            const std::string& certificateFile = {}) {
  CheckReadable(path, what, errors::kTlsKeyFile);
  ERR_clear_error();
  if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1) return;
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    throw AutomationError(errors::kTlsKeyFile, std::string(what) + ": the key of " + path +
                                                   " does not belong to the certificate of " +
                                                   certificateFile);
  }
  ThrowFileError(errors::kTlsKeyFile, what, path,
                 "holds no usable PEM private key (one with a passphrase is not taken)");
}

void CommonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // OpenSSL's own read and write buffers go back to the heap whenever they are empty: an
  // idle connection then costs only its session state.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassphrase);
}

}  // namespace

TlsContext::TlsContext(bool server, const TraceWriter* trace)
    : native_(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())),
      trace_(trace),
      server_(server) {
  if (native_ == nullptr) throw std::bad_alloc();
  CommonSettings(native_);
}

TlsContext::~TlsContext() {
  SSL_CTX_free(native_);
}

std::shared_ptr<TlsContext> TlsContext::Server(const std::string& certificateFile,
                                               const std::string& keyFile,
                                               const TraceWriter* trace) {
  std::shared_ptr<TlsContext> context(new TlsContext(true, trace));
  SSL_CTX* ctx = context->native_;
  UseCertificateChain(ctx, certificateFile, "TlsCertificate");
  UseKey(ctx, keyFile, "TlsKey", certificateFile);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  static constexpr unsigned char kSessionContext[] = {'n', 'e', 't', 'l', 'a', 'c', 'e'};
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext);
  return context;
}

std::shared_ptr<TlsContext> TlsContext::Client(const std::string& caFile, bool insecure,
                                               const TraceWriter* trace) {
  std::shared_ptr<TlsContext> context(new TlsContext(false, trace));
  SSL_CTX* ctx = context->native_;
  context->insecure_ = insecure;
  // Without verification the chain is still checked, and what was wrong with it goes into
  // the trace; only the handshake does not stop for it.
  SSL_CTX_set_verify(ctx, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  if (caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      std::string reason = TakeOpenSslReason();
      throw AutomationError(errors::kTlsCertificateFile,
                            "Secure: the system's trust store cannot be used (" + reason + ")");
    }
  } else {
    CheckReadable(caFile, "TlsCaFile", errors::kTlsCertificateFile);
    if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
      ThrowFileError(errors::kTlsCertificateFile, "TlsCaFile", caFile,
                     "holds no usable PEM certificate");
    }
  }
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike its neighbours.
  if (SSL_CTX_set_alpn_protos(ctx, kHttp11, sizeof kHttp11) != 0) throw std::bad_alloc();
  return context;
}

void TlsContext::CheckCertificateFile(const std::string& path, const char* what) {
  TlsContext scratch(true, nullptr);
  UseCertificateChain(scratch.native_, path, what);
}

void TlsContext::CheckKeyFile(const std::string& path, const char* what) {
  TlsContext scratch(true, nullptr);
  UseKey(scratch.native_, path, what);
}

}  // namespace netlace
