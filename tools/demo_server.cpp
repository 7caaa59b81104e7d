#include "demo_server.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "content_type.hpp"
#include "genlib/delimited_fields.hpp"
#include "genlib/http_version.hpp"
#include "report.hpp"
#include "request_path.hpp"
#include "signal_watcher.hpp"

namespace netlace::tools {
namespace {

// Files are handed to the component in pieces of this size, and only files up to the limit
// are served: the whole file is read into memory for one response.
constexpr std::size_t kFilePiece = 1 << 20;
constexpr std::uintmax_t kLargestFile = std::uintmax_t{1} << 30;

constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Netlace demo server</title>
</head>
<body>
<h1>Netlace demo server</h1>
<p>This page is served by <code>netlace serve</code>. The form below posts to
<a href="/echo">/echo</a>, which answers with a plain-text report of the request as the
server received it: method, URL, version, header lines and body.</p>
<form id="echo-form" method="post" action="/echo">
<p><label>Name <input type="text" name="name" value="Netlace"></label></p>
<p><label>Message<br><textarea name="message" rows="4" cols="40">Hello, server!</textarea></label></p>
<p><button type="submit">Send to /echo</button></p>
</form>
</body>
</html>
)";

// The host part of a URL that reaches an address the server binds: an IPv6 literal in
// brackets, a loopback one for every interface.
std::string UrlHost(const std::string& bind) {
  if (bind.empty() || bind == "*" || bind == "0.0.0.0") return "127.0.0.1";
  if (bind == "::") return "[::1]";
  if (bind.find(':') != std::string::npos && bind.front() != '[') return "[" + bind + "]";
  return bind;
}

bool IsEchoPath(std::string_view path) {
  return path == "/echo" || path.substr(0, 6) == "/echo/";
}

}  // namespace

DemoServer::DemoServer(MessageLoop& loop, const ServeOptions& options)
    : options_(options), netlace_(std::make_unique<Netlace>(loop, this)) {
  if (!options_.root.empty()) root_.emplace(options_.root);
  netlace_->TraceClient(options_.trace);
  netlace_->TraceServer(options_.trace);
  netlace_->Strict(options_.strict);
}

DemoServer::~DemoServer() = default;

std::int32_t DemoServer::Listen() {
  if (!options_.tls_cert.empty()) netlace_->TlsCertificate(Variant(options_.tls_cert));
  if (!options_.tls_key.empty()) netlace_->TlsKey(Variant(options_.tls_key));
  netlace_->LocalAddress(Variant(options_.bind == "*" ? std::string() : options_.bind));
  netlace_->LocalPort(Variant(options_.port));
  return netlace_->LocalPort().ToLong();
}

void DemoServer::TraceClient(const std::string& cTrace) {
  if (options_.trace) std::fprintf(stderr, "0: %s\n", cTrace.c_str());
}

void DemoServer::TraceServer(std::int16_t nCID, const std::string& cTrace) {
  if (options_.trace) std::fprintf(stderr, "%d: %s\n", nCID, cTrace.c_str());
}

void DemoServer::Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
  if (options_.trace) {
    std::fprintf(stderr, "%d: error %d: %s\n", nCID, nErrorCode, cErrorDesc.c_str());
  }
}

void DemoServer::Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) {
  const std::string version = netlace_->RequestVersion(nCID);
  try {
    const auto path = RequestPath(cURL);
    if (path && IsEchoPath(*path)) {
      AnswerEcho(nCID, cRequest, cURL, version);
    } else if (path && *path == "/") {
      AnswerPage(nCID, cRequest);
    } else if (root_) {
      AnswerFile(nCID, cRequest, cURL);
    } else {
      AnswerText(nCID, cRequest, 404, "Not Found\n");
    }
  } catch (const AutomationError& error) {
    // The connection may have gone while the answer was being sent; that is no reason to
    // stop serving the others.
    if (options_.trace) {
      std::fprintf(stderr, "%d: response failed: error %d: %s\n", nCID, error.Number(),
                   error.Description().c_str());
    }
  }
}

void DemoServer::AnswerEcho(std::int16_t nCID, const std::string& method, const std::string& url,
                            const std::string& version) {
  Report report;
  report.Add("ncid", nCID);
  report.Add("method", method);
  report.Add("url", url);
  report.Add("version", version);
  report.Add("remote", netlace_->RemoteHostIP(nCID));
  report.AddReceived(*netlace_, nCID);
  netlace_->AddHeader(nCID, "Content-Type: text/plain; charset=us-ascii");
  netlace_->AddHeader(nCID, "Cache-Control: no-store");
  Send(nCID, method, 200, report.Text());
}

void DemoServer::AnswerPage(std::int16_t nCID, const std::string& method) {
  if (method != "GET" && method != "HEAD") {
    netlace_->AddHeader(nCID, "Allow: GET, HEAD");
    AnswerText(nCID, method, 405, "Method Not Allowed\n");
    return;
  }
  netlace_->AddHeader(nCID, "Content-Type: text/html; charset=utf-8");
  Send(nCID, method, 200, kPage);
}

void DemoServer::AnswerFile(std::int16_t nCID, const std::string& method, const std::string& url) {
  const FileRoot::Lookup lookup = root_->Resolve(url);
  if (lookup.outcome == FileRoot::Outcome::kBadRequest) {
    AnswerText(nCID, method, 400, "Bad Request\n");
    return;
  }
  if (lookup.outcome == FileRoot::Outcome::kNotFound) {
    AnswerText(nCID, method, 404, "Not Found\n");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    netlace_->AddHeader(nCID, "Allow: GET, HEAD");
    AnswerText(nCID, method, 405, "Method Not Allowed\n");
    return;
  }
  std::ifstream file(lookup.path, std::ios::binary);
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(lookup.path, size_error);
  if (!file || size_error) {
    AnswerText(nCID, method, 404, "Not Found\n");
    return;
  }
  if (size > kLargestFile) {
    AnswerText(nCID, method, 500, "File too large for this server\n");
    return;
  }
  netlace_->AddHeader(nCID, "Content-Type: " + std::string(ContentTypeFor(lookup.path)));
  if (method == "GET") {
    std::string piece;
    while (file) {
      piece.resize(kFilePiece);
      file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece.resize(static_cast<std::size_t>(file.gcount()));
      if (!piece.empty()) netlace_->AddMessage(nCID, piece);
    }
  }
  // A HEAD response carries no body but states the length that a GET would send; the
  // component then sends this length in place of its own.
  if (method == "HEAD") netlace_->AddHeader(nCID, "Content-Length: " + std::to_string(size));
  netlace_->SendResponse(nCID, Variant(static_cast<std::int32_t>(200)));
}

void DemoServer::AnswerText(std::int16_t nCID, const std::string& method, int status,
                            const std::string& text) {
  netlace_->AddHeader(nCID, "Content-Type: text/plain; charset=us-ascii");
  Send(nCID, method, status, text);
}

void DemoServer::Send(std::int16_t nCID, const std::string& method, int status,
                      const std::string& body) {
  if (method == "HEAD") {
    netlace_->AddHeader(nCID, "Content-Length: " + std::to_string(body.size()));
  } else if (!body.empty()) {
    netlace_->AddMessage(nCID, body);
  }
  netlace_->SendResponse(nCID, Variant(static_cast<std::int32_t>(status)));
}

int RunServe(const ServeOptions& options) {
  SignalWatcher::BlockStopSignals();
  MessageLoop loop;
  std::unique_ptr<DemoServer> server;
  std::int32_t port = 0;
  try {
    server = std::make_unique<DemoServer>(loop, options);
    port = server->Listen();
  } catch (const AutomationError& error) {
    std::fprintf(stderr, "netlace serve: cannot listen on %s port %d: %s (error %d)\n",
                 options.bind.c_str(), options.port, error.Description().c_str(), error.Number());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "netlace serve: %s\n", error.what());
    return 1;
  }
  // The first line on standard output is the URL, so that a script that started the
  // server on port 0 can read where it listens.
  std::printf("Serving %s://%s:%d/\n", options.tls_cert.empty() ? "http" : "https",
              UrlHost(options.bind).c_str(), port);
  std::fflush(stdout);
  if (!options.root.empty()) std::fprintf(stderr, "Files from %s\n", options.root.c_str());
  {
    SignalWatcher watcher([&loop] { loop.Post([&loop] { loop.Quit(); }); });
    // What a handler throws leaves the loop's outermost pump, once; the loop stays usable, so
    // it is reported and the other connections are served on.
    for (bool stopped = false; !stopped;) {
      try {
        loop.Run();
        stopped = true;
      } catch (const AutomationError& error) {
        std::fprintf(stderr, "netlace serve: error %d: %s; serving on\n", error.Number(),
                     error.Description().c_str());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "netlace serve: %s; serving on\n", error.what());
      }
    }
  }
  server.reset();
  std::fprintf(stderr, "netlace serve: stopped\n");
  return 0;
}

}  // namespace netlace::tools
