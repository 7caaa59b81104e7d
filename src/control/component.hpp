// Internal header: one Netlace instance with all its parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/connection_table.hpp"
#include "control/event_dispatch.hpp"
#include "control/trace_writer.hpp"
#include "netlace/message_loop.hpp"
#include "reception/incoming_parser.hpp"
#include "reception/parser_observer.hpp"
#include "reception/received_queries.hpp"
#include "transmission/client_connection.hpp"
#include "transmission/client_request.hpp"
#include "transmission/output_buffer.hpp"
#include "transmission/response_sender.hpp"
#include "transport/server_listener.hpp"
#include "transport/socket_control.hpp"

namespace netlace {

/// The instance behind the public Netlace class: the connection table, the trace switches,
/// the parser, the sockets and the parts that send. The parts reach each other through it.
class Component : public ParserObserver {
 public:
  Component(MessageLoop& loop, NetlaceEvents* events);
  ~Component() override;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  /// Assigns the listening port once and starts listening.
  void AssignLocalPort(std::int32_t port);

  // ParserObserver
  void ContinueExpected(std::int16_t nCID) override;
  void Malformed(std::int16_t nCID, int number, const std::string& description) override;

  MessageLoop& loop;
  EventDispatch events;
  TraceWriter trace;
  ConnectionTable table;
  IncomingParser parser;
  ReceivedQueries queries;
  OutputBuffer output;
  ServerListener server;
  ResponseSender sender;
  ClientConnection client;
  ClientRequest request;
  // Server connections refuse what a server must refuse, instead of reading it tolerantly.
  bool strict = false;
};

}  // namespace netlace
