// Internal header: one Netlace instance with all its parts, wired together.
#pragma once

#include <cstdint>
#include <string>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/input_driver.hpp"
#include "reception/input_owner.hpp"
#include "reception/received_queries.hpp"
#include "transmission/client_connection.hpp"
#include "transmission/client_request.hpp"
#include "transmission/output_buffer.hpp"
#include "transmission/response_sender.hpp"
#include "transport/connection_timeouts.hpp"
#include "transport/server_listener.hpp"
#include "transport/tls_settings.hpp"

namespace netlace {

/// The instance behind the public Netlace class. It owns the parts and hands each the few
/// others it works with; it is itself the owner the input driver reports to, and routes each
/// report to the client side (connection 0) or the server side; and it ends the server
/// connections whose time limit has passed.
class Component : public InputOwner, public ConnectionTimeouts::Owner {
 public:
  Component(MessageLoop& loop, NetlaceEvents* events);
  ~Component() override;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  /// Assigns the listening port once and starts listening.
  void AssignLocalPort(std::int32_t port);
  /// Sets the listener's local address; error 30006 once it listens.
  void AssignLocalAddress(const std::string& address);
  /// Sets whether the listener shares its port (SO_REUSEPORT); error 30006 once it listens.
  void AssignReusePort(bool on);

  /// Lets go of an instance whose Netlace object is being destroyed while calls of it run
  /// (from inside one of its event handlers, or while one of its waits runs further up): it
  /// raises no event any more, the calls under way finish, and once the last has returned
  /// the instance deletes itself on the loop's next turn.
  void Orphan();

  // InputOwner
  std::int32_t InputWaiting(std::int16_t nCID) override;
  void TakeInput(std::int16_t nCID, std::string& text) override;
  std::size_t ReadInput(std::int16_t nCID, char* at, std::size_t room) override;
  void ContinueExpected(std::int16_t nCID) override;
  void Malformed(std::int16_t nCID, int number, const std::string& description,
                 std::int16_t status) override;
  void InputDrained(std::int16_t nCID) override;

  // ConnectionTimeouts::Owner
  void Lapsed(std::int16_t nCID, ConnectionTimeouts::Lapse lapse,
              const std::string& description) override;

  MessageLoop& loop;
  EventDispatch events;
  TraceWriter trace;
  ConnectionTable table;
  InputDriver input;
  ReceivedQueries queries;
  OutputBuffer output;
  ConnectionTimeouts timeouts;
  ServerListener server;
  ResponseSender sender;
  ClientConnection client;
  ClientRequest request;
  TlsSettings tls;
};

}  // namespace netlace
