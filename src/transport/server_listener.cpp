// The server's sockets: accepting into the lowest free entry, received data into the parser,
// send progress, closes and errors.
#include "transport/server_listener.hpp"

#include <exception>
#include <string>

#include "control/component.hpp"
#include "netlace/automation_error.hpp"
#include "transport/message_loop_impl.hpp"

namespace netlace {

ServerListener::ServerListener(Component& component) : component_(component) {
  elements_.push_back(std::make_unique<SocketControl>(component.loop, this, 0));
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
  if (component_.loop.Depth() <= 1) graveyard_.clear();
}

void ServerListener::Unload(int n) {
  if (SocketControl* element = Element(n)) {
    (void)element;
    Bury(std::move(elements_[static_cast<std::size_t>(n)]));
  }
}

void ServerListener::Drop(int n) {
  Unload(n);
  component_.table.Release(n);
  component_.events.Disconnected(static_cast<std::int16_t>(n));
}

void ServerListener::DropWithError(int n, int number, const std::string& description) {
  Unload(n);
  // The entry is free at once, but not given out while the Error handler runs: a connection
  // accepted inside it (the handler may pump the loop) would otherwise take this entry, and
  // the Disconnected below would name the new connection.
  component_.table[n].Dropping = true;
  component_.table.Release(n);
  const auto nCID = static_cast<std::int16_t>(n);
  // The host keeps per-connection state of its own; it must learn of the end even when its
  // Error handler fails. The first exception goes on to the host.
  try {
    component_.events.Error(nCID, static_cast<std::int16_t>(number), description);
  } catch (...) {
    component_.table[n].Dropping = false;
    try {
      component_.events.Disconnected(nCID);
    } catch (...) {
    }
    throw;
  }
  component_.table[n].Dropping = false;
  component_.events.Disconnected(nCID);
}

void ServerListener::OnConnectionRequest(SocketControl& socket, std::int32_t requestId) {
  EmptyGraveyard();
  const int index = socket.Index();
  if (component_.trace.On(index)) {
    component_.trace.Write(index, "IPServer_ConnectionRequest(" + std::to_string(index) + ", " +
                                      std::to_string(requestId) + ")");
  }
  int n = 0;
  try {
    n = component_.table.TakeEntry(socket.RemoteHostIP());
  } catch (const AutomationError&) {
    // The table is full: the connection is not accepted, and the socket layer closes it once
    // this notice returns. A peer must not be able to raise an error into the host.
    return;
  }
  if (static_cast<std::size_t>(n) >= elements_.size())
    elements_.resize(static_cast<std::size_t>(n) + 1);
  elements_[static_cast<std::size_t>(n)] =
      std::make_unique<SocketControl>(component_.loop, this, static_cast<std::int16_t>(n));
  try {
    elements_[static_cast<std::size_t>(n)]->Accept(requestId);
  } catch (const AutomationError&) {
    // The peer went away before it could be accepted; the entry is free again rather than
    // held for a connection that will never send a close.
    Unload(n);
    component_.table.Release(n);
    return;
  }
  component_.events.Connected(static_cast<std::int16_t>(n));
}

void ServerListener::OnConnect(SocketControl& socket) {
  const int index = socket.Index();
  if (component_.trace.On(index)) {
    component_.trace.Write(index, "IPServer_Connect(" + std::to_string(index) + ")");
  }
  component_.events.Connected(static_cast<std::int16_t>(index));
}

void ServerListener::OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) {
  (void)bytesTotal;
  EmptyGraveyard();
  const int index = socket.Index();
  if (!component_.table.Contains(index)) return;
  const ConnectionRecord& entry = component_.table[index];
  // While a handler of this connection waits further up (SendResponse from its Request
  // event, say), what arrives is queued in the entry. A peer that goes on sending would
  // grow that queue without end, so past a bound the bytes stay in the socket: it stops
  // reading and the peer is held back. The outer parse takes them when it is done.
  if (entry.ParseDepth > 0 && entry.PendingInput.size() >= kMaxQueuedInput) return;
  Feed(socket, index);
}

bool ServerListener::Carries(int index, std::uint32_t serial) const {
  const ConnectionTable& table = component_.table;
  return table.Contains(index) && table[index].Serial == serial &&
         table[index].ConnectionId == index && index < static_cast<int>(elements_.size()) &&
         elements_[static_cast<std::size_t>(index)] != nullptr;
}

void ServerListener::Feed(SocketControl& first, int index) {
  SocketControl* socket = &first;
  // A local text: a nested notice of another connection must not overwrite the block that
  // an outer parse is still walking. Its storage goes back to the loop's spares at the end.
  struct Received {
    MessageLoop::Impl& loop;
    std::string text;
    ~Received() { loop.GiveBackText(text); }
  } local{component_.loop.impl(), {}};
  std::string& received = local.text;
  for (;;) {
    const std::uint32_t serial = component_.table[index].Serial;
    socket->GetData(received);
    try {
      component_.parser.ParseIncoming(static_cast<std::int16_t>(index), received);
    } catch (...) {
      ResumeLater(index, serial);
      throw;
    }
    // Bytes that notices inside the parse left in the socket (of this connection, or of one
    // that took the entry meanwhile) are taken now, unless this call is itself nested in a
    // parse of the entry, which will take them when it is done.
    if (component_.table[index].ParseDepth > 0) return;
    FinishIfEnded(index);
    if (component_.table[index].ConnectionId != index) return;
    socket = Element(index);
    if (socket == nullptr || socket->BytesReceived() == 0) return;
  }
}

void ServerListener::ResumeLater(int index, std::uint32_t serial) {
  if (!Carries(index, serial)) return;
  const bool waiting = !component_.table[index].PendingInput.empty() ||
                       component_.table[index].CompletionOwed != 0 ||
                       elements_[static_cast<std::size_t>(index)]->BytesReceived() > 0 ||
                       component_.table[index].PeerEnded;
  if (!waiting) return;
  component_.loop.Post([this, alive = std::weak_ptr<char>(alive_), index, serial] {
    if (alive.expired() || !Carries(index, serial)) return;
    if (component_.table[index].ParseDepth > 0) return;  // an outer parse will take it
    component_.parser.ParseIncoming(static_cast<std::int16_t>(index), std::string_view());
    if (Carries(index, serial) && component_.table[index].ParseDepth == 0) {
      SocketControl& socket = *elements_[static_cast<std::size_t>(index)];
      if (socket.BytesReceived() > 0) {
        Feed(socket, index);
      } else {
        FinishIfEnded(index);
      }
    }
  });
}

void ServerListener::FinishIfEnded(int n, bool giveUp) {
  if (!component_.table.Contains(n)) return;
  ConnectionRecord& entry = component_.table[n];
  if (!entry.PeerEnded || entry.ConnectionId != n) return;
  if (!giveUp && (entry.Unsent > 0 || entry.ParseDepth > 0)) return;
  entry.PeerEnded = false;
  Drop(n);
}

void ServerListener::OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                                    std::int32_t bytesRemaining) {
  const int index = socket.Index();
  if (component_.trace.On(index)) {
    component_.trace.Write(index, "IPServer_SendProgress(" + std::to_string(index) + ", " +
                                      std::to_string(bytesSent) + ", " +
                                      std::to_string(bytesRemaining) + ")");
  }
  if (!component_.table.Contains(index)) return;
  ConnectionRecord& entry = component_.table[index];
  if (bytesSent >= 1) {
    const auto sent = static_cast<std::uint64_t>(bytesSent);
    entry.Unsent = entry.Unsent > sent ? entry.Unsent - sent : 0;
    entry.SendProgressed = true;
    if (bytesRemaining == 0) {
      entry.SendComplete = true;
      entry.SendLagging = false;
      FinishIfEnded(index);
    }
  }
}

void ServerListener::OnClose(SocketControl& socket) {
  EmptyGraveyard();
  const int index = socket.Index();
  const bool held = index > 0 && component_.table.Contains(index) &&
                    component_.table[index].ConnectionId == index;
  const std::uint32_t serial = held ? component_.table[index].Serial : 0;
  if (component_.trace.On(index)) {
    component_.trace.Write(index, "IPServer_Close(" + std::to_string(index) + ")");
    // The trace handler may have ended this connection itself (a response that closes, say),
    // and reported that end; it is not reported twice.
    if (held && (component_.table[index].Serial != serial ||
                 component_.table[index].ConnectionId != index)) {
      return;
    }
  }
  if (index > 0 && component_.table.Contains(index) && component_.table[index].ConnectionId > 0) {
    ConnectionRecord& entry = component_.table[index];
    // A peer that has only closed its sending side still takes what it asked for: unloading
    // the socket now would cut off an answer on its way out, and lose the requests it sent
    // before the close that are still being parsed. The connection ends when both are done
    // (a broken connection, whose socket reported an error, ends at once).
    if (socket.State() == kStateClosing && (entry.Unsent > 0 || entry.ParseDepth > 0)) {
      entry.PeerEnded = true;
      return;
    }
    component_.table.Release(index);
    Unload(index);
  }
  component_.events.Disconnected(static_cast<std::int16_t>(index));
}

void ServerListener::OnError(SocketControl& socket, std::int16_t number,
                             const std::string& description) {
  component_.events.Error(socket.Index(), number, description);
}

}  // namespace netlace
