// The response sender: builds, traces and sends the answer, waits for it, keeps the
// connection or closes it.
#include "transmission/response_sender.hpp"

#include <cassert>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include "genlib/ascii.hpp"
#include "genlib/delimited_fields.hpp"
#include "genlib/http_date.hpp"
#include "genlib/http_version.hpp"
#include "netlace/automation_error.hpp"
#include "reception/received_queries.hpp"

namespace netlace {
namespace {

// The status codes the sender knows, with their reason phrases, in table order.
constexpr std::string_view kStatusCodes =
    "100|200|201|304|400|401|403|404|405|408|411|413|500|505|999";
constexpr std::string_view kReasonPhrases =
    "Continue|OK|Created|Not Modified|Bad Request|Unauthorized|Forbidden|Not Found|"
    "Method Not Allowed|Request Timeout|Length Required|Request Entity Too Large|"
    "Internal Server Error|HTTP Version Not Supported|???";

// The Date value changes once a second, so it is formatted once per second and reused.
const std::string& CurrentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = genlib::FormatGMTDate(genlib::NowLocal());
    cachedSecond = now;
  }
  return cached;
}

// A request older than HTTP/1.1 gets its answer and then the close. A version whose number
// cannot be read (the token HTTP alone, HTTP/x) is taken as older: the peer speaks something
// we do not know, and keeping its connection open would be the riskier guess.
bool OlderThanHttp11(const std::string& version) {
  return genlib::OlderThanHttp11(version);
}

bool HostGaveLength(const LineList& head) {
  for (const std::string& line : head.Lines()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = genlib::TrimSpaces(std::string_view(line).substr(0, colon));
    if (genlib::EqualsIgnoreCase(name, "content-length")) return true;
  }
  return false;
}

constexpr std::string_view kConnection = "Connection";

// True when the request last received on the entry asks for its connection's close: a
// "close" among the tokens of its Connection lines, in any case.
bool RequestAsksClose(const ConnectionRecord& entry) {
  for (const std::string& line : entry.InputHead.Lines()) {
    const std::optional<std::string_view> value = ReceivedQueries::MatchHeader(line, kConnection);
    if (value && genlib::HasToken(*value, "close")) return true;
  }
  return false;
}

// True when the answer to the request last received on the entry ends its connection: the
// request asks so, is older than HTTP/1.1, or is the last one that is read on it.
bool AnswerEndsConnection(const ConnectionRecord& entry) {
  return OlderThanHttp11(entry.ProtocolVersion) || RequestAsksClose(entry) || entry.ReadNoMore;
}

// True when the host queued a Connection line of its own, which then stands alone.
bool HostGaveConnection(const LineList& head) {
  for (const std::string& line : head.Lines()) {
    if (ReceivedQueries::MatchHeader(line, kConnection)) return true;
  }
  return false;
}

// A peer whose last response has not left within its wait is not keeping up. When it then
// took nothing at all during that wait and since, or is far behind, and asks for more, it
// is not reading: a slow but reading peer always makes some progress in five seconds.
bool PeerStopsTakingResponses(const ConnectionRecord& entry) {
  return entry.SendLagging && entry.Unsent > 0 &&
         (!entry.SendProgressed || entry.Unsent > ResponseSender::kMaxBacklog);
}

// Traces the piece of a response from `from` to its end, as the peer will get it.
[[gnu::noinline]] void TraceTail(const std::string& response, std::size_t from,
                                 const TraceWriter& trace, int nCID) {
  std::string line = "--> ";
  line.append(std::string_view(response).substr(from));
  trace.Write(nCID, line);
}

// Appends the pieces to the response as one traced piece.
template <typename... Pieces>
void AppendPiece(std::string& response, const TraceWriter& trace, int nCID,
                 const Pieces&... pieces) {
  const std::size_t from = response.size();
  (response.append(std::string_view(pieces)), ...);
  if (trace.On(nCID)) TraceTail(response, from, trace, nCID);
}

// The answers that the component sends of its own to input it does not take, before it
// closes the connection; the reason phrases are the current ones (413 was "Request Entity
// Too Large" once, and the status table keeps that for the host's answers).
struct Refusal {
  int status;
  std::string_view code;
  std::string_view reason;
};
constexpr Refusal kRefusals[] = {
    {400, "400", "Bad Request"},
    {408, "408", "Request Timeout"},
    {413, "413", "Content Too Large"},
    {431, "431", "Request Header Fields Too Large"},
    {505, "505", "HTTP Version Not Supported"},
};

const Refusal& RefusalOf(int status) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.status == status) return refusal;
  }
  assert(false && "SendRefusal takes 400, 408, 413, 431 or 505");
  return kRefusals[0];
}

}  // namespace

std::string ResponseSender::ReasonPhrase(const std::string& code) {
  // Nearly every answer is a 200.
  if (code == "200") return "OK";
  const std::int16_t row = genlib::ListIndex(kStatusCodes, "|", code);
  if (row < 1) return "???";
  return std::string(genlib::GetField(kReasonPhrases, "|", row));
}

std::int16_t ResponseSender::SendResponse(std::int16_t nCID, const Variant& cStatus) {
  ConnectionRecord& entry = table_.At(nCID);
  if (nCID == 0) {
    throw AutomationError(errors::kWrongState,
                          "SendResponse needs a server connection (nCID 1 or more); "
                          "connection 0 is the client side");
  }
  if (entry.ConnectionId != nCID || server_.Element(nCID) == nullptr) {
    // Nothing is traced for a response that cannot go anywhere.
    throw AutomationError(errors::kNoSuchElement,
                          "Connection " + std::to_string(nCID) + " is closed; nothing was sent");
  }
  if (PeerStopsTakingResponses(entry)) {
    // Each answer would only pile up in memory behind the ones the peer does not take.
    output_.ClearOutput(nCID);
    server_.DropWithError(nCID, errors::kTimedOut,
                          entry.SendProgressed
                              ? "The peer is more than 16 MiB behind in taking its responses "
                                "and asks for more; the connection is closed"
                              : "The peer took nothing of its response for 5 seconds and asks "
                                "for more; the connection is closed");
    return 0;
  }
  std::size_t bodyLength = 0;
  for (const std::string& piece : entry.OutputBody.Lines())
    bodyLength += piece.size();
  if (bodyLength > 0x7fffffffu) {
    throw AutomationError(errors::kOverflow, "Overflow: the queued body is longer than 2 GiB");
  }

  std::string code = cStatus.IsEmpty() ? std::string() : cStatus.ToText();
  if (code.empty()) code = "200";
  // Decided for the request that this answers, before anything can run in between.
  const bool closes = AnswerEndsConnection(entry);

  std::size_t headLength = 0;
  for (const std::string& line : entry.OutputHead.Lines())
    headLength += line.size() + 2;
  std::string response;
  response.swap(spare_);
  response.clear();
  response.reserve(128 + headLength + bodyLength);
  AppendPiece(response, trace_, nCID, "HTTP/1.1 ", code, " ", ReasonPhrase(code), "\r\n");
  AppendPiece(response, trace_, nCID, "Date: ", CurrentHttpDate(), "\r\n");
  // Trace handlers may run between the lines: index afresh.
  const LineList& head = table_[nCID].OutputHead;
  for (std::size_t i = 1; i <= table_[nCID].OutputHead.Count(); ++i) {
    AppendPiece(response, trace_, nCID, head.Line(i), "\r\n");
  }
  // The peer learns that nothing more will be read, instead of sending its next request
  // into a connection that is closing.
  if (closes && !HostGaveConnection(table_[nCID].OutputHead)) {
    AppendPiece(response, trace_, nCID, "Connection: close\r\n");
  }
  // A length the host gives itself (the size of the file that a HEAD request asks about)
  // stands alone: a second, different Content-Length would make the response malformed.
  if (!HostGaveLength(table_[nCID].OutputHead)) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, bodyLength);
    AppendPiece(response, trace_, nCID, "Content-Length: ",
                std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), "\r\n");
  }
  AppendPiece(response, trace_, nCID, "\r\n");
  // Trace handlers may run between the pieces, and may even clear the queue: index afresh.
  const LineList& body = table_[nCID].OutputBody;
  for (std::size_t i = 1; i <= body.Count(); ++i) {
    AppendPiece(response, trace_, nCID, body.Line(i));
  }

  SocketControl* socket = server_.Element(nCID);
  if (socket == nullptr || table_[nCID].ConnectionId != nCID) {
    throw AutomationError(errors::kNoSuchElement,
                          "Connection " + std::to_string(nCID) + " is closed; nothing was sent");
  }
  socket->SendData(response);
  table_[nCID].Unsent += response.size();
  table_[nCID].SendProgressed = false;
  // A final answer lets the connection's next request be read; an interim one does not.
  const bool interim = code.size() == 3 && code[0] == '1' && code != "101";
  if (!interim) input_.Answered(nCID);
  if (response.capacity() <= kSpareCapacity) spare_.swap(response);

  // Wait for the socket to report the send complete. The entry may be freed, or even given
  // to a new connection, inside the wait: the serial number tells.
  struct Waiting {
    const ConnectionTable& table;
    std::int16_t nCID;
    std::uint32_t serial;
    bool Same() const { return table[nCID].Serial == serial && table[nCID].ConnectionId == nCID; }
  };
  const Waiting waiting{table_, nCID, table_[nCID].Serial};
  auto same = [&waiting] { return waiting.Same(); };
  table_[nCID].SendComplete = false;
  // Nested this deep, a wait would serve only its own connection and hold up all others
  // for as long as its peer takes nothing: the answer leaves in the background instead,
  // and the connection counts as lagging, as after a wait that passed.
  const bool wait = loop_.Depth() < MessageLoop::kMaxNesting;
  // One pointer in the condition, so that the std::function holding it allocates nothing.
  loop_.WaitFor([w = &waiting] { return !w->Same() || w->table[w->nCID].SendComplete; },
                std::chrono::milliseconds(wait ? kSendWaitMs : 0));
  if (!same()) return 0;  // the peer closed meanwhile; its end was reported then
  table_[nCID].SendLagging = !table_[nCID].SendComplete;
  if (table_[nCID].SendLagging && table_[nCID].PeerEnded) {
    // The peer has closed its side and did not take its answer within the wait: it will
    // send nothing more, and the answer is not worth holding the connection for.
    output_.ClearOutput(nCID);
    server_.FinishIfEnded(nCID, true);
    return 0;
  }

  output_.ClearOutput(nCID);
  if (closes) server_.Drop(nCID);
  return 0;
}

void ResponseSender::SendContinue(std::int16_t nCID) {
  if (server_.Element(nCID) == nullptr) return;
  std::string response;
  AppendPiece(response, trace_, nCID, "HTTP/1.1 100 Continue\r\n");
  AppendPiece(response, trace_, nCID, "\r\n");
  SendWithoutWaiting(nCID, response);
}

void ResponseSender::SendRefusal(std::int16_t nCID, int status) {
  if (server_.Element(nCID) == nullptr || !table_.Contains(nCID)) return;
  const Refusal& refusal = RefusalOf(status);
  const std::string_view reason = refusal.reason;
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, reason.size() + 2);
  std::string response;
  AppendPiece(response, trace_, nCID, "HTTP/1.1 ", refusal.code, " ", reason, "\r\n");
  AppendPiece(response, trace_, nCID, "Date: ", CurrentHttpDate(), "\r\n");
  AppendPiece(response, trace_, nCID, "Connection: close\r\n");
  AppendPiece(response, trace_, nCID, "Content-Type: text/plain\r\n");
  AppendPiece(response, trace_, nCID, "Content-Length: ",
              std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), "\r\n");
  AppendPiece(response, trace_, nCID, "\r\n");
  AppendPiece(response, trace_, nCID, reason, "\r\n");
  SendWithoutWaiting(nCID, response);
}

void ResponseSender::SendWithoutWaiting(std::int16_t nCID, const std::string& response) {
  // Trace handlers may have run; the connection may be gone.
  SocketControl* socket = server_.Element(nCID);
  if (socket == nullptr || !table_.Contains(nCID) || table_[nCID].ConnectionId != nCID) return;
  try {
    socket->SendData(response);
    table_[nCID].Unsent += response.size();
  } catch (const AutomationError&) {
    // The connection is going away; its close notice reports that. Nothing that a peer does
    // may raise an error into the host.
  }
}

}  // namespace netlace
