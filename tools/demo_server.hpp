// The command-line host's server: `netlace serve`, a page, an echo of requests, and files.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "access_log.hpp"
#include "file_answer.hpp"
#include "file_root.hpp"
#include "netlace/netlace.hpp"

namespace netlace::tools {

/// What `netlace serve` was asked to do.
struct ServeOptions {
  std::int32_t port = 8080;  ///< the port to listen on; 0 takes a free one
  std::string root;          ///< the directory of files to serve; empty serves none
  bool list = false;         ///< list a directory of the root that has no index.html
  bool quiet = false;        ///< write no access log line per request
  bool trace = false;        ///< write every trace line to standard error
  bool trace_time = false;   ///< put the ISO 8601 time before each trace line
  bool strict = false;       ///< refuse what HTTP/1.1 says a server must refuse
  std::string tls_cert;      ///< serve https with this certificate (chain) file
  std::string tls_key;       ///< and this key file (empty: the key is in tls_cert)

  /// The local address to listen on, IPv4 or IPv6; "*" for every interface.
  std::string bind = "127.0.0.1";
};

/// The demo server: "/echo" and everything under it answer with a report of the request as
/// the component received it; with a root, every other path is a file (or a directory) under
/// it, "/" its index.html; without one "/" is a page with a form, and other paths are 404.
/// Every answer is started from inside the Request event; the body of a file is read and
/// handed over a piece at a time as the connection takes it, so that a file of any size
/// costs a bounded buffer. Each answer is logged on standard error (unless quiet), a file's
/// once its body has been handed over or its connection has gone.
class DemoServer : public NetlaceEvents {
 public:
  /// Makes the server on a loop; throws std::runtime_error when the root is unusable.
  DemoServer(MessageLoop& loop, const ServeOptions& options);
  ~DemoServer() override;

  /// Starts listening and returns the port; throws AutomationError when that fails.
  std::int32_t Listen();
  /// Writes out the trace lines still buffered, before another message goes to standard
  /// error, so that the two keep their order.
  void FlushTrace() const;

  void TraceClient(const std::string& cTrace) override;
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override;
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;
  void Disconnected(std::int16_t nCID) override;
  void SendReady(std::int16_t nCID) override;

 private:
  // What a request was answered with, for its access log line.
  struct Answer {
    int status = 0;
    std::size_t bytes = 0;
    bool streaming = false;  // a file body is under way: the line is written at its end
    LoggedRequest logged;    // the request, as its log line names it
    std::chrono::steady_clock::time_point started;
  };

  // A file body under way on a connection, and the log line that its end completes.
  struct FileStream {
    FileBody file;
    LoggedRequest logged;
    std::chrono::steady_clock::time_point started;
  };

  void Dispatch(std::int16_t nCID, const std::string& method, const std::string& url,
                const std::string& version, Answer& answer);
  void AnswerEcho(std::int16_t nCID, const std::string& method, const std::string& url,
                  const std::string& version, Answer& answer);
  void AnswerPage(std::int16_t nCID, const std::string& method, Answer& answer);
  void AnswerFromRoot(std::int16_t nCID, const std::string& method, const std::string& url,
                      Answer& answer);
  void AnswerFile(std::int16_t nCID, const std::string& method, const std::string& path,
                  Answer& answer);
  /// The conditional and range fields of the request on nCID.
  FileConditions ConditionsOf(std::int16_t nCID) const;
  /// Sends the head of a file's answer (its length queued) and starts its body.
  void StartFileBody(std::int16_t nCID, int status, FileBody file, Answer& answer);
  /// Ends the file body under way on nCID, if any, and writes its log line.
  void FinishFileBody(std::int16_t nCID, std::size_t bytes_sent);
  /// Writes the access log line of an answer (unless quiet).
  void Log(LoggedRequest logged, std::chrono::steady_clock::time_point started) const;
  /// Answers an error with an HTML page: the status, its reason and a sentence of detail.
  void AnswerError(std::int16_t nCID, const std::string& method, int status,
                   const std::string& detail, Answer& answer);
  /// Queues the body unless the request was HEAD, then sends the response.
  void Send(std::int16_t nCID, const std::string& method, int status, const std::string& body,
            Answer& answer);
  /// Writes one trace line to standard error, when tracing is on.
  void WriteTrace(std::int16_t nCID, const std::string& line) const;

  ServeOptions options_;
  std::optional<FileRoot> root_;
  std::map<std::int16_t, FileStream> streams_;
  // The one buffer that every file's next piece is read into.
  std::string piece_;
  // The trace lines on their way to standard error (when tracing is on); made before the
  // component and gone after it, which may trace while it closes.
  std::unique_ptr<TraceFile> traceFile_;
  std::unique_ptr<Netlace> netlace_;
};

/// Runs `netlace serve` until SIGINT or SIGTERM; returns the process's exit status.
int RunServe(const ServeOptions& options);

}  // namespace netlace::tools
