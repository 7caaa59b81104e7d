// Test support: an event sink and an input owner that log one line per call, so a test
// compares the order and count of everything the component reported with an expected text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "netlace/netlace_events.hpp"
#include "reception/input_owner.hpp"

namespace netlace::testing {

/// A text as a log shows it: characters 32 to 126 as they are, every other one as [code].
std::string EscapeForLog(std::string_view text);

/// Logs every event as one line: "Header 3 Host=x", "Transfer 3 abc", "StartTransfer 3",
/// "EndTransfer 3", "Request 3 GET /", "TraceServer 3 <line>", "TraceClient <line>",
/// "Connected 3", "Disconnected 3", "Error 3 31001 text". Texts are escaped by EscapeForLog.
class RecordingEvents : public NetlaceEvents {
 public:
  /// The logged lines, oldest first.
  std::vector<std::string> log;
  /// Called with each line right after it is logged (a test acts from inside an event).
  std::function<void(const std::string& line)> onEvent;

  /// The logged lines that begin with prefix.
  std::vector<std::string> Starting(std::string_view prefix) const;
  /// The logged lines other than trace lines.
  std::vector<std::string> WithoutTraces() const;
  /// How many logged lines begin with prefix.
  int Count(std::string_view prefix) const;
  /// Forgets the lines logged so far.
  void Clear() { log.clear(); }

  void TraceClient(const std::string& cTrace) override;
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override;
  void Connected(std::int16_t nCID) override;
  void Disconnected(std::int16_t nCID) override;
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) override;
  void Transfer(std::int16_t nCID, const std::string& cData) override;
  void StartTransfer(std::int16_t nCID) override;
  void EndTransfer(std::int16_t nCID) override;
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) override;

 private:
  void Add(std::string line);
};

/// Logs the input driver's calls to its owner as "ContinueExpected 3" and "Malformed 3 31001
/// text", into its own list or into a shared one (an event sink's log, to keep one order).
/// It is also the connections' source of bytes: what a test puts in `waiting` is taken as a
/// socket's would be, as a block or read into a body's storage, at most readStep a read.
class RecordingObserver : public InputOwner {
 public:
  /// Logs into log when given, else into Own().
  explicit RecordingObserver(std::vector<std::string>* log = nullptr) : log_(log ? log : &own_) {}

  /// Called with each line right after it is logged.
  std::function<void(const std::string& line)> onCall;

  /// The list the lines go to.
  const std::vector<std::string>& Log() const { return *log_; }
  /// How many times Malformed was called.
  int MalformedCalls() const { return malformed_; }

  /// The bytes that wait to be taken (of whichever connection the driver asks for); a test
  /// appends to it.
  std::string waiting;
  /// The most bytes one take or read gives.
  std::size_t readStep = static_cast<std::size_t>(-1);
  /// How many reads went straight into a body's storage (ReadInput) and gave bytes.
  int ReadsInPlace() const { return readsInPlace_; }

  std::int32_t InputWaiting(std::int16_t nCID) override;
  void TakeInput(std::int16_t nCID, std::string& text) override;
  std::size_t ReadInput(std::int16_t nCID, char* at, std::size_t room) override;
  void ContinueExpected(std::int16_t nCID) override;
  void Malformed(std::int16_t nCID, int number, const std::string& description,
                 std::int16_t status) override;

 private:
  void Add(std::string line);
  // The next bytes of waiting, at most room of them and readStep, taken.
  std::string_view Take(std::size_t room);
  // Forgets the bytes taken once nothing waits.
  void Compact();
  int readsInPlace_ = 0;
  std::size_t taken_ = 0;  // bytes of waiting taken already
  std::vector<std::string> own_;
  std::vector<std::string>* log_;
  int malformed_ = 0;
};

}  // namespace netlace::testing
