// Public header: the Netlace component, an HTTP/1.1 server on connections 1 and up and a
// synchronous HTTP/1.1 client on connection 0, driven by the host's message loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "netlace/export.hpp"
#include "netlace/message_loop.hpp"
#include "netlace/netlace_events.hpp"
#include "netlace/variant.hpp"

namespace netlace {

class Component;

/// One HTTP/1.1 endpoint. Every member runs on the thread of its MessageLoop. Members that
/// wait (Connect, Disconnect, SendResponse, SendMessage) pump that loop while they wait, so
/// events of any connection can be raised inside them. Every member may be called from those
/// events, except that Connect, Disconnect and SendMessage raise error 30007 while another of
/// the three is running further up the stack: connection 0 carries one call at a time.
class NETLACE_API Netlace {
 public:
  /// Creates an instance on a loop, with an optional event sink (replaceable later).
  explicit Netlace(MessageLoop& loop, NetlaceEvents* events = nullptr);
  /// Destroys the instance and with it every connection, without raising events. Called
  /// from inside one of the instance's own event handlers (or while one of its waits runs
  /// further up the stack), it returns at once: the instance raises no event any more,
  /// finishes the calls under way and is freed, with its connections, on the loop's next
  /// turn, which must come before the loop is destroyed.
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
  /// Queues one header line (without its line end) for the next message on nCID; a line
  /// with a carriage return or line feed in it is refused (error 30008).
  Variant AddHeader(std::int16_t nCID, const std::string& cHeadData);
  /// Queues one piece of body text for the next message on nCID.
  Variant AddMessage(std::int16_t nCID, const std::string& cMessage);
  /// Queues one piece of body text for the next message on nCID, taking over the storage of
  /// a large one (16 KiB or more) instead of copying it: `AddMessage(n, MessageBody(n))`
  /// copies the body once.
  Variant AddMessage(std::int16_t nCID, std::string&& cMessage);
  /// The number of header (and trailer) lines received in nCID's current or last message.
  std::int16_t HeadCount(std::int16_t nCID) const;
  /// The number of body elements received in nCID's current or last message.
  std::int16_t BodyCount(std::int16_t nCID) const;
  /// Throws away the header lines and body pieces queued on nCID.
  Variant ClearOutput(std::int16_t nCID);
  /// Opens the client connection to RemoteHost:RemotePort, waiting up to 10 seconds; one
  /// open to another target is closed first. Error 30007 inside another call on connection 0.
  Variant Connect();
  /// Closes the client connection, waiting up to 10 seconds; error 30007 inside another call
  /// on connection 0.
  Variant Disconnect();
  /// Closes server connection nCID from the host's side, with the events of a peer's close:
  /// Disconnected(nCID), once, and nothing more of the connection is read. Callable from any
  /// event, Transfer and Request included; does nothing when nCID is already closed. Error 9
  /// for an nCID outside the table, 30006 for 0 (the client closes with Disconnect).
  Variant CloseConnection(std::int16_t nCID);
  /// The value of the first received header line named cHeadName (any case), trimmed.
  std::string Header(std::int16_t nCID, const std::string& cHeadName) const;
  /// Received header line nLine (1 to HeadCount) of nCID, or the empty text.
  std::string HeadLine(std::int16_t nCID, std::int16_t nLine) const;
  /// Received body element nLine (1 to BodyCount) of nCID, or the empty text.
  std::string MessageLine(std::int16_t nCID, std::int16_t nLine) const;
  /// The peer address of server connection nCID, kept after it closes.
  std::string RemoteHostIP(std::int16_t nCID) const;
  /// Sends cMessage (a method and a path) with the queued lines on connection 0 and waits
  /// for the response; 0 when the request was sent, 1 when no connection could be made. A
  /// cMessage with a carriage return or line feed in it is refused (error 30008).
  /// Inside another call on connection 0 it raises error 30007, discarding the queued lines.
  std::int16_t SendMessage(const std::string& cMessage);
  /// Sends the queued response on server connection nCID with status cStatus (200 when
  /// empty), waits for it to leave, and closes the connection when the request asked so.
  /// Refused, with nothing sent: a status with a line end in it (30008), an answer that no
  /// request waits for (30009), a queued Content-Length that the body belies (30010).
  std::int16_t SendResponse(std::int16_t nCID, const Variant& cStatus = Variant());
  /// Starts the answer to the request on server connection nCID whose body the host then
  /// hands over piece by piece (SendPiece), as SendReady asks for it, and ends (EndResponse):
  /// for a body of any size in constant memory. Checks and sends the head as SendResponse
  /// does, with the host's queued Content-Length when it gave one (the pieces must then add up
  /// to it), otherwise with Transfer-Encoding: chunked (to a request older than HTTP/1.1 the
  /// body ends with the connection); the queued body pieces go first. Returns 0 at once,
  /// without waiting. An answer that carries no body (to HEAD, or a 204 or 304) is whole
  /// with its head: StartResponse then returns 1, and no SendReady, SendPiece or EndResponse
  /// follows (they would raise 30011). Refused, with nothing sent, as SendResponse refuses, for an
  /// interim status (30006), and while another body in pieces is under way on nCID (30011).
  std::int16_t StartResponse(std::int16_t nCID, const Variant& cStatus = Variant());
  /// Hands one piece of the body under way on nCID (StartResponse, or StartMessage on 0) to
  /// the socket, a chunk of its own under chunked coding; never waits: SendReady tells when
  /// the bytes handed over have left. An empty piece sends nothing. Error 30011 when no body is
  /// under way on nCID, 30010 when the piece goes past the stated Content-Length (nothing sent),
  /// 340 once the connection is closed.
  Variant SendPiece(std::int16_t nCID, const std::string& cData);
  /// Ends the body under way on server connection nCID: the pieces queued with AddMessage
  /// go out, then under chunked coding the last chunk with the lines queued with AddHeader
  /// since StartResponse as trailer lines. The connection's next request is read from now
  /// on, and the connection is closed (once its bytes have left) when the answer ends it.
  /// Returns 0 without waiting. Error 30011 when no body is under way; 30010 when the stated
  /// Content-Length was not reached: the connection is then closed (Disconnected), since its
  /// peer would wait for the rest.
  std::int16_t EndResponse(std::int16_t nCID);
  /// Starts a request on connection 0 whose body the host then hands over piece by piece
  /// (SendPiece(0, ...), as SendReady(0) asks for it), for an upload of any size: connects if
  /// needed, sends cMessage, the Host line and the queued lines, with Transfer-Encoding:
  /// chunked unless the host queued a Content-Length, and the queued body pieces; returns 0
  /// at once (1 when no connection could be made). A body in pieces to an HTTP/1.0 Version
  /// needs a queued Content-Length (30010). Error 30007 inside another call on connection 0,
  /// 30011 while a body is under way, 30008 for a line end in cMessage.
  std::int16_t StartMessage(const std::string& cMessage);
  /// Ends the request body begun with StartMessage (queued pieces, then the last chunk with
  /// the lines queued since as trailer lines) and waits for the response as SendMessage
  /// does, with the same results. Error 30011 when no body is under way, 30010 (and the
  /// connection closed) when a stated Content-Length was not reached.
  std::int16_t EndMessage();
  /// The exact bytes of the body received in nCID's current or last message.
  std::string MessageBody(std::int16_t nCID) const;
  /// Sets whether the bodies of the messages received on nCID (requests on a server
  /// connection, responses on 0) are stored (on, the default) or only reported: off, each
  /// element still arrives through Transfer, cut where a stored body is cut, and is dropped
  /// after the event, so a body of any size takes constant memory, and MaxBodySize /
  /// MaxResponseBodySize do not apply to it. The elements joined are then the exact body: a
  /// line's element keeps its line feed, and a chunk over 64 KiB arrives in pieces of 64 KiB.
  /// It settles the message whose StartTransfer has not yet returned (call it from Connected,
  /// Header or StartTransfer, or before SendMessage); a later call applies from the next
  /// message. A body to be stored whose Content-Length passes the limit is refused once
  /// StartTransfer has returned. The setting stays until changed; a new connection taking a server
  /// entry starts with on (connection 0 keeps it). Error 9 for an nCID outside the table.
  Variant StoreBody(std::int16_t nCID, bool on);
  /// False when the body of nCID's current or last message was not stored (MessageBody is
  /// then empty and BodyCount 0), and for an nCID outside the table; true before a message
  /// has been read.
  bool BodyStored(std::int16_t nCID) const;
  /// The version token (such as HTTP/1.1) of the last start line received on nCID, or the
  /// empty text (on connection 0 the same as ResponseVersion).
  std::string RequestVersion(std::int16_t nCID) const;
  /// The version token of the last response received on connection 0, or the empty text.
  std::string ResponseVersion() const;

  // Properties, in interface order.

  /// The listening port (0 until assigned).
  Variant LocalPort() const;
  /// Assigns the listening port and starts listening; ignored once a port is set. Port 0
  /// takes a free port that LocalPort() then reads.
  void LocalPort(const Variant& value);
  /// The local address the listener binds, as assigned (the empty text until then: every
  /// interface).
  Variant LocalAddress() const;
  /// Sets the address that LocalPort listens on: an IPv4 or IPv6 literal such as 127.0.0.1
  /// or ::1 (brackets allowed), or the empty text for every interface (IPv6 and IPv4 on one
  /// socket where the system allows it). Assigned before LocalPort (error 30006 after); an
  /// IPv6 address binds IPv6 alone; what is not an address raises 10022.
  void LocalAddress(const Variant& value);
  /// True when the listener shares its port with other listeners (SO_REUSEPORT).
  bool ReusePort() const;
  /// Makes the listener share LocalPort with the listeners of other instances that set it
  /// too, in this process or another (default false): the system then spreads the incoming
  /// connections across them, so a host can run one instance per thread, each on a
  /// MessageLoop of its own. Assigned before LocalPort (error 30006 after).
  void ReusePort(bool on);
  /// The host name or address that the client connects to.
  Variant RemoteHost() const;
  /// Sets the host name or address that the client connects to; a connection open to
  /// another one is closed by the next SendMessage or Connect.
  void RemoteHost(const Variant& value);
  /// The port that the client connects to.
  Variant RemotePort() const;
  /// Sets the port that the client connects to; a connection open to another one is closed
  /// by the next SendMessage or Connect.
  void RemotePort(const Variant& value);
  /// True when the last SendMessage's wait ended with a complete response.
  bool ResponseReceived() const;
  /// True when the last SendMessage's wait gave up.
  bool ResponseTimeout() const;
  /// Switches the trace lines of the client side on or off.
  void TraceClient(bool on);
  /// Switches the trace lines of server connections on or off.
  void TraceServer(bool on);
  /// The HTTP version that the client's request lines carry (HTTP/1.1 until set); a
  /// response never changes it (see ResponseVersion).
  Variant Version() const;
  /// Sets the HTTP version of the next request ("HTTP/" is put in front when missing).
  void Version(const Variant& value);
  /// The status code of the last response, as decimal text.
  std::string StatusCode() const;
  /// The reason phrase of the last response.
  std::string StatusDescription() const;
  /// Sets how many seconds of silence the next SendMessage waits for (10 again once one has
  /// taken it).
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
  /// The server's certificate file, or the empty text.
  Variant TlsCertificate() const;
  /// Names the PEM file of the server's certificate (its chain may follow it); assigned with
  /// TlsKey before LocalPort, it makes the listener a TLS listener. The file is read at once
  /// (error 32009); the empty text makes the listener plain again.
  void TlsCertificate(const Variant& value);
  /// The server's private key file, or the empty text.
  Variant TlsKey() const;
  /// Names the PEM file of the server's private key, without a passphrase; read at once
  /// (error 32010). LocalPort checks that it belongs to the certificate. Without it the
  /// certificate file must hold the key.
  void TlsKey(const Variant& value);
  /// True when the client connects with TLS (https).
  bool Secure() const;
  /// Makes the client connect with TLS 1.2 or newer (default false): the server's
  /// certificate chain must lead to a trusted authority (TlsCaFile, or the system's trust
  /// store) and name RemoteHost; SNI and ALPN http/1.1 are sent. An open client connection
  /// is closed.
  void Secure(bool on);
  /// The client's file of trusted CA certificates, or the empty text.
  Variant TlsCaFile() const;
  /// Names a PEM file of the CA certificates the client trusts in place of the system's
  /// trust store (error 32009 when it cannot be read); the empty text goes back to the store.
  void TlsCaFile(const Variant& value);
  /// True when the client does not check the server's certificate.
  bool TlsInsecure() const;
  /// Switches the check of the server's certificate off (true) or on (the default). Without
  /// it anybody on the way can read and change the traffic; the trace says so at each
  /// handshake.
  void TlsInsecure(bool on);
  /// The most bytes a request body may carry (64 MiB unless set): a request announcing or
  /// sending more is answered with 413 and its connection closed, with Error 31008. A body
  /// that is not stored (StoreBody) is not held to it.
  Variant MaxBodySize() const;
  /// Sets the request body limit in bytes, 1 to 2147483647; 0 sets the largest, 2147483647.
  /// A negative value raises error 380 and changes nothing.
  void MaxBodySize(const Variant& value);
  /// The most bytes a response body may carry on connection 0 (64 MiB unless set): past it
  /// the wait ends with Error 31008 and the connection is closed.
  Variant MaxResponseBodySize() const;
  /// Sets the response body limit as MaxBodySize sets the request body limit.
  void MaxResponseBodySize(const Variant& value);

 private:
  // The component's own tests reach the parts through this seam.
  friend struct NetlaceInternals;
  std::unique_ptr<Component> component_;
};

}  // namespace netlace
