// Public header: the Netlace component, an HTTP/1.1 server on connections 1 and up and a
// synchronous HTTP/1.1 client on connection 0, driven by the host's message loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "netlace/message_loop.hpp"
#include "netlace/netlace_events.hpp"
#include "netlace/variant.hpp"

namespace netlace {

class Component;

/// One HTTP/1.1 endpoint. Every member runs on the thread of its MessageLoop. Members that
/// wait (Connect, Disconnect, SendResponse, SendMessage) pump that loop while they wait, so
/// events of any connection can be raised inside them.
class Netlace {
 public:
  /// Creates an instance on a loop, with an optional event sink (replaceable later).
  explicit Netlace(MessageLoop& loop, NetlaceEvents* events = nullptr);
  /// Destroys the instance and with it every connection, without raising events.
  ~Netlace();
  Netlace(const Netlace&) = delete;
  Netlace& operator=(const Netlace&) = delete;

  /// Replaces the event sink; nullptr raises nothing.
  void SetEvents(NetlaceEvents* events);
  /// The current event sink (may be nullptr).
  NetlaceEvents* Events() const;
  /// The loop this instance belongs to.
  MessageLoop& Loop() const;

  // Methods, in interface order.

  /// Escapes cTrace, stamps it with the time and raises it as TraceClient (Index 0) or
  /// TraceServer (Index above 0) when tracing is on for that side.
  void WriteTraceMsg(std::int16_t Index, const std::string& cTrace);
  /// Queues one header line (without its line end) for the next message on nCID.
  Variant AddHeader(std::int16_t nCID, const std::string& cHeadData);
  /// Queues one piece of body text for the next message on nCID.
  Variant AddMessage(std::int16_t nCID, const std::string& cMessage);
  /// The number of header (and trailer) lines received in nCID's current or last message.
  std::int16_t HeadCount(std::int16_t nCID) const;
  /// The number of body elements received in nCID's current or last message.
  std::int16_t BodyCount(std::int16_t nCID) const;
  /// Throws away the header lines and body pieces queued on nCID.
  Variant ClearOutput(std::int16_t nCID);
  /// Opens the client connection to RemoteHost:RemotePort, waiting up to 10 seconds.
  Variant Connect();
  /// Closes the client connection, waiting up to 10 seconds.
  Variant Disconnect();
  /// The value of the first received header line named cHeadName (any case), trimmed.
  std::string Header(std::int16_t nCID, const std::string& cHeadName) const;
  /// Received header line nLine (1 to HeadCount) of nCID, or the empty text.
  std::string HeadLine(std::int16_t nCID, std::int16_t nLine) const;
  /// Received body element nLine (1 to BodyCount) of nCID, or the empty text.
  std::string MessageLine(std::int16_t nCID, std::int16_t nLine) const;
  /// The peer address of server connection nCID, kept after it closes.
  std::string RemoteHostIP(std::int16_t nCID) const;
  /// Sends cMessage (a method and a path) with the queued lines on connection 0 and waits
  /// for the response; 0 when the request was sent, 1 when no connection could be made.
  std::int16_t SendMessage(const std::string& cMessage);
  /// Sends the queued response on server connection nCID with status cStatus (200 when
  /// empty), waits for it to leave, and closes the connection when the request asked so.
  std::int16_t SendResponse(std::int16_t nCID, const Variant& cStatus = Variant());
  /// The exact bytes of the body received in nCID's current or last message.
  std::string MessageBody(std::int16_t nCID) const;
  /// The version token (such as HTTP/1.1) of the last start line received on nCID, or the
  /// empty text.
  std::string RequestVersion(std::int16_t nCID) const;

  // Properties, in interface order.

  /// The listening port (0 until assigned).
  Variant LocalPort() const;
  /// Assigns the listening port and starts listening; ignored once a port is set. Port 0
  /// takes a free port that LocalPort() then reads.
  void LocalPort(const Variant& value);
  /// The host name or address that the client connects to.
  Variant RemoteHost() const;
  /// Sets the host name or address that the client connects to.
  void RemoteHost(const Variant& value);
  /// The port that the client connects to.
  Variant RemotePort() const;
  /// Sets the port that the client connects to.
  void RemotePort(const Variant& value);
  /// True when the last SendMessage's wait ended with a complete response.
  bool ResponseReceived() const;
  /// True when the last SendMessage's wait gave up.
  bool ResponseTimeout() const;
  /// Switches the trace lines of the client side on or off.
  void TraceClient(bool on);
  /// Switches the trace lines of server connections on or off.
  void TraceServer(bool on);
  /// The HTTP version of connection 0: what the next request line carries.
  Variant Version() const;
  /// Sets the HTTP version of the next request ("HTTP/" is put in front when missing).
  void Version(const Variant& value);
  /// The status code of the last response, as decimal text.
  std::string StatusCode() const;
  /// The reason phrase of the last response.
  std::string StatusDescription() const;
  /// Sets how many seconds of silence the next response wait accepts (10 after each wait).
  void WaitTime(const Variant& value);
  /// How many seconds a response wait of SendMessage may last in all, however the server
  /// sends (a byte at a time, interim response after interim response); then the wait ends
  /// as with WaitTime (ResponseTimeout) and the connection is closed. 0: no limit. Default
  /// 300. A wait also ends so after more than 10 interim (1xx) responses.
  Variant MaxTime() const;
  /// Sets MaxTime (seconds, fractions allowed, 0 to 2147483; error 6 otherwise).
  void MaxTime(const Variant& value);
  /// True when the server refuses what HTTP/1.1 says a server must refuse, rather than
  /// reading it tolerantly (default false).
  bool Strict() const;
  /// Switches strict reading of requests on or off.
  void Strict(bool on);
  /// Seconds a server connection has to complete a request head, counted from its first
  /// byte (from the connection's start for its first request); then 408 and the close, or
  /// without any request the close, each with Error 10060. 0: no limit. Default 60.
  Variant HeadTimeout() const;
  /// Sets HeadTimeout (whole seconds, 0 or more; error 6 otherwise).
  void HeadTimeout(const Variant& value);
  /// Seconds a request body may go without a byte; then 408, Error 10060 and the close.
  /// 0: no limit. Default 60.
  Variant BodyTimeout() const;
  /// Sets BodyTimeout (whole seconds, 0 or more; error 6 otherwise).
  void BodyTimeout(const Variant& value);
  /// Seconds a server connection may wait for its peer after an answer: for the next request
  /// to begin (then it is closed, Disconnected only), or for the peer to take any of an
  /// answer that did not leave within its wait (then Error 10060 and the close). 0: no
  /// limit. Default 75.
  Variant IdleTimeout() const;
  /// Sets IdleTimeout (whole seconds, 0 or more; error 6 otherwise).
  void IdleTimeout(const Variant& value);

 private:
  // The component's own tests reach the parts through this seam.
  friend struct NetlaceInternals;
  std::unique_ptr<Component> component_;
};

}  // namespace netlace
