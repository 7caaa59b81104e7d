// The server's sockets: accepting into the lowest free entry, received data into the parser,
// send progress, closes and errors.
#include "transport/server_listener.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "netlace/automation_error.hpp"

namespace netlace {

ServerListener::ServerListener(MessageLoop& loop, ConnectionTable& table, const TraceWriter& trace,
                               const EventDispatch& events, InputDriver& input,
                               ConnectionTimeouts& timeouts)
    : loop_(loop),
      table_(table),
      trace_(trace),
      events_(events),
      input_(input),
      timeouts_(timeouts) {
  elements_.push_back(std::make_unique<SocketControl>(loop, this, 0));
}

ServerListener::~ServerListener() = default;

SocketControl* ServerListener::Element(int n) noexcept {
  if (n < 1 || n >= static_cast<int>(elements_.size())) return nullptr;
  return elements_[static_cast<std::size_t>(n)].get();
}

void ServerListener::Bury(std::unique_ptr<SocketControl> element) {
  element->Close();
  graveyard_.push_back(std::move(element));
}

void ServerListener::EmptyGraveyard() noexcept {
  // Only the outermost notice may free sockets: below it, a handler of a buried socket may
  // still be on the stack.
  if (loop_.Depth() <= 1) graveyard_.clear();
}

void ServerListener::Unload(int n) {
  if (SocketControl* element = Element(n)) {
    (void)element;
    Bury(std::move(elements_[static_cast<std::size_t>(n)]));
  }
}

void ServerListener::Release(int n) {
  table_.Release(n);
  TrimLater(n);
}

void ServerListener::TrimLater(int n) {
  // Most connections end holding little; they cost no task.
  if (!table_.Contains(n) || table_.Footprint(n) <= ConnectionTable::kKeptAfterRelease) return;
  loop_.Post([this, alive = std::weak_ptr<char>(alive_), n] {
    if (!alive.expired()) TrimIfFree(n);
  });
}

void ServerListener::TrimIfFree(int n) {
  if (!table_.Contains(n)) return;
  const ConnectionRecord& entry = table_[n];
  // An entry that a parse still walks is trimmed when that parse is done and its input is
  // drained; one whose end is being reported, when that is over.
  if (n < 1 || entry.ConnectionId != 0 || entry.Dropping || entry.ParseDepth > 0) return;
  table_.Trim(n);
}

void ServerListener::Drop(int n) {
  Unload(n);
  Release(n);
  events_.Disconnected(static_cast<std::int16_t>(n));
}

void ServerListener::CloseConnection(int n) {
  table_.At(n);
  if (n == 0) {
    throw AutomationError(errors::kWrongState,
                          "CloseConnection needs a server connection (nCID 1 or more); the client "
                          "side closes with Disconnect");
  }
  // A connection that already ended (its peer closed it, or it was dropped, and its end may
  // still be being reported) is not ended again.
  if (table_[n].ConnectionId != n) return;
  Drop(n);
}

void ServerListener::DropWithError(int n, int number, const std::string& description) {
  Unload(n);
  // The entry is free at once, but not given out while the Error handler runs: a connection
  // accepted inside it (the handler may pump the loop) would otherwise take this entry, and
  // the Disconnected below would name the new connection.
  table_[n].Dropping = true;
  table_.Release(n);
  const auto nCID = static_cast<std::int16_t>(n);
  // The host keeps per-connection state of its own; it must learn of the end even when its
  // Error handler fails. The first exception goes on to the host.
  try {
    events_.Error(nCID, static_cast<std::int16_t>(number), description);
  } catch (...) {
    table_[n].Dropping = false;
    TrimLater(n);
    try {
      events_.Disconnected(nCID);
    } catch (...) {
    }
    throw;
  }
  table_[n].Dropping = false;
  TrimLater(n);
  events_.Disconnected(nCID);
}

void ServerListener::OnConnectionRequest(SocketControl& socket, std::int32_t requestId) {
  EmptyGraveyard();
  const int index = socket.Index();
  if (trace_.On(index)) {
    trace_.Write(index, "IPServer_ConnectionRequest(" + std::to_string(index) + ", " +
                            std::to_string(requestId) + ")");
  }
  int n = 0;
  try {
    n = table_.TakeEntry(socket.RemoteHostIP());
  } catch (const AutomationError&) {
    // The table is full: the connection is not accepted, and the socket layer closes it once
    // this notice returns. A peer must not be able to raise an error into the host.
    return;
  }
  if (static_cast<std::size_t>(n) >= elements_.size())
    elements_.resize(static_cast<std::size_t>(n) + 1);
  elements_[static_cast<std::size_t>(n)] =
      std::make_unique<SocketControl>(loop_, this, static_cast<std::int16_t>(n));
  try {
    elements_[static_cast<std::size_t>(n)]->Accept(requestId);
  } catch (const AutomationError&) {
    // The peer went away before it could be accepted; the entry is free again rather than
    // held for a connection that will never send a close.
    Unload(n);
    Release(n);
    return;
  }
  timeouts_.Started(table_[n]);
  events_.Connected(static_cast<std::int16_t>(n));
}

void ServerListener::OnConnect(SocketControl& socket) {
  const int index = socket.Index();
  if (trace_.On(index)) {
    trace_.Write(index, "IPServer_Connect(" + std::to_string(index) + ")");
  }
  events_.Connected(static_cast<std::int16_t>(index));
}

void ServerListener::OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) {
  (void)bytesTotal;
  EmptyGraveyard();
  const int index = socket.Index();
  if (table_.Contains(index) && table_[index].ConnectionId == index) {
    timeouts_.Arrived(table_[index]);
  }
  input_.DataArrived(socket.Index());
}

std::int32_t ServerListener::BytesWaiting(int n) {
  SocketControl* socket = Element(n);
  return socket != nullptr ? socket->BytesReceived() : 0;
}

void ServerListener::TakeBytes(int n, std::string& text) {
  if (SocketControl* socket = Element(n)) {
    socket->GetData(text);
  } else {
    text.clear();
  }
}

std::size_t ServerListener::ReadBytesInto(int n, char* at, std::size_t room) {
  SocketControl* socket = Element(n);
  if (socket == nullptr) return 0;
  const std::size_t got = socket->ReadInto(at, room);
  // Bytes read without a DataArrival notice count as arrived all the same.
  if (got > 0 && table_.Contains(n) && table_[n].ConnectionId == n) timeouts_.Arrived(table_[n]);
  return got;
}

void ServerListener::FinishIfEnded(int n, bool giveUp) {
  if (!table_.Contains(n)) return;
  ConnectionRecord& entry = table_[n];
  if (!entry.PeerEnded || entry.ConnectionId != n) return;
  // A body in pieces still under way goes on: a peer that closed only its sending side reads on.
  if (!giveUp &&
      (entry.Unsent > 0 || entry.Pieces.active || input_.Parsing(static_cast<std::int16_t>(n)))) {
    return;
  }
  entry.PeerEnded = false;
  Drop(n);
}

void ServerListener::OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                                    std::int32_t bytesRemaining) {
  const int index = socket.Index();
  if (trace_.On(index)) {
    // Built on the stack: a traced server writes this line for every send.
    constexpr std::string_view kName = "IPServer_SendProgress(";
    char text[kName.size() + 3 * 12 + 5];
    char* const limit = text + sizeof text;
    char* end = std::copy(kName.begin(), kName.end(), text);
    end = std::to_chars(end, limit, index).ptr;
    for (const std::int32_t value : {bytesSent, bytesRemaining}) {
      *end++ = ',';
      *end++ = ' ';
      end = std::to_chars(end, limit, value).ptr;
    }
    *end++ = ')';
    trace_.Write(index, std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  if (!table_.Contains(index)) return;
  ConnectionRecord& entry = table_[index];
  if (bytesSent >= 1) {
    const auto sent = static_cast<std::uint64_t>(bytesSent);
    entry.Unsent = entry.Unsent > sent ? entry.Unsent - sent : 0;
    entry.SendProgressed = true;
    timeouts_.Sent(entry, bytesRemaining == 0);
    if (bytesRemaining == 0) {
      entry.SendComplete = true;
      entry.SendLagging = false;
    }
    if (entry.Pieces.active && entry.Pieces.readyArmed && entry.Unsent < BodyInPieces::kRoom) {
      // The body under way has room: the host's next piece is asked for, once per piece.
      entry.Pieces.readyArmed = false;
      const std::uint32_t serial = entry.Serial;
      events_.SendReady(static_cast<std::int16_t>(index));
      if (!table_.Contains(index) || table_[index].Serial != serial) return;
    }
    if (bytesRemaining == 0) FinishIfEnded(index);
  }
}

void ServerListener::OnClose(SocketControl& socket) {
  EmptyGraveyard();
  const int index = socket.Index();
  const bool held = index > 0 && table_.Contains(index) && table_[index].ConnectionId == index;
  const std::uint32_t serial = held ? table_[index].Serial : 0;
  if (trace_.On(index)) {
    trace_.Write(index, "IPServer_Close(" + std::to_string(index) + ")");
    // The trace handler may have ended this connection itself (a response that closes, say),
    // and reported that end; it is not reported twice.
    if (held && (table_[index].Serial != serial || table_[index].ConnectionId != index)) {
      return;
    }
  }
  if (index > 0 && table_.Contains(index) && table_[index].ConnectionId > 0) {
    ConnectionRecord& entry = table_[index];
    // A peer that has only closed its sending side still takes what it asked for: unloading
    // the socket now would cut off an answer on its way out, and lose the requests it sent
    // before the close that are still being parsed. The connection ends when both are done
    // (a broken connection, whose socket reported an error, ends at once).
    if (socket.State() == kStateClosing && (entry.Unsent > 0 || entry.Pieces.active ||
                                            input_.Parsing(static_cast<std::int16_t>(index)))) {
      entry.PeerEnded = true;
      return;
    }
    Release(index);
    Unload(index);
  }
  events_.Disconnected(static_cast<std::int16_t>(index));
}

void ServerListener::OnError(SocketControl& socket, std::int16_t number,
                             const std::string& description) {
  events_.Error(socket.Index(), number, description);
}

}  // namespace netlace
