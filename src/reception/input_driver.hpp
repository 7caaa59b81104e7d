// Internal header: the input driver, which feeds received text to the parser and raises what
// it reads; the one place that knows how host handlers may re-enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/incoming_parser.hpp"
#include "reception/input_owner.hpp"

namespace netlace {

/// Drives the input of every connection, server and client alike: it asks the parser for the
/// next event of a block, raises it on the host's sink (its trace line first), and after each
/// host call reads the entry again, since the handler may have let the loop run, and with it
/// anything: more text of the same connection (queued in the entry and parsed in order of
/// arrival), its close, its end from our side, a new connection in the same entry.
///
/// The rules it keeps:
/// - One parse of a connection runs at a time; text that arrives inside a handler further up
///   waits in the entry, and past kMaxQueuedInput stays in the socket, holding the peer back.
/// - On a server connection, no further request is read while a complete request waits for
///   its answer, so that every answer leaves in request order, late answers included.
/// - When a handler throws, what it interrupted stays done, the text behind it waits in the
///   entry, the completion events of a message it interrupted are owed, and a posted task
///   parses on.
/// - On the client connection, the wait ends at the first final response: nothing after it
///   is read, and the connection is marked out of step when more came with it; nor is
///   anything read after kMaxInterimResponses interim responses.
/// - An allocation that fails while a connection's input is taken, queued or parsed ends that
///   connection as malformed input does (error 7, refused with 503 on a server), after its
///   entry has given back what it held; the other connections go on. A failure inside a host
///   handler is the host's and reaches it.
class InputDriver {
 public:
  /// The most received text that waits in an entry while a parse of it runs further up the
  /// stack or its request waits for an answer; beyond it the bytes stay in the socket, whose
  /// read-ahead limit then holds the peer back.
  static constexpr std::size_t kMaxQueuedInput = 64 * 1024;
  /// The most bytes of a body that one turn reads straight into its storage (ReadInPlace),
  /// and that the client's wait reads straight from the kernel before the loop has a turn.
  static constexpr std::size_t kMaxReadInPlace = 1024 * 1024;
  /// The most interim (1xx) responses the client connection reads before a final one.
  static constexpr int kMaxInterimResponses = 10;

  InputDriver(ConnectionTable& table, const TraceWriter& trace, const EventDispatch& events,
              InputOwner& owner, MessageLoop& loop);
  ~InputDriver();
  InputDriver(const InputDriver&) = delete;
  InputDriver& operator=(const InputDriver&) = delete;

  /// Parses one block of text received on nCID (an existing entry), raising its events. A
  /// call made while a parse of the same entry runs further up the stack, or while its
  /// request waits for an answer, queues the text. When a handler throws, the exception
  /// reaches the caller and the text not yet parsed waits in the entry (an empty block then
  /// parses it).
  void Receive(std::int16_t nCID, std::string_view text);
  /// The peer closed nCID: a body that lasts until the close is complete now.
  void End(std::int16_t nCID);
  /// Bytes wait in nCID's source: takes and parses them, and the ones that come meanwhile,
  /// unless the entry's queue is full.
  void DataArrived(std::int16_t nCID);
  /// The host has sent the final answer to nCID's request: the next request may be read.
  void Answered(std::int16_t nCID);
  /// True while a request on server connection nCID waits for its final answer: from its
  /// start line on (a host may answer from StartTransfer) until the host has sent it. An
  /// interim answer leaves it waiting; a request whose Request handler threw waits no more.
  bool WaitsForAnswer(std::int16_t nCID) const;
  /// A 100 Continue has gone to nCID's current request, from the host or of our own.
  void MarkContinued(std::int16_t nCID);
  /// True once a 100 Continue has gone to nCID's current request.
  bool Continued(std::int16_t nCID) const;
  /// True while a parse of nCID runs further up the stack: a close of the connection waits
  /// until it is done. (A request that waits for a late answer does not hold the connection
  /// open once its peer has closed: the answer then finds it closed.)
  bool Parsing(std::int16_t nCID) const;

  /// Sets whether the bodies of nCID's messages are stored (on, the default) or only
  /// reported through Transfer and dropped. Settles the message whose StartTransfer has not
  /// returned yet, or the next one. Error 9 outside the table.
  void StoreBody(std::int16_t nCID, bool on);
  /// False when the body of nCID's current or last message was not stored (and for an nCID
  /// outside the table).
  bool BodyStored(std::int16_t nCID) const;

  /// Reads requests strictly (what HTTP/1.1 says a server must refuse is refused).
  void Strict(bool on) noexcept { strict_ = on; }
  bool Strict() const noexcept { return strict_; }
  /// Sets the most bytes a request body may carry; 0 sets the most a body can hold
  /// (MessageBody::kMaxSize).
  void MaxBodySize(std::uint32_t bytes) noexcept { maxRequestBody_ = Limit(bytes); }
  /// The most bytes a request body may carry.
  std::uint32_t MaxBodySize() const noexcept { return maxRequestBody_; }
  /// Sets the most bytes a response body may carry (connection 0); 0 as for MaxBodySize.
  void MaxResponseBodySize(std::uint32_t bytes) noexcept { maxResponseBody_ = Limit(bytes); }
  /// The most bytes a response body may carry.
  std::uint32_t MaxResponseBodySize() const noexcept { return maxResponseBody_; }

  /// The parser, for the benchmarks of the step alone.
  IncomingParser& Parser() noexcept { return parser_; }

 private:
  struct Run;
  class Frame;

  // The texts one level of parsing raises its events with. They are reused from event to
  // event, so an event costs no allocation; a handler that parses again meanwhile works on
  // the next level's texts, never on the ones it was handed.
  struct Texts {
    std::string name;
    std::string value;
    std::string data;
    std::string method;
    std::string url;
    std::string block;
  };

  template <typename Body>
  void Parse(ConnectionRecord& record, std::int16_t nCID, Body body);
  void Drain(Run& run);
  void ReadInPlace(std::int16_t nCID);
  void Walk(Run& run, std::string_view block);
  ParseEvent Step(Run& run, std::string_view block, std::size_t& pos);
  void Raise(Run& run, ParseEvent& event, bool moreFollows);
  void TraceQuietLines(Run& run, std::string_view block, std::size_t& pos);
  bool BodyStarts(Run& run);
  void RaiseMalformed(Run& run, const ParseEvent& event);
  void RaiseCompletion(Run& run);
  void RaiseRequest(Run& run);
  void RaiseOwed(Run& run);
  void FinishAtClose(Run& run);
  void OutOfMemory(std::int16_t nCID);
  void OutOfMemory(Run& run);
  void ResumeLater(std::int16_t nCID, std::uint32_t serial);
  ParseOptions Options(Run& run);
  static void LatchStoring(ConnectionRecord& record) noexcept;
  bool WantsHeaders(Run& run);
  bool Check(Run& run);
  bool CheckChanged(Run& run);
  void Stop(Run& run);
  static std::uint32_t Limit(std::uint32_t bytes) noexcept {
    return bytes == 0 || bytes > MessageBody::kMaxSize
               ? static_cast<std::uint32_t>(MessageBody::kMaxSize)
               : bytes;
  }

  ConnectionTable& table_;
  const TraceWriter& trace_;
  const EventDispatch& events_;
  InputOwner& owner_;
  MessageLoop& loop_;
  IncomingParser parser_;
  bool strict_ = false;
  std::uint32_t maxRequestBody_ = ParseOptions::kDefaultMaxBody;
  std::uint32_t maxResponseBody_ = ParseOptions::kDefaultMaxBody;
  // The texts of each level of nested parses (each level's own allocation, so that its texts
  // stay where they are while deeper levels are added).
  std::vector<std::unique_ptr<Texts>> texts_;
  std::size_t depth_ = 0;
  // Posted tasks hold a weak reference: a task that runs after the driver is gone does
  // nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace netlace
