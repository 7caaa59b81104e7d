// Internal header: the server side's sockets and their notices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "transport/connection_timeouts.hpp"
#include "transport/socket_control.hpp"

namespace netlace {

/// Owns the server sockets: element 0 listens; element n carries server connection n. It
/// handles their notices: a connection request takes the lowest free entry and accepts into
/// it, received data goes to the input driver, send progress marks the entry's send complete,
/// a close frees the entry, an error becomes the Error event. It notes on the connection's
/// clock (ConnectionTimeouts) when bytes arrive and leave.
class ServerListener : public SocketNotices {
 public:
  ServerListener(MessageLoop& loop, ConnectionTable& table, const TraceWriter& trace,
                 const EventDispatch& events, InputDriver& input, ConnectionTimeouts& timeouts);
  ~ServerListener() override;

  /// The listener (element 0).
  SocketControl& Listener() noexcept { return *elements_[0]; }
  const SocketControl& Listener() const noexcept { return *elements_[0]; }
  /// Element n, or nullptr when it is not loaded.
  SocketControl* Element(int n) noexcept;
  /// Closes and unloads element n (n of 1 or more); nothing happens when it is not loaded.
  void Unload(int n);
  /// Ends connection n from our side: closes and unloads its element, frees the entry and
  /// raises Disconnected(n). Used after a response that closes and for malformed input.
  void Drop(int n);
  /// Closes connection n for the host: Drop() while the connection is open, nothing once it
  /// is closed. Error 9 for an n outside the table, 30006 for 0.
  void CloseConnection(int n);
  /// Drops connection n because of what its peer did: Error(n, number, description), then
  /// Disconnected(n), which the host gets even when its Error handler throws.
  void DropWithError(int n, int number, const std::string& description);

  /// Ends connection n as Drop() does if its peer has closed its side and nothing of the
  /// connection is under way any more (no answer going out, no parse of it running); with
  /// giveUp, also while an answer is still going out.
  void FinishIfEnded(int n, bool giveUp = false);
  /// Gives back what entry n holds beyond the small bound a freed entry keeps
  /// (ConnectionTable::Trim), if it is free, its end is reported and no parse of it runs.
  void TrimIfFree(int n);
  /// How many received bytes wait in connection n's socket (0 when it has none).
  std::int32_t BytesWaiting(int n);
  /// Moves the bytes waiting in connection n's socket into text.
  void TakeBytes(int n, std::string& text);
  /// Moves up to room bytes of connection n, those waiting and then the kernel's, to at
  /// (SocketControl::ReadInto); returns how many (0 when it has no socket).
  std::size_t ReadBytesInto(int n, char* at, std::size_t room);

  void OnConnectionRequest(SocketControl& socket, std::int32_t requestId) override;
  void OnConnect(SocketControl& socket) override;
  void OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) override;
  void OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                      std::int32_t bytesRemaining) override;
  void OnClose(SocketControl& socket) override;
  void OnError(SocketControl& socket, std::int16_t number, const std::string& description) override;

 private:
  // Unloaded elements wait here until no notice handler of theirs can still be running
  // further up the stack; a connection is often unloaded from inside its own notice.
  void Bury(std::unique_ptr<SocketControl> element);
  void EmptyGraveyard() noexcept;
  // Frees entry n and has it trimmed later.
  void Release(int n);
  // Trims entry n on the next turn of the loop: a host may read a closed connection's last
  // message until its handlers return to the loop, from its Disconnected event say.
  void TrimLater(int n);
  MessageLoop& loop_;
  ConnectionTable& table_;
  const TraceWriter& trace_;
  const EventDispatch& events_;
  InputDriver& input_;
  ConnectionTimeouts& timeouts_;
  std::vector<std::unique_ptr<SocketControl>> elements_;
  std::vector<std::unique_ptr<SocketControl>> graveyard_;
  // Posted tasks hold a weak reference: a task that runs after the listener is gone does
  // nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace netlace
