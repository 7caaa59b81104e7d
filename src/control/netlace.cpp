// The public Netlace class: every member hands over to the part that implements it. The
// members that wait hold a CallDepth::Scope, taken before anything else: a handler that
// their wait runs may destroy this object, and the instance must outlive the wait.
#include "netlace/component.hpp"

#include <string>
#include <utility>

#include "control/component.hpp"
#include "netlace/automation_error.hpp"

namespace netlace {

// Builds the one Component that the other members reach through component_. It sits behind a
// unique_ptr rather than as a plain member so that the destructor can let go of it and leave it
// alive after this object. The loop comes in by reference and Loop() hands a reference back.
Netlace::Netlace(MessageLoop& loop, NetlaceEvents* events)
    : component_(std::make_unique<Component>(loop, events)) {}

// When no call is running, the unique_ptr deletes the component at the end of this destructor.
// When one is, release() leaves component_ null, so the member's own destruction deletes nothing
// and the component is left to outlive this object.
Netlace::~Netlace() {
  // Destroyed from inside one of its own event handlers, or while a wait of it runs further
  // up the stack: the instance's code below that call still has to unwind, so the instance
  // outlives this object, silent, until it has.
  if (component_->events.Calls().Busy()) component_.release()->Orphan();
}

// The sink is kept as a bare pointer that the dispatcher does not delete, so the host must keep it
// alive while it is set. Raise() reads the pointer afresh for each event: a handler that is
// running finishes on the old sink, the next event goes to the new one, and nullptr turns events
// off.
void Netlace::SetEvents(NetlaceEvents* events) {
  component_->events.SetSink(events);
}
NetlaceEvents* Netlace::Events() const {
  return component_->events.Sink();
}
MessageLoop& Netlace::Loop() const {
  return component_->loop;
}

void Netlace::WriteTraceMsg(std::int16_t Index, const std::string& cTrace) {
  component_->trace.Write(Index, cTrace);
}

// Members with no result of their own, like this one, return a default-constructed Variant.
Variant Netlace::AddHeader(std::int16_t nCID, const std::string& cHeadData) {
  component_->output.AddHeader(nCID, cHeadData);
  return Variant();
}

Variant Netlace::AddMessage(std::int16_t nCID, const std::string& cMessage) {
  component_->output.AddMessage(nCID, cMessage);
  return Variant();
}

Variant Netlace::AddMessage(std::int16_t nCID, std::string&& cMessage) {
  // Inside the function cMessage is a named variable and so an lvalue; without std::move the text
  // would be passed on as a const reference and a large body copied.
  component_->output.AddMessage(nCID, std::move(cMessage));
  return Variant();
}

std::int16_t Netlace::HeadCount(std::int16_t nCID) const {
  return component_->queries.HeadCount(nCID);
}

std::int16_t Netlace::BodyCount(std::int16_t nCID) const {
  return component_->queries.BodyCount(nCID);
}

Variant Netlace::ClearOutput(std::int16_t nCID) {
  component_->output.ClearOutput(nCID);
  return Variant();
}

Variant Netlace::Connect() {
  // Locals are destroyed in reverse order, so call ends before running does, while the instance
  // still counts as busy. Keep this order, and touch neither this nor component_ after the wait: a
  // handler may have destroyed the Netlace object by then, and only the component itself is still
  // there.
  CallDepth::Scope running(component_->events.Calls());
  ClientConnection::HostCall call(component_->client);
  component_->client.Connect();
  return Variant();
}

Variant Netlace::Disconnect() {
  // The same two guards in the same order as in Connect(), for the same reason.
  CallDepth::Scope running(component_->events.Calls());
  ClientConnection::HostCall call(component_->client);
  component_->client.Disconnect();
  return Variant();
}

Variant Netlace::CloseConnection(std::int16_t nCID) {
  component_->server.CloseConnection(nCID);
  return Variant();
}

std::string Netlace::Header(std::int16_t nCID, const std::string& cHeadName) const {
  return component_->queries.Header(nCID, cHeadName);
}

std::string Netlace::HeadLine(std::int16_t nCID, std::int16_t nLine) const {
  return component_->queries.HeadLine(nCID, nLine);
}

std::string Netlace::MessageLine(std::int16_t nCID, std::int16_t nLine) const {
  return component_->queries.MessageLine(nCID, nLine);
}

std::string Netlace::RemoteHostIP(std::int16_t nCID) const {
  return component_->queries.RemoteHostIP(nCID);
}

std::int16_t Netlace::SendMessage(const std::string& cMessage) {
  CallDepth::Scope running(component_->events.Calls());
  // The result is evaluated before running is destroyed, so it is already in the caller's hands
  // when the instance stops counting as busy.
  return component_->request.SendMessage(cMessage);
}

std::int16_t Netlace::SendResponse(std::int16_t nCID, const Variant& cStatus) {
  CallDepth::Scope running(component_->events.Calls());
  return component_->sender.SendResponse(nCID, cStatus);
}

std::int16_t Netlace::StartResponse(std::int16_t nCID, const Variant& cStatus) {
  CallDepth::Scope running(component_->events.Calls());
  return component_->sender.StartResponse(nCID, cStatus);
}

Variant Netlace::SendPiece(std::int16_t nCID, const std::string& cData) {
  CallDepth::Scope running(component_->events.Calls());
  // Entry 0 of the table is the client, so its piece belongs to the request being sent; with any
  // other identifier, say 3, the piece belongs to the response on that server connection.
  if (nCID == 0) {
    component_->request.SendPiece(cData);
  } else {
    component_->sender.SendPiece(nCID, cData);
  }
  return Variant();
}

std::int16_t Netlace::EndResponse(std::int16_t nCID) {
  CallDepth::Scope running(component_->events.Calls());
  return component_->sender.EndResponse(nCID);
}

std::int16_t Netlace::StartMessage(const std::string& cMessage) {
  CallDepth::Scope running(component_->events.Calls());
  return component_->request.StartMessage(cMessage);
}

std::int16_t Netlace::EndMessage() {
  CallDepth::Scope running(component_->events.Calls());
  return component_->request.EndMessage();
}

std::string Netlace::MessageBody(std::int16_t nCID) const {
  return component_->queries.MessageBody(nCID);
}

Variant Netlace::StoreBody(std::int16_t nCID, bool on) {
  component_->input.StoreBody(nCID, on);
  return Variant();
}

bool Netlace::BodyStored(std::int16_t nCID) const {
  return component_->input.BodyStored(nCID);
}

std::string Netlace::RequestVersion(std::int16_t nCID) const {
  // The table's operator[] does not check its index, hence Contains() first. With an upper bound
  // of 3, both 4 and -1 give the empty text here, where At() would throw. A released connection's
  // version can still be read until its entry is trimmed or taken again.
  const ConnectionTable& table = component_->table;
  return table.Contains(nCID) ? table[nCID].ProtocolVersion : std::string();
}

std::string Netlace::ResponseVersion() const {
  // Entry 0 is made by the table's constructor and the table never shrinks, so this index needs no
  // check.
  return component_->table[0].ProtocolVersion;
}

Variant Netlace::LocalPort() const {
  return Variant(component_->server.Listener().LocalPort());
}

void Netlace::LocalPort(const Variant& value) {
  // The conversion comes first: a value that is not a number touches no socket.
  const std::int32_t port = value.ToLong();
  component_->AssignLocalPort(port);
}

Variant Netlace::LocalAddress() const {
  return Variant(component_->server.Listener().LocalAddress());
}

void Netlace::LocalAddress(const Variant& value) {
  component_->AssignLocalAddress(value.ToText());
}

bool Netlace::ReusePort() const {
  return component_->server.Listener().ReusePort();
}

void Netlace::ReusePort(bool on) {
  component_->AssignReusePort(on);
}

Variant Netlace::RemoteHost() const {
  return Variant(component_->client.Socket().RemoteHost());
}

void Netlace::RemoteHost(const Variant& value) {
  component_->client.Socket().RemoteHost(value.ToText());
}

Variant Netlace::RemotePort() const {
  return Variant(component_->client.Socket().RemotePort());
}

void Netlace::RemotePort(const Variant& value) {
  component_->client.Socket().RemotePort(value.ToLong());
}

bool Netlace::ResponseReceived() const {
  return component_->table[0].ResponseReceived;
}
bool Netlace::ResponseTimeout() const {
  return component_->table[0].ResponseTimeout;
}
void Netlace::TraceClient(bool on) {
  component_->trace.SetClient(on);
}
void Netlace::TraceServer(bool on) {
  component_->trace.SetServer(on);
}

Variant Netlace::Version() const {
  return Variant(component_->request.Version());
}

void Netlace::Version(const Variant& value) {
  std::string text = value.ToText();
  // Accepts the bare number as well as the full form: "1.1" becomes "HTTP/1.1", while "HTTP/1.0"
  // stays as it is. compare() stops at the end of a shorter text, so no length check is needed.
  if (text.compare(0, 4, "HTTP") != 0) text.insert(0, "HTTP/");
  component_->request.Version(std::move(text));
}

std::string Netlace::StatusCode() const {
  // Every status a response carries has three digits (the parser refuses any other).
  const int code = component_->table[0].StatusCode;
  if (code >= 100 && code <= 999) {
    // For 404 the digits are 404 / 100 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4. A code outside 100
    // to 999, such as 0, takes the general conversion below.
    const char digits[3] = {static_cast<char>('0' + code / 100),
                            static_cast<char>('0' + code / 10 % 10),
                            static_cast<char>('0' + code % 10)};
    // The array has no terminating zero, so the length must be given.
    return std::string(digits, 3);
  }
  return std::to_string(code);
}

std::string Netlace::StatusDescription() const {
  return component_->table[0].StatusDescription;
}

void Netlace::WaitTime(const Variant& value) {
  // Replaces the 10 seconds that the table's constructor gives entry 0.
  component_->table[0].WaitTime = value.ToSingle();
}

Variant Netlace::MaxTime() const {
  return Variant(component_->request.MaxTime());
}

void Netlace::MaxTime(const Variant& value) {
  // The range test is written as a negation so that NaN, for which every comparison is false, is
  // refused too. The upper bound gives 2147483000 milliseconds, just under the signed 32-bit
  // maximum of 2147483647. A refused value leaves the old limit in place.
  const double seconds = value.ToDouble();
  // A wait counts in milliseconds of 32 bits: some 24 days at most.
  if (!(seconds >= 0 && seconds <= 2147483.0)) {
    throw AutomationError(errors::kInvalidPropertyValue,
                          "Invalid property value: MaxTime is a number of seconds, 0 to 2147483");
  }
  component_->request.MaxTime(seconds);
}

bool Netlace::Strict() const {
  return component_->input.Strict();
}

void Netlace::Strict(bool on) {
  component_->input.Strict(on);
}

Variant Netlace::TlsCertificate() const {
  return Variant(component_->tls.Certificate());
}

void Netlace::TlsCertificate(const Variant& value) {
  component_->tls.Certificate(value.ToText());
}

Variant Netlace::TlsKey() const {
  return Variant(component_->tls.Key());
}

void Netlace::TlsKey(const Variant& value) {
  component_->tls.Key(value.ToText());
}

bool Netlace::Secure() const {
  return component_->tls.Secure();
}

void Netlace::Secure(bool on) {
  component_->tls.Secure(on);
}

Variant Netlace::TlsCaFile() const {
  return Variant(component_->tls.CaFile());
}

void Netlace::TlsCaFile(const Variant& value) {
  component_->tls.CaFile(value.ToText());
}

bool Netlace::TlsInsecure() const {
  return component_->tls.Insecure();
}

void Netlace::TlsInsecure(bool on) {
  component_->tls.Insecure(on);
}

namespace {

// A body limit as a property gives it: a byte count of 0 (the largest) or more.
std::uint32_t BodyLimit(const Variant& value, const char* property) {
  const std::int32_t bytes = value.ToLong();
  // Checked while the number is still signed: after the cast, -1 would pass as 4294967295. The
  // exception leaves before the caller's setter runs, so the previous limit stays.
  if (bytes < 0) {
    throw AutomationError(
        errors::kInvalidPropertyValue,
        std::string("Invalid property value: ") + property + " is a number of bytes, 0 or more");
  }
  return static_cast<std::uint32_t>(bytes);
}

}  // namespace

Variant Netlace::MaxBodySize() const {
  // A limit set through the property is at most 2147483647, because BodyLimit() reads it as a
  // signed 32-bit number, so the cast back loses nothing.
  return Variant(static_cast<std::int32_t>(component_->input.MaxBodySize()));
}

void Netlace::MaxBodySize(const Variant& value) {
  component_->input.MaxBodySize(BodyLimit(value, "MaxBodySize"));
}

Variant Netlace::MaxResponseBodySize() const {
  return Variant(static_cast<std::int32_t>(component_->input.MaxResponseBodySize()));
}

void Netlace::MaxResponseBodySize(const Variant& value) {
  component_->input.MaxResponseBodySize(BodyLimit(value, "MaxResponseBodySize"));
}

namespace {

// A time limit in whole seconds: 0 (none) or more.
std::uint32_t Seconds(const Variant& value, const char* name) {
  const std::int32_t seconds = value.ToLong();
  // As in BodyLimit(), a negative value must be caught before the cast turns it into a huge limit;
  // name only serves the error text.
  if (seconds < 0) {
    throw AutomationError(
        errors::kInvalidPropertyValue,
        std::string("Invalid property value: ") + name + " is a number of seconds, 0 or more");
  }
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace

Variant Netlace::HeadTimeout() const {
  return Variant(static_cast<std::int32_t>(component_->timeouts.HeadLimit()));
}

void Netlace::HeadTimeout(const Variant& value) {
  component_->timeouts.HeadLimit(Seconds(value, "HeadTimeout"));
}

Variant Netlace::BodyTimeout() const {
  return Variant(static_cast<std::int32_t>(component_->timeouts.BodyLimit()));
}

void Netlace::BodyTimeout(const Variant& value) {
  component_->timeouts.BodyLimit(Seconds(value, "BodyTimeout"));
}

Variant Netlace::IdleTimeout() const {
  return Variant(static_cast<std::int32_t>(component_->timeouts.IdleLimit()));
}

void Netlace::IdleTimeout(const Variant& value) {
  // Seconds() runs before the setter is entered, so a value that is refused or cannot be converted
  // leaves the current limit unchanged.
  component_->timeouts.IdleLimit(Seconds(value, "IdleTimeout"));
}

}  // namespace netlace
