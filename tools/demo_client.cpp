#include "demo_client.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "genlib/ascii.hpp"
#include "http_url.hpp"
#include "report.hpp"

namespace netlace::tools {
namespace {

// Bodies are handed to the component in pieces of this size; each piece is one send.
constexpr std::size_t kBodyPiece = 1 << 20;

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& line : headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (genlib::EqualsIgnoreCase(std::string_view(line).substr(0, colon), name)) return true;
  }
  return false;
}

bool ReadWholeFile(const std::string& name, std::string& contents) {
  std::ifstream file(name, std::ios::binary);
  if (!file) return false;
  contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Queues the lines of one request on connection 0 and sets its version and wait.
void QueueRequest(Netlace& netlace, const GetOptions& options,
                  const std::optional<std::string>& body) {
  netlace.Version(Variant(options.http10 ? "HTTP/1.0" : "HTTP/1.1"));
  for (const std::string& line : options.headers)
    netlace.AddHeader(0, line);
  if (body) {
    if (!HasHeader(options.headers, "Content-Type")) {
      netlace.AddHeader(0, "Content-Type: application/x-www-form-urlencoded");
    }
    for (std::size_t at = 0; at < body->size(); at += kBodyPiece) {
      netlace.AddMessage(0, body->substr(at, kBodyPiece));
    }
  }
  if (options.wait) netlace.WaitTime(Variant(*options.wait));
  if (options.max_time) netlace.MaxTime(Variant(*options.max_time));
}

}  // namespace

void DemoClient::TraceClient(const std::string& cTrace) {
  if (trace_) std::fprintf(stderr, "0: %s\n", cTrace.c_str());
}

void DemoClient::BeginRequest() {
  last_error_.clear();
}

void DemoClient::Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
  last_error_ = cErrorDesc + " (error " + std::to_string(nErrorCode) + ")";
  if (trace_) std::fprintf(stderr, "%d: error %d: %s\n", nCID, nErrorCode, cErrorDesc.c_str());
}

int RunGet(const GetOptions& options) {
  // Every URL is checked before the first request, so that a typo in the last one does
  // not leave the work half done.
  std::vector<HttpUrl> urls;
  for (const std::string& text : options.urls) {
    std::string error;
    auto url = HttpUrl::Parse(text, error);
    if (!url) {
      std::fprintf(stderr, "netlace get: %s\n", error.c_str());
      return kGetNoConnection;
    }
    urls.push_back(std::move(*url));
  }
  for (const std::string& line : options.headers) {
    if (line.find(':') == std::string::npos || line.front() == ':') {
      std::fprintf(stderr, "netlace get: a header must read 'Name: value': %s\n", line.c_str());
      return kGetNoConnection;
    }
  }
  if (options.wait && !(*options.wait >= 0)) {
    std::fprintf(stderr, "netlace get: --wait takes a number of seconds, 0 or more\n");
    return kGetNoConnection;
  }
  if (options.max_time && !(*options.max_time >= 0 && *options.max_time <= 2147483)) {
    std::fprintf(stderr, "netlace get: --max-time takes a number of seconds, 0 to 2147483\n");
    return kGetNoConnection;
  }

  std::optional<std::string> body = options.data;
  if (options.data_file) {
    const std::string& source = *options.data_file;
    if (!source.empty() && source.front() == '@') {
      std::string contents;
      if (!ReadWholeFile(source.substr(1), contents)) {
        std::fprintf(stderr, "netlace get: cannot read %s\n", source.c_str() + 1);
        return kGetNoConnection;
      }
      body = std::move(contents);
    } else {
      body = source;
    }
  }
  const std::string method = !options.method.empty() ? options.method : body ? "POST" : "GET";

  std::FILE* out = stdout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  if (!options.output.empty()) {
    file.reset(std::fopen(options.output.c_str(), "wb"));
    if (!file) {
      std::fprintf(stderr, "netlace get: cannot write %s\n", options.output.c_str());
      return kGetNoConnection;
    }
    out = file.get();
  }

  MessageLoop loop;
  DemoClient client(options.trace);
  Netlace netlace(loop, &client);
  netlace.TraceClient(options.trace);
  int status = kGetOk;
  try {
    if (!options.cacert.empty()) netlace.TlsCaFile(Variant(options.cacert));
    netlace.TlsInsecure(options.insecure);
    for (const HttpUrl& url : urls) {
      // The component keeps its connection while RemoteHost and RemotePort stay the same,
      // and closes it for a new one when they name another server.
      netlace.RemoteHost(Variant(url.host));
      netlace.RemotePort(Variant(url.port));
      netlace.Secure(url.secure);  // a change closes the connection of the other kind
      QueueRequest(netlace, options, body);
      client.BeginRequest();
      const std::int16_t sent = netlace.SendMessage(method + " " + url.target);
      if (sent == 1) {
        std::fprintf(stderr, "netlace get: cannot connect to %s port %d%s%s\n", url.host.c_str(),
                     url.port, client.LastError().empty() ? "" : ": ", client.LastError().c_str());
        status = kGetNoConnection;
        break;
      }
      const bool received = netlace.ResponseReceived();
      if (options.verbose && received) {
        std::fprintf(stderr, "%s %s %s\n", netlace.ResponseVersion().c_str(),
                     netlace.StatusCode().c_str(), netlace.StatusDescription().c_str());
      }
      if (options.dump) {
        Report report;
        report.Add("status", netlace.StatusCode());
        report.Add("reason", netlace.StatusDescription());
        report.Add("version", netlace.ResponseVersion());
        report.AddReceived(netlace, 0);
        report.Add("received", received ? 1 : 0);
        report.Add("timeout", netlace.ResponseTimeout() ? 1 : 0);
        std::fwrite(report.Text().data(), 1, report.Text().size(), out);
      } else if (received) {
        const std::string message = netlace.MessageBody(0);
        std::fwrite(message.data(), 1, message.size(), out);
      }
      if (!received) {
        std::fprintf(stderr,
                     "netlace get: no complete response from %s (the server stayed silent, took "
                     "longer than the max time, or closed the connection)\n",
                     url.authority.c_str());
        status = kGetTimeout;
        break;
      }
    }
    netlace.Disconnect();
  } catch (const AutomationError& error) {
    std::fprintf(stderr, "netlace get: %s (error %d)\n", error.Description().c_str(),
                 error.Number());
    status = kGetNoConnection;
  }
  if (std::fflush(out) != 0) {
    std::fprintf(stderr, "netlace get: cannot write the output\n");
    if (status == kGetOk) status = kGetNoConnection;
  }
  return status;
}

}  // namespace netlace::tools
