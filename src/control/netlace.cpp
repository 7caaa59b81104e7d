// The public Netlace class: every member hands over to the part that implements it.
#include "netlace/component.hpp"

#include <string>

#include "control/component.hpp"
#include "netlace/automation_error.hpp"

namespace netlace {

Netlace::Netlace(MessageLoop& loop, NetlaceEvents* events)
    : component_(std::make_unique<Component>(loop, events)) {}

Netlace::~Netlace() = default;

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

Variant Netlace::AddHeader(std::int16_t nCID, const std::string& cHeadData) {
  component_->output.AddHeader(nCID, cHeadData);
  return Variant();
}

Variant Netlace::AddMessage(std::int16_t nCID, const std::string& cMessage) {
  component_->output.AddMessage(nCID, cMessage);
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
  component_->client.Connect();
  return Variant();
}

Variant Netlace::Disconnect() {
  component_->client.Disconnect();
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
  return component_->request.SendMessage(cMessage);
}

std::int16_t Netlace::SendResponse(std::int16_t nCID, const Variant& cStatus) {
  return component_->sender.SendResponse(nCID, cStatus);
}

std::string Netlace::MessageBody(std::int16_t nCID) const {
  return component_->queries.MessageBody(nCID);
}

std::string Netlace::RequestVersion(std::int16_t nCID) const {
  const ConnectionTable& table = component_->table;
  return table.Contains(nCID) ? table[nCID].ProtocolVersion : std::string();
}

Variant Netlace::LocalPort() const {
  return Variant(component_->server.Listener().LocalPort());
}

void Netlace::LocalPort(const Variant& value) {
  // The conversion comes first: a value that is not a number touches no socket.
  const std::int32_t port = value.ToLong();
  component_->AssignLocalPort(port);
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
  return Variant(component_->table[0].ProtocolVersion);
}

void Netlace::Version(const Variant& value) {
  std::string text = value.ToText();
  if (text.compare(0, 4, "HTTP") != 0) text.insert(0, "HTTP/");
  component_->table[0].ProtocolVersion = std::move(text);
}

std::string Netlace::StatusCode() const {
  return std::to_string(component_->table[0].StatusCode);
}

std::string Netlace::StatusDescription() const {
  return component_->table[0].StatusDescription;
}

void Netlace::WaitTime(const Variant& value) {
  component_->table[0].WaitTime = value.ToSingle();
}

Variant Netlace::MaxTime() const {
  return Variant(component_->request.MaxTime());
}

void Netlace::MaxTime(const Variant& value) {
  const double seconds = value.ToDouble();
  // A wait counts in milliseconds of 32 bits: some 24 days at most.
  if (!(seconds >= 0 && seconds <= 2147483.0)) {
    throw AutomationError(errors::kOverflow,
                          "Overflow: MaxTime takes a number of seconds from 0 to 2147483");
  }
  component_->request.MaxTime(seconds);
}

bool Netlace::Strict() const {
  return component_->input.Strict();
}

void Netlace::Strict(bool on) {
  component_->input.Strict(on);
}

namespace {

// A time limit in whole seconds: 0 (none) or more.
std::uint32_t Seconds(const Variant& value, const char* name) {
  const std::int32_t seconds = value.ToLong();
  if (seconds < 0) {
    throw AutomationError(errors::kOverflow, std::string("Overflow: ") + name +
                                                 " takes a number of seconds, 0 or more");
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
  component_->timeouts.IdleLimit(Seconds(value, "IdleTimeout"));
}

}  // namespace netlace
