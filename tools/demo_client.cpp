#include "demo_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "clock_text.hpp"
#include "content_decoding.hpp"
#include "deadline.hpp"
#include "get_request.hpp"
#include "http_url.hpp"
#include "progress_meter.hpp"
#include "redirect.hpp"
#include "report.hpp"
#include "write_out.hpp"

namespace netlace::tools {
namespace {

using Clock = DemoClient::Clock;

// Bodies are handed to the component in pieces of this size; each piece is one send.
constexpr std::size_t kBodyPiece = 1 << 20;
// The buffer of the output that response bodies are written to.
constexpr std::size_t kOutputBuffer = 256 * 1024;

bool ReadWholeFile(const std::string& name, std::string& contents) {
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// How long after --max-time the thread of a Deadline breaks off what the component's own
// bounds have not ended: each response wait ends at --max-time by itself (MaxTime), and
// ends cleanly, with the connection usable; the Deadline is for the rest (connects).
constexpr double kDeadlineGrace = 1.0;
// The least and the most MaxTime a wait is given (0 would mean none; the component takes
// some 24 days at most).
constexpr double kLeastMaxTime = 0.001;
constexpr double kMostMaxTime = 2147483.0;

// The message for a transfer that --max-time ended.
std::string TookTooLong(const std::string& url, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return "the transfer of " + url + " took longer than --max-time (" + text + " seconds)";
}

// A piece of the body could not be written: the transfer breaks off.
struct OutputFailed {};

// The length a response head announces for its body, when it announces one.
std::optional<std::int64_t> AnnouncedLength(const Netlace& netlace) {
  if (!netlace.Header(0, "Transfer-Encoding").empty()) return std::nullopt;
  const std::string text = netlace.Header(0, "Content-Length");
  std::int64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Writes an error message to standard error, unless -s without -S says not to.
void Complain(const GetOptions& options, const std::string& text) {
  if (!options.silent || options.show_error) {
    std::fprintf(stderr, "netlace get: %s\n", text.c_str());
  }
}

// The whole run of `netlace get`: one component and its client sink, the output, and the
// connection's current host and port.
class GetSession {
 public:
  GetSession(const GetOptions& options, std::FILE* out, const std::optional<WriteOut>& write_out,
             bool meter)
      : options_(options),
        out_(out),
        write_out_(write_out),
        client_(loop_, options.trace, options.trace_time),
        netlace_(loop_, &client_),
        meter_(stderr, meter,
               options.progress_bar ? ProgressMeter::Style::kBar : ProgressMeter::Style::kFigures) {
    netlace_.TraceClient(options.trace || options.trace_time);
    client_.on_head = [this] { ResponseHead(); };
    client_.on_body = [this](const std::string& data) { BodyPiece(data); };
  }

  /// Applies the https options; the component raises an error for a CA file it cannot use.
  void ConfigureTls() {
    if (!options_.cacert.empty()) netlace_.TlsCaFile(Variant(options_.cacert));
    netlace_.TlsInsecure(options_.insecure);
  }

  /// Fetches one URL that the user gave, following redirects with -L, and writes what -w
  /// asks for; returns the exit status of this transfer.
  int Transfer(GetRequest request);
  /// Closes the connection, unless a transfer broke off inside the component's wait.
  void Finish() {
    if (!broken_) netlace_.Disconnect();
  }
  /// Writes an error message, as the options say.
  void Complain(const std::string& text) const {
    client_.FlushTrace();
    tools::Complain(options_, text);
  }

 private:
  int Follow(GetRequest request, TransferFacts& facts, Clock::time_point start);
  int Exchange(const GetRequest& request);
  int Deliver(int status);
  void RecordResponse(const GetRequest& request, TransferFacts& facts, Clock::time_point start);
  void WriteHead();
  // What becomes of a response body: stored for the end of the transfer (a report), written
  // (decoded with --compressed) as it arrives, or thrown away (a redirect that is followed, an
  // error that -f does not write).
  enum class BodyMode { kStore, kWrite, kDiscard };
  BodyMode ChooseMode(int status) const;
  void ResponseHead();
  void BodyPiece(const std::string& data);
  bool Write(std::string_view bytes) {
    client_.FlushTrace();
    // One thread writes the output, so the stream's lock is of no use; taken around every
    // body element (4 KiB at most), it cost more than the copy into the stream's buffer.
    return fwrite_unlocked(bytes.data(), 1, bytes.size(), out_) == bytes.size();
  }
  std::string StatusLine() const {
    const std::string reason = netlace_.StatusDescription();
    return netlace_.ResponseVersion() + " " + netlace_.StatusCode() +
           (reason.empty() ? "" : " " + reason);
  }

  const GetOptions& options_;
  std::FILE* out_;
  const std::optional<WriteOut>& write_out_;
  MessageLoop loop_;
  DemoClient client_;
  Netlace netlace_;
  bool broken_ = false;
  // When the transfer in hand must be over, with --max-time.
  std::optional<Clock::time_point> transferEnd_;
  // The request whose response is coming, and what becomes of its body.
  const GetRequest* request_ = nullptr;
  BodyMode mode_ = BodyMode::kStore;
  // The body bytes of the last response so far, however they were kept.
  std::int64_t received_ = 0;
  ContentDecoder decoder_;
  ProgressMeter meter_;
};

int GetSession::Transfer(GetRequest request) {
  TransferFacts facts;
  const Clock::time_point start = Clock::now();
  const int connects_before = client_.Connects();
  int status = kExitOk;
  {
    if (options_.max_time) {
      transferEnd_ = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(*options_.max_time));
    }
    const Deadline deadline(loop_, options_.max_time
                                       ? std::optional<double>(*options_.max_time + kDeadlineGrace)
                                       : std::nullopt);
    try {
      status = Follow(std::move(request), facts, start);
    } catch (const DeadlinePassed&) {
      // The wait was left by an exception: the component's connection is in no state to
      // be used again, so this run ends here.
      broken_ = true;
      meter_.End();
      Complain(TookTooLong(facts.url_effective, *options_.max_time));
      status = kExitIncomplete;
    } catch (const OutputFailed&) {
      broken_ = true;
      meter_.End();
      Complain("cannot write the output");
      status = kExitNoConnection;
    }
  }
  facts.num_connects = client_.Connects() - connects_before;
  if (facts.num_connects > 0) facts.time_connect = SecondsBetween(start, client_.ConnectedAt());
  facts.time_total = SecondsBetween(start, Clock::now());
  facts.exitcode = status;
  if (write_out_) {
    const std::string text = write_out_->Expand(facts);
    client_.FlushTrace();
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return status;
}

int GetSession::Follow(GetRequest request, TransferFacts& facts, Clock::time_point start) {
  const HttpUrl first = request.url;
  for (int redirects = 0;; ++redirects) {
    facts.url_effective = request.url.Text();
    facts.size_upload = request.body ? static_cast<long long>(request.body->size()) : 0;
    const int exchanged = Exchange(request);
    if (exchanged != kExitOk) return exchanged;
    RecordResponse(request, facts, start);
    const int status = std::stoi(netlace_.StatusCode());
    const auto step = options_.follow ? FollowRedirect(status, request.method) : std::nullopt;
    if (!step || facts.redirect_url.empty()) return Deliver(status);

    if (redirects == options_.max_redirs) {
      Complain("more than " + std::to_string(options_.max_redirs) + " redirects, the last to " +
               facts.redirect_url);
      return kExitTooManyRedirects;
    }
    std::string error;
    auto next = HttpUrl::Parse(facts.redirect_url, error);
    if (!next) {
      Complain("cannot follow the redirect: " + error);
      return kExitNoConnection;
    }
    request.first_origin =
        next->host == first.host && next->port == first.port && next->secure == first.secure;
    request.url = std::move(*next);
    request.method = step->method;
    if (!step->keep_body) request.body.reset();
    facts.num_redirects = redirects + 1;
    facts.time_redirect = SecondsBetween(start, Clock::now());
    facts.redirect_url.clear();
  }
}

int GetSession::Exchange(const GetRequest& request) {
  const HttpUrl& url = request.url;
  // The component keeps its connection while RemoteHost and RemotePort stay the same, and
  // closes it for a new one when they name another server.
  netlace_.RemoteHost(Variant(url.host));
  netlace_.RemotePort(Variant(url.port));
  netlace_.Secure(url.secure);  // a change closes the connection of the other kind
  netlace_.Version(Variant(options_.http10 ? "HTTP/1.0" : "HTTP/1.1"));
  for (const std::string& line : RequestHeaderLines(options_, request))
    netlace_.AddHeader(0, line);
  if (request.body) {
    for (std::size_t at = 0; at < request.body->size(); at += kBodyPiece) {
      netlace_.AddMessage(0, request.body->substr(at, kBodyPiece));
    }
  }
  if (options_.wait) netlace_.WaitTime(Variant(*options_.wait));
  // The response wait ends by itself when the transfer's time is up; without --max-time the
  // component's default bounds it.
  if (transferEnd_) {
    const double left = SecondsBetween(Clock::now(), *transferEnd_);
    netlace_.MaxTime(Variant(std::clamp(left, kLeastMaxTime, kMostMaxTime)));
  }
  client_.BeginRequest();
  request_ = &request;
  const std::int16_t sent = netlace_.SendMessage(request.method + " " + url.target);
  meter_.End();
  if (sent == 1) {
    Complain("cannot connect to " + url.host + " port " + std::to_string(url.port) +
             (client_.LastError().empty() ? "" : ": " + client_.LastError()));
    return kExitNoConnection;
  }
  if (!netlace_.ResponseReceived()) {
    if (transferEnd_ && Clock::now() >= *transferEnd_) {
      Complain(TookTooLong(url.Text(), *options_.max_time));
      return kExitIncomplete;
    }
    // The component refuses a status line whose code is not three digits (error 31006).
    if (client_.LastError().find("(error 31006)") != std::string::npos) {
      Complain("malformed status line from " + url.authority + ": " + client_.LastError());
    } else {
      Complain("no complete response from " + url.authority +
               " (the server stayed silent or closed the connection)" +
               (client_.LastError().empty() ? "" : ": " + client_.LastError()));
    }
    return kExitIncomplete;
  }
  if (options_.verbose) {
    client_.FlushTrace();
    std::fprintf(stderr, "%s\n", StatusLine().c_str());
  }
  return kExitOk;
}

void GetSession::RecordResponse(const GetRequest& request, TransferFacts& facts,
                                Clock::time_point start) {
  facts.http_code = netlace_.StatusCode();
  const std::string version = netlace_.ResponseVersion();
  facts.http_version = version.rfind("HTTP/", 0) == 0 ? version.substr(5) : version;
  facts.content_type = netlace_.Header(0, "Content-Type");
  facts.size_download = mode_ == BodyMode::kStore
                            ? static_cast<long long>(netlace_.MessageBody(0).size())
                            : static_cast<long long>(received_);
  if (const auto at = client_.ResponseAt()) facts.time_starttransfer = SecondsBetween(start, *at);
  const std::string location = netlace_.Header(0, "Location");
  const int status = std::stoi(facts.http_code);
  facts.redirect_url = status >= 300 && status <= 399 && !location.empty()
                           ? ResolveLocation(request.url, location)
                           : std::string();
}

GetSession::BodyMode GetSession::ChooseMode(int status) const {
  // A report shows the stored body; HEAD has none.
  if (options_.dump || options_.head_only) return BodyMode::kStore;
  if (options_.fail && status >= 400) return BodyMode::kDiscard;
  if (options_.follow && request_ != nullptr && FollowRedirect(status, request_->method)) {
    const std::string location = netlace_.Header(0, "Location");
    if (!location.empty() && !ResolveLocation(request_->url, location).empty()) {
      return BodyMode::kDiscard;
    }
  }
  return BodyMode::kWrite;
}

// The head of a response is complete: its head goes out first (-i, -I), and whether its body
// is stored is settled now, before a byte of it arrives.
void GetSession::ResponseHead() {
  const std::string code = netlace_.StatusCode();
  const int status = std::atoi(code.c_str());
  // An interim response has no body; the final one follows.
  if (status >= 100 && status <= 199) return;
  if (options_.include_head || options_.head_only) WriteHead();
  mode_ = ChooseMode(status);
  netlace_.StoreBody(0, mode_ == BodyMode::kStore);
  received_ = 0;
  if (mode_ != BodyMode::kWrite) return;
  if (options_.compressed) decoder_.Begin(netlace_.Header(0, "Content-Encoding"));
  meter_.Begin(AnnouncedLength(netlace_));
}

// A body written as it arrives holds no more than one piece in memory.
void GetSession::BodyPiece(const std::string& data) {
  received_ += static_cast<std::int64_t>(data.size());
  if (mode_ != BodyMode::kWrite) return;
  meter_.Add(data.size());
  if (!options_.compressed) {
    if (!Write(data)) throw OutputFailed{};
    return;
  }
  // A damaged coding is reported once the body is complete; the rest of it is dropped.
  std::string error;
  const Decoding decoded = decoder_.Feed(
      data, [this](std::string_view piece) { return Write(piece); }, error);
  if (decoded == Decoding::kSinkStopped) throw OutputFailed{};
}

void GetSession::WriteHead() {
  std::string head = StatusLine() + "\r\n";
  const std::int16_t lines = netlace_.HeadCount(0);
  for (std::int16_t i = 1; i <= lines; ++i)
    head += netlace_.HeadLine(0, i) + "\r\n";
  head += "\r\n";
  Write(head);
}

int GetSession::Deliver(int status) {
  if (options_.fail && status >= 400) {
    Complain("the server answered " + StatusLine().substr(StatusLine().find(' ') + 1));
    return kExitHttpError;
  }
  if (options_.dump) {
    Report report;
    report.Add("status", netlace_.StatusCode());
    report.Add("reason", netlace_.StatusDescription());
    report.Add("version", netlace_.ResponseVersion());
    report.AddReceived(netlace_, 0);
    report.Add("received", netlace_.ResponseReceived() ? 1 : 0);
    report.Add("timeout", netlace_.ResponseTimeout() ? 1 : 0);
    Write(report.Text());
    return kExitOk;
  }
  // The body has been written as it came; what is left is to know that its coding ended.
  std::string error;
  if (mode_ == BodyMode::kWrite && options_.compressed &&
      decoder_.Finish(error) == Decoding::kBroken) {
    Complain("cannot decode the body (Content-Encoding: " + netlace_.Header(0, "Content-Encoding") +
             "): " + error);
    return kExitIncomplete;
  }
  return kExitOk;
}

// The checks of the command line that the option parser cannot make; a message, or nothing.
std::optional<std::string> UsageProblem(const GetOptions& options) {
  for (const std::string& line : options.headers) {
    if (line.find(':') == std::string::npos || line.front() == ':') {
      return "a header must read 'Name: value': " + line;
    }
  }
  if (options.wait && !(*options.wait >= 0)) return "--wait takes a number of seconds, 0 or more";
  if (options.max_time && !(*options.max_time > 0)) {
    return "--max-time takes a number of seconds above 0";
  }
  if (options.max_redirs < 0) return "--max-redirs takes a number, 0 or more";
  if (options.head_only && (options.data || options.data_file)) {
    return "-I (HEAD) sends no body: it cannot go with -d or --data-binary";
  }
  return std::nullopt;
}

}  // namespace

void DemoClient::WriteTrace(std::int16_t nCID, const std::string& line) const {
  if (!traceFile_) return;
  std::string prefix;
  if (trace_time_) prefix = IsoTime(std::chrono::system_clock::now()) + " ";
  prefix += std::to_string(nCID);
  prefix += ": ";
  traceFile_->Write(prefix, line);
}

void DemoClient::TraceClient(const std::string& cTrace) {
  WriteTrace(0, cTrace);
}

void DemoClient::Connected(std::int16_t nCID) {
  if (nCID != 0) return;
  ++connects_;
  connected_at_ = Clock::now();
}

void DemoClient::Header(std::int16_t nCID, const std::string&, const std::string&) {
  if (nCID == 0) ResponseBegins();
}

void DemoClient::StartTransfer(std::int16_t nCID) {
  if (nCID != 0) return;
  ResponseBegins();
  if (on_head) on_head();
}

void DemoClient::Transfer(std::int16_t nCID, const std::string& cData) {
  if (nCID == 0 && on_body) on_body(cData);
}

void DemoClient::ResponseBegins() {
  if (!response_at_) response_at_ = Clock::now();
}

void DemoClient::BeginRequest() {
  last_error_.clear();
  response_at_.reset();
}

void DemoClient::Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
  last_error_ = cErrorDesc + " (error " + std::to_string(nErrorCode) + ")";
  WriteTrace(nCID, "error " + std::to_string(nErrorCode) + ": " + cErrorDesc);
}

int RunGet(const GetOptions& options) {
  auto complain = [&options](const std::string& text) { Complain(options, text); };
  if (const auto problem = UsageProblem(options)) {
    complain(*problem);
    return kExitUsage;
  }
  std::optional<WriteOut> write_out;
  if (options.write_out) {
    std::string format = *options.write_out;
    if (!format.empty() && format.front() == '@' && !ReadWholeFile(format.substr(1), format)) {
      complain("cannot read " + format.substr(1));
      return kExitNoConnection;
    }
    std::string error;
    write_out = WriteOut::Parse(format, error);
    if (!write_out) {
      complain(error);
      return kExitUsage;
    }
  }
  // Every URL is checked before the first request, so that a typo in the last one does
  // not leave the work half done.
  std::vector<HttpUrl> urls;
  for (const std::string& text : options.urls) {
    std::string error;
    auto url = HttpUrl::Parse(text, error);
    if (!url) {
      complain(error);
      return kExitNoConnection;
    }
    urls.push_back(std::move(*url));
  }

  std::optional<std::string> body = options.data;
  if (options.data_file) {
    const std::string& source = *options.data_file;
    if (!source.empty() && source.front() == '@') {
      std::string contents;
      if (!ReadWholeFile(source.substr(1), contents)) {
        complain("cannot read " + source.substr(1));
        return kExitNoConnection;
      }
      body = std::move(contents);
    } else {
      body = source;
    }
  }
  std::string method = options.method;
  if (method.empty()) method = options.head_only ? "HEAD" : body ? "POST" : "GET";

  std::FILE* out = stdout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (!options.output.empty()) {
    file.reset(std::fopen(options.output.c_str(), "wb"));
    if (!file) {
      complain("cannot write " + options.output);
      return kExitNoConnection;
    }
    out = file.get();
  }
  // A body is written piece by piece as it arrives (up to 4 KiB each); a larger buffer makes
  // fewer writes. The buffer is given, since glibc sizes one it allocates itself by the
  // output's block size (4 KiB for a file, a pipe or /dev/null) whatever size is asked for. It is
  // static because standard output is flushed only at exit.
  static std::array<char, kOutputBuffer> output_buffer;
  if (out != stdout || !isatty(STDOUT_FILENO))
    std::setvbuf(out, output_buffer.data(), _IOFBF, output_buffer.size());
  // The meter goes to standard error when that is a terminal, as curl's does, but not over a
  // body that goes to the same terminal, nor between trace lines.
  const bool meter = !options.silent && !options.no_progress && !options.trace &&
                     !options.trace_time && isatty(STDERR_FILENO) &&
                     !(out == stdout && isatty(STDOUT_FILENO));

  int status = kExitOk;
  {
    GetSession session(options, out, write_out, meter);
    try {
      session.ConfigureTls();
      for (const HttpUrl& url : urls) {
        status = session.Transfer(GetRequest{url, method, body, true});
        if (status != kExitOk) break;
      }
      session.Finish();
    } catch (const AutomationError& error) {
      session.Complain(error.Description() + " (error " + std::to_string(error.Number()) + ")");
      status = kExitNoConnection;
    }
  }
  // A write that failed while the body arrived has ended the transfer with its message.
  if ((std::fflush(out) != 0 || std::ferror(out)) && status == kExitOk) {
    complain("cannot write the output");
    status = kExitNoConnection;
  }
  return status;
}

}  // namespace netlace::tools
