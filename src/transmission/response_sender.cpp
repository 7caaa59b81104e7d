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
#include "transmission/body_pieces.hpp"
#include "transmission/status_codes.hpp"

namespace netlace {
namespace {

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

constexpr std::string_view kConnection = "Connection";

// Refuses a Content-Length of the host's that would make the answer malformed: one on an
// answer that may carry none (1xx, 204), one that is no plain number or disagrees with
// another, or one that differs from the length of the body sent with it (a HEAD or 304
// answer sends none, and states the length that a GET would have had).
void CheckHostLength(const HostLength& length, int status, bool sendsBody, std::size_t bodyLength) {
  if (!length.given) return;
  std::string fault;
  if (ForbidsContentLength(status)) {
    fault = "A " + std::to_string(status) + " answer carries no Content-Length";
  } else if (!length.plain) {
    fault = "The queued Content-Length is not one plain decimal number";
  } else if (sendsBody && length.value != bodyLength) {
    fault = "The queued Content-Length says " + std::to_string(length.value) +
            ", but the queued body has " + std::to_string(bodyLength) + " bytes";
  } else {
    return;
  }
  throw AutomationError(errors::kLengthMismatch, fault + "; nothing was sent");
}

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

// Traces a piece of a response as the peer will get it. Head lines end in CR LF, which is
// put in in its escaped form rather than found and escaped. A piece of the sender's own
// (printable) is not looked through for bytes to escape.
[[gnu::noinline]] void TraceTail(std::string_view piece, const TraceWriter& trace, int nCID,
                                 bool own) {
  std::string_view end;
  if (piece.ends_with("\r\n")) {
    piece.remove_suffix(2);
    end = "[13][10]";
  }
  if (own) {
    trace.WritePrintable(nCID, "--> ", piece, end);
  } else {
    trace.Write(nCID, "--> ", piece, end);
  }
}

// Appends the pieces to the response as one traced piece; own: the pieces are the sender's
// own text (framing lines, the date), never the host's.
template <bool own = false, typename... Pieces>
void AppendPiece(std::string& response, const TraceWriter& trace, int nCID,
                 const Pieces&... pieces) {
  const std::size_t from = response.size();
  (response.append(std::string_view(pieces)), ...);
  if (trace.On(nCID)) TraceTail(std::string_view(response).substr(from), trace, nCID, own);
}

// The statuses of the answers that the component sends of its own to input it does not take,
// before it closes the connection.
[[maybe_unused]] constexpr bool IsRefusal(int status) {
  return status == 400 || status == 408 || status == 413 || status == 431 || status == 503 ||
         status == 505;
}

// The status that SendResponse is given, as the text that the status line carries.
std::string StatusText(const Variant& status) {
  std::string code = status.IsEmpty() ? std::string() : status.ToText();
  if (code.empty()) code = "200";
  return code;
}

}  // namespace

std::int16_t ResponseSender::SendResponse(std::int16_t nCID, const Variant& cStatus) {
  const Answer answer = Decide(nCID, cStatus, false);
  // One 100 per request: the client needs only one to send its body.
  if (answer.status == 100 && input_.Continued(nCID)) return 0;
  if (LetGoOfLaggard(nCID)) return 0;
  HandOver(nCID, answer);
  // A final answer lets the connection's next request be read; an interim one does not.
  if (!answer.interim) input_.Answered(nCID);
  if (answer.status == 100) input_.MarkContinued(nCID);
  AwaitSent(nCID, answer.closes);
  return 0;
}

ConnectionRecord& ResponseSender::HandOver(std::int16_t nCID, const Answer& answer) {
  std::string response;
  response.swap(spare_);
  TakenPieces taken;
  Build(nCID, answer, response, taken);
  SocketControl& socket = LiveSocket(nCID);
  // The large body pieces go to the socket as they are, between the bytes built around
  // them; all of it leaves in one write.
  std::size_t sent = response.size();
  std::size_t from = 0;
  for (auto& [at, piece] : taken) {
    sent += piece.size();
    socket.SendData(std::string_view(response).substr(from, at - from));
    socket.SendBuffer(std::move(piece));
    from = at;
  }
  socket.SendData(std::string_view(response).substr(from));
  ConnectionRecord& entry = table_[nCID];
  entry.Unsent += sent;
  entry.SendProgressed = false;
  if (response.capacity() <= kSpareCapacity) spare_.swap(response);
  return entry;
}

std::int16_t ResponseSender::StartResponse(std::int16_t nCID, const Variant& cStatus) {
  const Answer answer = Decide(nCID, cStatus, true);
  if (LetGoOfLaggard(nCID)) return 0;
  ConnectionRecord& entry = HandOver(nCID, answer);
  if (!answer.sendsBody) {
    // HEAD, 204 or 304: the head is the whole answer, and no piece is asked for.
    entry.OutputHead.Clear();
    entry.OutputBody.Clear();
    input_.Answered(nCID);
    if (answer.closes) server_.Drop(nCID);
    return 1;
  }
  BodyInPieces& pieces = entry.Pieces;
  pieces = BodyInPieces();
  pieces.active = true;
  pieces.sendsBody = answer.sendsBody;
  pieces.chunked = answer.chunked;
  pieces.counted = answer.stated.given;
  pieces.left = answer.stated.value;
  pieces.closes = answer.closes;
  // The head's leaving asks for the first piece.
  pieces.readyArmed = true;
  // What the host queued goes first; the lines queued from now on are the trailer.
  entry.OutputHead.Clear();
  LineList first = std::move(entry.OutputBody);
  entry.OutputBody.Clear();
  for (const std::string& piece : first.Lines())
    SendPiece(nCID, piece);
  return 0;
}

void ResponseSender::SendPiece(std::int16_t nCID, std::string_view data) {
  SocketControl& socket = PiecesSocket(nCID, "SendPiece");
  SendBodyPiece(table_[nCID], socket, trace_, nCID, data);
}

std::int16_t ResponseSender::EndResponse(std::int16_t nCID) {
  SocketControl& socket = PiecesSocket(nCID, "EndResponse");
  const bool closes = table_[nCID].Pieces.closes;
  LineList trailers = std::move(table_[nCID].OutputHead);
  table_[nCID].OutputHead.Clear();
  LineList last = std::move(table_[nCID].OutputBody);
  table_[nCID].OutputBody.Clear();
  for (const std::string& piece : last.Lines())
    SendBodyPiece(table_[nCID], socket, trace_, nCID, piece);
  try {
    SendBodyEnd(table_[nCID], socket, trace_, nCID, trailers);
  } catch (const AutomationError&) {
    // The peer would wait for the bytes that will never come.
    input_.Answered(nCID);
    server_.Drop(nCID);
    throw;
  }
  // The answer is whole: the connection's next request may be read now.
  input_.Answered(nCID);
  if (closes) {
    // The socket lets every byte leave before it shuts the connection down.
    server_.Drop(nCID);
  } else {
    server_.FinishIfEnded(nCID);
  }
  return 0;
}

SocketControl& ResponseSender::LiveSocket(std::int16_t nCID) {
  SocketControl* socket = server_.Element(nCID);
  if (socket == nullptr || table_[nCID].ConnectionId != nCID) {
    throw AutomationError(errors::kNoSuchElement,
                          "Connection " + std::to_string(nCID) + " is closed; nothing was sent");
  }
  return *socket;
}

SocketControl& ResponseSender::PiecesSocket(std::int16_t nCID, std::string_view call) {
  ConnectionRecord& entry = table_.At(nCID);
  if (nCID == 0) {
    throw AutomationError(errors::kWrongState,
                          std::string(call) + " on connection 0 belongs to StartMessage");
  }
  SocketControl& socket = LiveSocket(nCID);
  if (!entry.Pieces.active) {
    RefusePieces(nCID, std::string(call) +
                           " needs a body begun with StartResponse, and none is "
                           "under way");
  }
  return socket;
}

bool ResponseSender::LetGoOfLaggard(std::int16_t nCID) {
  ConnectionRecord& entry = table_[nCID];
  if (PeerStopsTakingResponses(entry)) {
    // Each answer would only pile up in memory behind the ones the peer does not take.
    output_.ClearOutput(nCID);
    server_.DropWithError(nCID, errors::kTimedOut,
                          entry.SendProgressed
                              ? "The peer is more than 16 MiB behind in taking its responses "
                                "and asks for more; the connection is closed"
                              : "The peer took nothing of its response for 5 seconds and asks "
                                "for more; the connection is closed");
    return true;
  }
  return false;
}

ResponseSender::Answer ResponseSender::Decide(std::int16_t nCID, const Variant& cStatus,
                                              bool inPieces) {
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
  Answer answer;
  answer.inPieces = inPieces;
  answer.code = StatusText(cStatus);
  OutputBuffer::RefuseLineEnds(answer.code, "SendResponse's status");
  if (entry.Pieces.active) {
    // Its bytes would land inside the body under way.
    RefusePieces(nCID,
                 "A body begun with StartResponse is under way (EndResponse ends it); "
                 "nothing was sent");
  }
  if (!input_.WaitsForAnswer(nCID)) {
    // An answer nobody asked for would be read by the peer as the answer to its next
    // request, and every answer after it would be one off.
    throw AutomationError(errors::kNoRequestWaits,
                          "No request on connection " + std::to_string(nCID) +
                              " waits for an answer (it has had its answer, or its request has "
                              "not come); nothing was sent");
  }
  for (const std::string& piece : entry.OutputBody.Lines())
    answer.bodyLength += piece.size();
  if (answer.bodyLength > 0x7fffffffu) {
    throw AutomationError(errors::kOverflow, "Overflow: the queued body is longer than 2 GiB");
  }
  const int status = StatusNumber(answer.code);
  answer.status = status;
  // An interim answer leaves the request waiting for its final one; 101 is final, since the
  // connection no longer speaks HTTP/1.1 after it.
  answer.interim = status >= 100 && status <= 199 && status != 101;
  // Decided for the request that this answers, before anything can run in between. An
  // interim answer never ends the connection: the final one is still to come.
  answer.closes = !answer.interim && AnswerEndsConnection(entry);
  // 1xx, 204 and 304 answers have no body, and neither has the answer to HEAD, which states
  // the length that a GET would have had instead (RFC 9110, sections 6.4.1 and 8.6).
  answer.sendsBody = !HasNoBody(status) && entry.RequestMethod != "HEAD";
  const HostLength hostLength = HostLengthOf(entry.OutputHead);
  if (inPieces) {
    if (answer.interim) {
      throw AutomationError(errors::kWrongState,
                            "StartResponse needs a final status; an interim one (" + answer.code +
                                ") goes with SendResponse; nothing was sent");
    }
    // The body is not there yet: its length is checked as the pieces come.
    CheckHostLength(hostLength, status, false, 0);
    answer.stated = hostLength;
    if (!hostLength.given && !HasNoBody(status)) {
      // Without a length the body is chunked; a peer older than HTTP/1.1 does not know
      // chunked coding, and its body ends with the connection.
      if (OlderThanHttp11(entry.ProtocolVersion)) {
        answer.closes = true;
      } else {
        answer.chunked = true;
      }
    }
    return answer;
  }
  CheckHostLength(hostLength, status, answer.sendsBody, answer.bodyLength);
  // A length the host gives itself (the size of the file that a HEAD request asks about)
  // stands alone: a second, different Content-Length would make the response malformed.
  answer.statesLength = !HasNoBody(status) && !hostLength.given;
  return answer;
}

void ResponseSender::Build(std::int16_t nCID, const Answer& answer, std::string& response,
                           TakenPieces& taken) {
  std::size_t length = 0;
  for (const std::string& line : table_[nCID].OutputHead.Lines())
    length += line.size() + 2;
  for (const std::string& piece : table_[nCID].OutputBody.Lines()) {
    if (answer.sendsBody && piece.size() < SocketControl::kTakeFrom) length += piece.size();
  }
  response.clear();
  response.reserve(128 + length);
  AppendPiece(response, trace_, nCID, "HTTP/1.1 ", answer.code, " ", ReasonPhrase(answer.code),
              "\r\n");
  AppendPiece<true>(response, trace_, nCID, "Date: ", CurrentHttpDate(), "\r\n");
  // Trace handlers may run between the lines: index afresh.
  const LineList& head = table_[nCID].OutputHead;
  for (std::size_t i = 1; i <= table_[nCID].OutputHead.Count(); ++i) {
    AppendPiece(response, trace_, nCID, head.Line(i), "\r\n");
  }
  // The peer learns that nothing more will be read, instead of sending its next request
  // into a connection that is closing.
  if (answer.closes && !HostGaveConnection(table_[nCID].OutputHead)) {
    AppendPiece<true>(response, trace_, nCID, "Connection: close\r\n");
  }
  if (answer.statesLength) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, answer.bodyLength);
    AppendPiece<true>(response, trace_, nCID, "Content-Length: ",
                      std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)),
                      "\r\n");
  }
  if (answer.chunked) {
    AppendPiece<true>(response, trace_, nCID, "Transfer-Encoding: chunked\r\n");
  }
  AppendPiece<true>(response, trace_, nCID, "\r\n");
  // A body in pieces follows the head on its own.
  if (answer.inPieces) return;
  // Trace handlers may run between the pieces, and may even clear the queue: index afresh.
  // A large piece is moved out of the queue (which is emptied once the answer is sent)
  // rather than copied.
  LineList& body = table_[nCID].OutputBody;
  for (std::size_t i = 1; answer.sendsBody && i <= body.Count(); ++i) {
    if (body.Line(i).size() < SocketControl::kTakeFrom) {
      AppendPiece(response, trace_, nCID, body.Line(i));
      continue;
    }
    taken.emplace_back(response.size(), body.Take(i));
    if (trace_.On(nCID)) TraceTail(taken.back().second, trace_, nCID, false);
  }
}

void ResponseSender::AwaitSent(std::int16_t nCID, bool closes) {
  // Wait for the socket to report the send complete. The entry may be freed, or even given
  // to a new connection, inside the wait: the serial number tells.
  struct Waiting {
    const ConnectionTable& table;
    std::int16_t nCID;
    std::uint32_t serial;
    bool Same() const { return table[nCID].Serial == serial && table[nCID].ConnectionId == nCID; }
  };
  const Waiting waiting{table_, nCID, table_[nCID].Serial};
  table_[nCID].SendComplete = false;
  // Nested this deep, a wait would serve only its own connection and hold up all others
  // for as long as its peer takes nothing: the answer leaves in the background instead,
  // and the connection counts as lagging, as after a wait that passed.
  const bool wait = loop_.Depth() < MessageLoop::kMaxNesting;
  // One pointer in the condition, so that the std::function holding it allocates nothing.
  loop_.WaitFor([w = &waiting] { return !w->Same() || w->table[w->nCID].SendComplete; },
                std::chrono::milliseconds(wait ? kSendWaitMs : 0));
  if (!waiting.Same()) return;  // the peer closed meanwhile; its end was reported then
  table_[nCID].SendLagging = !table_[nCID].SendComplete;
  if (table_[nCID].SendLagging && table_[nCID].PeerEnded) {
    // The peer has closed its side and did not take its answer within the wait: it will
    // send nothing more, and the answer is not worth holding the connection for.
    output_.ClearOutput(nCID);
    server_.FinishIfEnded(nCID, true);
    return;
  }
  output_.ClearOutput(nCID);
  if (closes) server_.Drop(nCID);
}

void ResponseSender::SendContinue(std::int16_t nCID) {
  if (server_.Element(nCID) == nullptr) return;
  // Marked before the trace handlers can run, while the entry surely carries the request.
  input_.MarkContinued(nCID);
  std::string response;
  AppendPiece(response, trace_, nCID, "HTTP/1.1 100 Continue\r\n");
  AppendPiece(response, trace_, nCID, "\r\n");
  SendWithoutWaiting(nCID, response);
}

void ResponseSender::SendRefusal(std::int16_t nCID, int status) {
  if (server_.Element(nCID) == nullptr || !table_.Contains(nCID)) return;
  assert(IsRefusal(status) && "SendRefusal takes 400, 408, 413, 431, 503 or 505");
  const std::string_view reason = ReasonPhrase(status);
  char code[4];
  const auto codeEnd = std::to_chars(code, code + sizeof code, status);
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, reason.size() + 2);
  std::string response;
  AppendPiece(response, trace_, nCID, "HTTP/1.1 ",
              std::string_view(code, static_cast<std::size_t>(codeEnd.ptr - code)), " ", reason,
              "\r\n");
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
