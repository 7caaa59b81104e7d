#include "demo_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "access_log.hpp"
#include "clock_text.hpp"
#include "content_type.hpp"
#include "html_pages.hpp"
#include "report.hpp"
#include "request_path.hpp"
#include "signal_watcher.hpp"

namespace netlace::tools {
namespace {

// A file's body is read and handed to the component in pieces of at most this size, each
// once the connection has taken the one before it (SendReady): a slow reader holds the
// file back, and memory stays bounded by the connections times this.
constexpr std::size_t kFilePiece = 256 * 1024;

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

// The reason phrases of the errors this server answers, for the titles of their pages.
const char* ReasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

DemoServer::DemoServer(MessageLoop& loop, const ServeOptions& options)
    : options_(options),
      traceFile_(options.trace || options.trace_time
                     ? std::make_unique<TraceFile>(STDERR_FILENO, &loop)
                     : nullptr),
      netlace_(std::make_unique<Netlace>(loop, this)) {
  if (!options_.root.empty()) root_.emplace(options_.root);
  options_.trace = options_.trace || options_.trace_time;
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

void DemoServer::WriteTrace(std::int16_t nCID, const std::string& line) const {
  if (!traceFile_) return;
  std::string prefix;
  if (options_.trace_time) prefix = IsoTime(std::chrono::system_clock::now()) + " ";
  prefix += std::to_string(nCID);
  prefix += ": ";
  traceFile_->Write(prefix, line);
}

void DemoServer::FlushTrace() const {
  if (traceFile_) traceFile_->Flush();
}

void DemoServer::TraceClient(const std::string& cTrace) {
  WriteTrace(0, cTrace);
}

void DemoServer::TraceServer(std::int16_t nCID, const std::string& cTrace) {
  WriteTrace(nCID, cTrace);
}

void DemoServer::Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
  WriteTrace(nCID, "error " + std::to_string(nErrorCode) + ": " + cErrorDesc);
}

void DemoServer::Disconnected(std::int16_t nCID) {
  // A body cut off by the peer's close is logged with the bytes that were handed over.
  const auto stream = streams_.find(nCID);
  if (stream == streams_.end()) return;
  const std::uint64_t selected = stream->second.logged.bytes;
  FinishFileBody(nCID, static_cast<std::size_t>(selected - stream->second.file.Remaining()));
}

void DemoServer::Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) {
  Answer answer;
  answer.started = std::chrono::steady_clock::now();
  LoggedRequest& logged = answer.logged;
  logged.received = std::chrono::system_clock::now();
  logged.version = netlace_->RequestVersion(nCID);
  // Read now: the entry may be reused for another connection once this one has closed.
  logged.remote = netlace_->RemoteHostIP(nCID);
  logged.method = cRequest;
  logged.target = cURL;
  try {
    Dispatch(nCID, cRequest, cURL, logged.version, answer);
  } catch (const AutomationError& error) {
    // The connection may have gone while the answer was being sent; that is no reason to
    // stop serving the others.
    WriteTrace(nCID, "response failed: error " + std::to_string(error.Number()) + ": " +
                         error.Description());
  }
  if (answer.streaming) return;
  logged.status = answer.status;
  logged.bytes = answer.bytes;
  Log(std::move(logged), answer.started);
}

void DemoServer::Log(LoggedRequest logged, std::chrono::steady_clock::time_point started) const {
  if (options_.quiet) return;
  logged.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  FlushTrace();
  std::fprintf(stderr, "%s\n", AccessLogLine(logged).c_str());
}

void DemoServer::Dispatch(std::int16_t nCID, const std::string& method, const std::string& url,
                          const std::string& version, Answer& answer) {
  const auto path = RequestPath(url);
  if (path && IsEchoPath(*path)) {
    AnswerEcho(nCID, method, url, version, answer);
  } else if (root_) {
    AnswerFromRoot(nCID, method, url, answer);
  } else if (path && *path == "/") {
    AnswerPage(nCID, method, answer);
  } else {
    AnswerError(nCID, method, 404, "There is nothing at this address.", answer);
  }
}

void DemoServer::AnswerEcho(std::int16_t nCID, const std::string& method, const std::string& url,
                            const std::string& version, Answer& answer) {
  Report report;
  report.Add("ncid", nCID);
  report.Add("method", method);
  report.Add("url", url);
  report.Add("version", version);
  report.Add("remote", netlace_->RemoteHostIP(nCID));
  report.AddReceived(*netlace_, nCID);
  netlace_->AddHeader(nCID, "Content-Type: text/plain; charset=us-ascii");
  netlace_->AddHeader(nCID, "Cache-Control: no-store");
  Send(nCID, method, 200, report.Text(), answer);
}

void DemoServer::AnswerPage(std::int16_t nCID, const std::string& method, Answer& answer) {
  if (method != "GET" && method != "HEAD") {
    netlace_->AddHeader(nCID, "Allow: GET, HEAD");
    AnswerError(nCID, method, 405, "This page answers GET and HEAD only.", answer);
    return;
  }
  netlace_->AddHeader(nCID, "Content-Type: text/html; charset=utf-8");
  Send(nCID, method, 200, kPage, answer);
}

void DemoServer::AnswerFromRoot(std::int16_t nCID, const std::string& method,
                                const std::string& url, Answer& answer) {
  const FileRoot::Lookup lookup = root_->Resolve(url);
  using Outcome = FileRoot::Outcome;
  if (lookup.outcome == Outcome::kBadRequest) {
    AnswerError(nCID, method, 400, "No file name can come from this address.", answer);
    return;
  }
  if (lookup.outcome == Outcome::kNotFound) {
    AnswerError(nCID, method, 404, "There is no file at this address.", answer);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    netlace_->AddHeader(nCID, "Allow: GET, HEAD");
    AnswerError(nCID, method, 405, "Files are read with GET and HEAD only.", answer);
    return;
  }
  // Resolve() succeeded, so the target has a path and its escapes decode.
  const std::string_view path = *RequestPath(url);
  if (lookup.outcome == Outcome::kAddSlash) {
    // The directory's own address ends with a slash, so that the relative links of its
    // page resolve inside it; the query goes along.
    const std::size_t query = url.find('?');
    netlace_->AddHeader(nCID, "Location: " + std::string(path) + "/" +
                                  (query == std::string::npos ? "" : url.substr(query)));
    netlace_->AddHeader(nCID, "Content-Type: text/html; charset=utf-8");
    Send(nCID, method, 301,
         ErrorPage(301, "Moved Permanently", "This directory's address ends with a slash."),
         answer);
    return;
  }
  if (lookup.outcome == Outcome::kDirectory) {
    if (!options_.list) {
      AnswerError(nCID, method, 403, "This directory has no index.html, and listing is off.",
                  answer);
      return;
    }
    const auto [entries, more] = root_->List(lookup.path);
    netlace_->AddHeader(nCID, "Content-Type: text/html; charset=utf-8");
    Send(nCID, method, 200, ListingPage(*PercentDecode(path), entries, more), answer);
    return;
  }
  AnswerFile(nCID, method, lookup.path, answer);
}

FileConditions DemoServer::ConditionsOf(std::int16_t nCID) const {
  const auto field = [this, nCID](const char* name) -> std::optional<std::string> {
    std::string value = netlace_->Header(nCID, name);
    if (value.empty()) return std::nullopt;
    return value;
  };
  FileConditions conditions;
  conditions.if_match = field("If-Match");
  conditions.if_unmodified_since = field("If-Unmodified-Since");
  conditions.if_none_match = field("If-None-Match");
  conditions.if_modified_since = field("If-Modified-Since");
  conditions.range = field("Range");
  conditions.if_range = field("If-Range");
  return conditions;
}

void DemoServer::AnswerFile(std::int16_t nCID, const std::string& method, const std::string& path,
                            Answer& answer) {
  FileRoot::Opened opened = root_->Open(path);
  if (!opened.file) {
    if (opened.forbidden) {
      AnswerError(nCID, method, 403, "This file may not be read.", answer);
    } else {
      AnswerError(nCID, method, 404, "There is no file at this address.", answer);
    }
    return;
  }
  const FileFacts facts = FactsOf(opened.file->Info());
  const FileAnswer decided = DecideFileAnswer(ConditionsOf(nCID), facts);
  // The validators go with every answer that describes the file, 304 included, so that a
  // cache can refresh what it keeps.
  const auto add_validators = [&] {
    netlace_->AddHeader(nCID, "Last-Modified: " + HttpTime(facts.modified));
    netlace_->AddHeader(nCID, "ETag: " + facts.etag);
  };
  switch (decided.status) {
    case 304:
      add_validators();
      answer.status = 304;
      netlace_->SendResponse(nCID, Variant(static_cast<std::int32_t>(304)));
      return;
    case 412:
      AnswerError(nCID, method, 412, "The file does not meet the request's precondition.", answer);
      return;
    case 416:
      netlace_->AddHeader(nCID, "Content-Range: " + ContentRange(decided, facts.size));
      AnswerError(nCID, method, 416, "The range asked for lies past the end of the file.", answer);
      return;
    default:
      break;
  }
  netlace_->AddHeader(nCID, "Content-Type: " + ContentTypeFor(path));
  add_validators();
  netlace_->AddHeader(nCID, "Accept-Ranges: bytes");
  if (decided.status == 206) {
    netlace_->AddHeader(nCID, "Content-Range: " + ContentRange(decided, facts.size));
  }
  // A HEAD answer states the length that a GET would send, and has no body.
  netlace_->AddHeader(nCID, "Content-Length: " + std::to_string(decided.length));
  answer.status = decided.status;
  if (method == "HEAD" || decided.length == 0) {
    netlace_->SendResponse(nCID, Variant(static_cast<std::int32_t>(decided.status)));
    return;
  }
  opened.file->Select(decided.first, decided.length);
  StartFileBody(nCID, decided.status, std::move(*opened.file), answer);
}

void DemoServer::StartFileBody(std::int16_t nCID, int status, FileBody file, Answer& answer) {
  const std::uint64_t length = file.Remaining();
  FileStream& stream =
      streams_.insert_or_assign(nCID, FileStream{std::move(file), answer.logged, answer.started})
          .first->second;
  stream.logged.status = status;
  stream.logged.bytes = static_cast<std::size_t>(length);
  try {
    netlace_->StartResponse(nCID, Variant(static_cast<std::int32_t>(status)));
  } catch (const AutomationError&) {
    streams_.erase(nCID);
    throw;
  }
  // The pieces follow as SendReady asks for them; the log line is written at the end.
  answer.streaming = true;
}

void DemoServer::SendReady(std::int16_t nCID) {
  const auto stream = streams_.find(nCID);
  if (stream == streams_.end()) return;
  FileBody& file = stream->second.file;
  const std::uint64_t length = stream->second.logged.bytes;
  try {
    if (file.Next(piece_, kFilePiece) != FileBody::Read::kPiece) {
      // The file was cut short (or cannot be read) since its length went out: the peer
      // would wait for the rest, so the connection is closed, as its Disconnected logs.
      WriteTrace(nCID, "the file ended early; closing the connection");
      netlace_->CloseConnection(nCID);
      return;
    }
    const bool last = file.Remaining() == 0;
    netlace_->SendPiece(nCID, piece_);
    if (last && streams_.count(nCID) != 0) {
      // Done with first: ending the answer lets the connection's next request in, and its
      // Request may start another file on nCID before EndResponse returns.
      FinishFileBody(nCID, static_cast<std::size_t>(length));
      netlace_->EndResponse(nCID);
    }
  } catch (const AutomationError& error) {
    // The connection went while its piece was handed over, or the answer cannot go on: its
    // peer is not left waiting for the rest (closing a closed connection does nothing).
    WriteTrace(nCID, "response failed: error " + std::to_string(error.Number()) + ": " +
                         error.Description());
    if (streams_.count(nCID) != 0) Disconnected(nCID);
    netlace_->CloseConnection(nCID);
  }
}

void DemoServer::FinishFileBody(std::int16_t nCID, std::size_t bytes_sent) {
  const auto stream = streams_.find(nCID);
  if (stream == streams_.end()) return;
  LoggedRequest logged = std::move(stream->second.logged);
  const auto started = stream->second.started;
  streams_.erase(stream);
  logged.bytes = bytes_sent;
  Log(std::move(logged), started);
}

void DemoServer::AnswerError(std::int16_t nCID, const std::string& method, int status,
                             const std::string& detail, Answer& answer) {
  netlace_->AddHeader(nCID, "Content-Type: text/html; charset=utf-8");
  Send(nCID, method, status, ErrorPage(status, ReasonFor(status), detail), answer);
}

void DemoServer::Send(std::int16_t nCID, const std::string& method, int status,
                      const std::string& body, Answer& answer) {
  answer.status = status;
  if (method == "HEAD") {
    netlace_->AddHeader(nCID, "Content-Length: " + std::to_string(body.size()));
  } else if (!body.empty()) {
    netlace_->AddMessage(nCID, body);
    answer.bytes = body.size();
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
    if (server) server->FlushTrace();
    std::fprintf(stderr, "netlace serve: cannot listen on %s port %d: %s (error %d)\n",
                 options.bind.c_str(), options.port, error.Description().c_str(), error.Number());
    return 1;
  } catch (const std::exception& error) {
    if (server) server->FlushTrace();
    std::fprintf(stderr, "netlace serve: %s\n", error.what());
    return 1;
  }
  // The first line on standard output is the URL, so that a script that started the
  // server on port 0 can read where it listens.
  std::printf("Serving %s://%s:%d/\n", options.tls_cert.empty() ? "http" : "https",
              UrlHost(options.bind).c_str(), port);
  std::fflush(stdout);
  server->FlushTrace();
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
        server->FlushTrace();
        std::fprintf(stderr, "netlace serve: error %d: %s; serving on\n", error.Number(),
                     error.Description().c_str());
      } catch (const std::exception& error) {
        server->FlushTrace();
        std::fprintf(stderr, "netlace serve: %s; serving on\n", error.what());
      }
    }
  }
  server.reset();
  std::fprintf(stderr, "netlace serve: stopped\n");
  return 0;
}

}  // namespace netlace::tools
