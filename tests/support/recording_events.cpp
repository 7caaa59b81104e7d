// Test support: the recording event sink and parser observer.
#include "support/recording_events.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace netlace::testing {

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Printable ASCII passes unchanged; other bytes become their decimal value in brackets, so a
    // line break reads "[13][10]" and an event stays on one line.
    if (c >= 32 && c <= 126) {
      out.push_back(ch);
    } else {
      out += "[" + std::to_string(c) + "]";
    }
  }
  return out;
}

std::vector<std::string> RecordingEvents::Starting(std::string_view prefix) const {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    // substr stops at the end of a shorter line, which then simply fails to match. An empty prefix
    // matches all lines.
    if (std::string_view(line).substr(0, prefix.size()) == prefix) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> RecordingEvents::WithoutTraces() const {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    // Drops both TraceClient and TraceServer lines; "Transfer" does not begin with "Trace" and
    // stays.
    if (line.rfind("Trace", 0) != 0) lines.push_back(line);
  }
  return lines;
}

int RecordingEvents::Count(std::string_view prefix) const {
  return static_cast<int>(Starting(prefix).size());
}

void RecordingEvents::Add(std::string line) {
  // Stored before the handler runs, so the handler already finds its own event in the log.
  log.push_back(std::move(line));
  // A copy: the handler may log further lines, which can move the vector's storage.
  if (onEvent) onEvent(std::string(log.back()));
}

void RecordingEvents::TraceClient(const std::string& cTrace) {
  Add("TraceClient " + EscapeForLog(cTrace));
}

void RecordingEvents::TraceServer(std::int16_t nCID, const std::string& cTrace) {
  Add("TraceServer " + std::to_string(nCID) + " " + EscapeForLog(cTrace));
}

void RecordingEvents::Connected(std::int16_t nCID) {
  Add("Connected " + std::to_string(nCID));
}

void RecordingEvents::Disconnected(std::int16_t nCID) {
  Add("Disconnected " + std::to_string(nCID));
}

void RecordingEvents::Header(std::int16_t nCID, const std::string& cField,
                             const std::string& cValue) {
  // Field and value are escaped separately; the equals sign between them is added here.
  Add("Header " + std::to_string(nCID) + " " + EscapeForLog(cField) + "=" + EscapeForLog(cValue));
}

void RecordingEvents::Transfer(std::int16_t nCID, const std::string& cData) {
  Add("Transfer " + std::to_string(nCID) + " " + EscapeForLog(cData));
}

void RecordingEvents::StartTransfer(std::int16_t nCID) {
  Add("StartTransfer " + std::to_string(nCID));
}

void RecordingEvents::EndTransfer(std::int16_t nCID) {
  Add("EndTransfer " + std::to_string(nCID));
}

void RecordingEvents::Request(std::int16_t nCID, const std::string& cRequest,
                              const std::string& cURL) {
  Add("Request " + std::to_string(nCID) + " " + EscapeForLog(cRequest) + " " + EscapeForLog(cURL));
}

void RecordingEvents::Error(std::int16_t nCID, std::int16_t nErrorCode,
                            const std::string& cErrorDesc) {
  Add("Error " + std::to_string(nCID) + " " + std::to_string(nErrorCode) + " " +
      EscapeForLog(cErrorDesc));
}

void RecordingObserver::Add(std::string line) {
  log_->push_back(std::move(line));
  // Passes a copy for the same reason as the sink's Add: a handler may make the log grow.
  if (onCall) onCall(std::string(log_->back()));
}

std::int32_t RecordingObserver::InputWaiting(std::int16_t) {
  // Counts only what has not been taken; consumed bytes can still sit at the front of waiting.
  return static_cast<std::int32_t>(waiting.size() - taken_);
}

std::string_view RecordingObserver::Take(std::size_t room) {
  // The smallest of the caller's room, the step set by the test and what is left. With 5 bytes
  // waiting and a step of 2, successive calls give 2, 2 and 1. The result is a view into waiting,
  // so callers copy it before Compact.
  const std::size_t n = std::min({room, readStep, waiting.size() - taken_});
  const std::string_view taken = std::string_view(waiting).substr(taken_, n);
  taken_ += n;
  return taken;
}

void RecordingObserver::TakeInput(std::int16_t, std::string& text) {
  // The largest size_t means no limit from the caller, but readStep still applies, so one call may
  // leave input behind.
  text.assign(Take(static_cast<std::size_t>(-1)));
  Compact();
}

std::size_t RecordingObserver::ReadInput(std::int16_t, char* at, std::size_t room) {
  const std::string_view taken = Take(room);
  std::memcpy(at, taken.data(), taken.size());
  // Counts only reads that delivered something; an empty one leaves the counter alone.
  if (!taken.empty()) ++readsInPlace_;
  Compact();
  return taken.size();
}

void RecordingObserver::Compact() {
  // Clears the text only when all of it was taken. Until then the offset alone moves, and text a
  // test appends to waiting is read after the rest.
  if (taken_ < waiting.size()) return;
  waiting.clear();
  taken_ = 0;
}

void RecordingObserver::ContinueExpected(std::int16_t nCID) {
  Add("ContinueExpected " + std::to_string(nCID));
}

void RecordingObserver::Malformed(std::int16_t nCID, int number, const std::string& description,
                                  std::int16_t status) {
  (void)status;
  // Counted before logging, so a handler called from Add sees the new total. The status is left
  // out of the line.
  ++malformed_;
  Add("Malformed " + std::to_string(nCID) + " " + std::to_string(number) + " " +
      EscapeForLog(description));
}

}  // namespace netlace::testing
