// The command-line host's client: `netlace get`, one synchronous request per URL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"

namespace netlace::tools {

/// What `netlace get` was asked to do.
struct GetOptions {
  std::vector<std::string> urls;         ///< the http:// URLs, fetched in order
  std::string method;                    ///< the method; empty: GET, or POST with data
  std::vector<std::string> headers;      ///< extra header lines, "Name: value"
  std::optional<std::string> data;       ///< -d: a body given on the command line
  std::optional<std::string> data_file;  ///< --data-binary: "@FILE" or the body itself
  bool http10 = false;                   ///< send HTTP/1.0 request lines
  std::optional<double> wait;            ///< seconds of silence each response may take
  std::optional<double> max_time;        ///< seconds each response may take in all
  bool trace = false;                    ///< write the client's trace lines to standard error
  bool dump = false;                     ///< write the report of each response, not its body
  std::string output;                    ///< write to this file instead of standard output
  bool verbose = false;                  ///< write each status line to standard error
  std::string cacert;                    ///< https: trust the CA certificates of this file
  bool insecure = false;                 ///< https: do not check the server's certificate
};

/// Exit statuses of `netlace get`.
enum GetStatus : int {
  kGetOk = 0,            ///< every response was received
  kGetNoConnection = 1,  ///< a connection could not be made (or a URL cannot be used)
  kGetTimeout = 2,       ///< a response did not come, or did not come whole
};

/// The client's event sink: trace lines to standard error, and the last socket error.
class DemoClient : public NetlaceEvents {
 public:
  /// Writes the client's trace lines to standard error when trace is true.
  explicit DemoClient(bool trace) : trace_(trace) {}

  void TraceClient(const std::string& cTrace) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;

  /// Starts watching one request: forgets the last error.
  void BeginRequest();
  /// The description of the last socket error since BeginRequest(), empty when none.
  const std::string& LastError() const noexcept { return last_error_; }

 private:
  bool trace_;
  std::string last_error_;
};

/// Runs `netlace get`; returns the process's exit status (GetStatus).
int RunGet(const GetOptions& options);

}  // namespace netlace::tools
