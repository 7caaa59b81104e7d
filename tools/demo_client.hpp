// The command-line host's client: `netlace get`, one synchronous request per URL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.hpp"
#include "netlace/netlace.hpp"

namespace netlace::tools {

/// What `netlace get` was asked to do.
struct GetOptions {
  std::vector<std::string> urls;         ///< the URLs, fetched in order (http:// when none given)
  std::string method;                    ///< the method; empty: GET, HEAD with -I, POST with data
  std::vector<std::string> headers;      ///< extra header lines, "Name: value"
  std::optional<std::string> data;       ///< -d: a body given on the command line
  std::optional<std::string> data_file;  ///< --data-binary: "@FILE" or the body itself
  std::optional<std::string> user;       ///< -u: "user:password" for Basic authorization
  bool http10 = false;                   ///< send HTTP/1.0 request lines
  std::optional<double> wait;            ///< seconds of silence each response may take
  std::optional<double> max_time;        ///< seconds that each URL's transfer may take in all
  bool trace = false;                    ///< write the client's trace lines to standard error
  bool trace_time = false;               ///< put the ISO 8601 time before each trace line
  bool dump = false;                     ///< write the report of each response, not its body
  bool include_head = false;             ///< -i: write the response head before the body
  bool head_only = false;                ///< -I: send HEAD and write the head alone
  bool follow = false;                   ///< -L: follow redirects
  int max_redirs = 20;                   ///< how many redirects -L follows for one URL
  bool fail = false;                     ///< -f: a status of 400 or more fails, no body written
  bool silent = false;                   ///< -s: no error messages
  bool show_error = false;               ///< -S: error messages even with -s
  bool compressed = false;               ///< ask for gzip or deflate and decode the body
  std::optional<std::string> write_out;  ///< -w: text to write after each transfer
  std::string output;                    ///< write to this file instead of standard output
  bool progress_bar = false;             ///< -#: the progress meter as a bar of '#'
  bool no_progress = false;              ///< --no-progress-meter: no meter, error messages kept
  bool verbose = false;                  ///< write each status line to standard error
  std::string cacert;                    ///< https: trust the CA certificates of this file
  bool insecure = false;                 ///< https: do not check the server's certificate
};

/// The client's event sink: trace lines to standard error, the last socket error, when
/// connections opened and responses began, for the timings of --write-out, and the heads and
/// body pieces of responses handed to the session that writes them.
class DemoClient : public NetlaceEvents {
 public:
  using Clock = std::chrono::steady_clock;

  /// Writes the client's trace lines to standard error when trace is true, with the ISO
  /// 8601 time in front when trace_time is true; loop is the component's.
  DemoClient(MessageLoop& loop, bool trace, bool trace_time)
      : traceFile_(trace || trace_time ? std::make_unique<TraceFile>(2, &loop) : nullptr),
        trace_time_(trace_time) {}

  void TraceClient(const std::string& cTrace) override;
  /// Writes out the trace lines still buffered, before anything else goes to standard error
  /// or to the output, so that what shares a terminal keeps its order.
  void FlushTrace() const {
    if (traceFile_) traceFile_->Flush();
  }
  void Connected(std::int16_t nCID) override;
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) override;
  void StartTransfer(std::int16_t nCID) override;
  void Transfer(std::int16_t nCID, const std::string& cData) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;

  /// Starts watching one request: forgets the last error and the time of the response.
  void BeginRequest();
  /// The description of the last socket error since BeginRequest(), empty when none.
  const std::string& LastError() const noexcept { return last_error_; }
  /// How many connections opened since this sink was made.
  int Connects() const noexcept { return connects_; }
  /// When the last connection opened.
  Clock::time_point ConnectedAt() const noexcept { return connected_at_; }
  /// When the first part of a response came since BeginRequest(), if one did.
  std::optional<Clock::time_point> ResponseAt() const noexcept { return response_at_; }

  /// Called when the head of a response on connection 0 is complete (interim ones too).
  std::function<void()> on_head;
  /// Called with each piece of a response body on connection 0 as it arrives.
  std::function<void(const std::string&)> on_body;

 private:
  void ResponseBegins();

  void WriteTrace(std::int16_t nCID, const std::string& line) const;

  std::unique_ptr<TraceFile> traceFile_;
  bool trace_time_;
  std::string last_error_;
  int connects_ = 0;
  Clock::time_point connected_at_{};
  std::optional<Clock::time_point> response_at_;
};

/// Runs `netlace get`; returns the process's exit status (ExitStatus).
int RunGet(const GetOptions& options);

}  // namespace netlace::tools
