// Test rig for the parser: a connection table with one server entry, a recording sink, a
// trace writer on a fixed clock, and the parser and queries over them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "reception/received_queries.hpp"
#include "support/answering_events.hpp"

namespace netlace::testing {

/// Everything a parse produced, one line each, for comparing two runs of the same text.
inline std::vector<std::string> Snapshot(const std::vector<std::string>& log,
                                         const ConnectionRecord& r) {
  std::vector<std::string> lines = log;
  lines.push_back(std::string("state ") + ReceiveStateWord(r.State));
  lines.push_back("line " + EscapeForLog(r.LineBuffer));
  lines.push_back("version " + EscapeForLog(r.ProtocolVersion) + " method " +
                  EscapeForLog(r.RequestMethod) + " url " + EscapeForLog(r.RequestURL) +
                  " status " + std::to_string(r.StatusCode) + " " +
                  EscapeForLog(r.StatusDescription));
  for (const std::string& head : r.InputHead.Lines())
    lines.push_back("head " + EscapeForLog(head));
  for (std::size_t i = 1; i <= r.InputBody.Count(); ++i) {
    lines.push_back("body " + EscapeForLog(r.InputBody.Element(i)));
  }
  lines.push_back("bytes " + EscapeForLog(r.InputBody.Bytes()));
  lines.push_back("counts " + std::to_string(r.BodyLength) + " " + std::to_string(r.BodyReceived) +
                  (r.Failed ? " failed" : ""));
  return lines;
}

/// The log line of a trace of a received line, as the fixed clock writes it.
inline std::string TraceOf(int nCID, std::string_view line) {
  const std::string text = "00000.00 <-- " + EscapeForLog(line) + "[10]";
  return nCID == 0 ? "TraceClient " + text : "TraceServer " + std::to_string(nCID) + " " + text;
}

/// The input driver and its parser over a table with the client entry 0 and one server entry
/// (1).
struct ParserRig {
  AnsweringEvents sink;
  EventDispatch events;
  TraceWriter trace{events};
  ConnectionTable table;
  RecordingObserver observer{&sink.log};
  MessageLoop loop;
  InputDriver input{table, trace, events, observer, loop};
  ReceivedQueries queries{table};
  std::int16_t server = 0;

  explicit ParserRig(bool tracing = true) {
    sink.driver = &input;
    events.SetSink(&sink);
    trace.SetClock([] { return 0.0; });
    trace.SetClient(tracing);
    trace.SetServer(tracing);
    server = static_cast<std::int16_t>(table.TakeEntry("127.0.0.1"));
  }

  /// Parses one block on connection nCID.
  void Feed(std::int16_t nCID, std::string_view text) { input.Receive(nCID, text); }
  /// Text arrives on connection nCID as through a socket: the driver takes it from the
  /// observer, observer.readStep bytes at most a take or read.
  void Arrive(std::int16_t nCID, std::string_view text) {
    observer.waiting.append(text);
    input.DataArrived(nCID);
  }
  /// The record of connection nCID.
  ConnectionRecord& Entry(std::int16_t nCID) { return table[nCID]; }
  /// The events logged so far, trace lines left out.
  std::vector<std::string> Events() const { return sink.WithoutTraces(); }
  /// Everything about connection nCID.
  std::vector<std::string> Snap(std::int16_t nCID) { return Snapshot(sink.log, table[nCID]); }
};

}  // namespace netlace::testing
