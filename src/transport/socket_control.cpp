// The socket object that the component holds; its work is done by SocketControl::Impl.
#include "transport/socket_control.hpp"

#include "transport/socket_control_impl.hpp"

namespace netlace {

SocketControl::SocketControl(MessageLoop& loop, SocketNotices* notices, std::int16_t index)
    : impl_(new Impl(loop.impl(), this, notices, index)) {
  loop.impl().SocketMade();
}

SocketControl::~SocketControl() {
  MessageLoop::Impl& loop = impl_->Loop();
  impl_->Detach();
  loop.SocketGone();
}

std::int16_t SocketControl::Index() const noexcept {
  return impl_->Index();
}

std::int32_t SocketControl::LocalPort() const {
  return impl_->LocalPort();
}

void SocketControl::LocalPort(std::int32_t port) {
  impl_->LocalPort(port);
}

const std::string& SocketControl::LocalAddress() const noexcept {
  return impl_->LocalAddress();
}

void SocketControl::LocalAddress(const std::string& address) {
  impl_->LocalAddress(address);
}

bool SocketControl::ReusePort() const noexcept {
  return impl_->ReusePort();
}

void SocketControl::ReusePort(bool on) {
  impl_->ReusePort(on);
}

const std::string& SocketControl::RemoteHost() const noexcept {
  return impl_->RemoteHost();
}

void SocketControl::RemoteHost(const std::string& host) {
  impl_->RemoteHost(host);
  ++targetSettings_;
}

std::int32_t SocketControl::RemotePort() const noexcept {
  return impl_->RemotePort();
}

void SocketControl::RemotePort(std::int32_t port) {
  impl_->RemotePort(port);
  ++targetSettings_;
}

std::string SocketControl::RemoteHostIP() const {
  return impl_->RemoteHostIP();
}

std::int16_t SocketControl::State() const noexcept {
  return impl_->State();
}

std::int32_t SocketControl::BytesReceived() const noexcept {
  return impl_->BytesReceived();
}

void SocketControl::Tls(std::shared_ptr<const TlsContext> context) {
  impl_->Tls(std::move(context));
}

const std::shared_ptr<const TlsContext>& SocketControl::Tls() const noexcept {
  return impl_->Tls();
}

bool SocketControl::Truncated() const noexcept {
  return impl_->Truncated();
}

bool SocketControl::QuietSinceRead() const noexcept {
  return impl_->QuietSinceRead();
}

void SocketControl::Listen() {
  impl_->Listen();
}

void SocketControl::Accept(std::int32_t requestId) {
  impl_->Accept(requestId);
}

void SocketControl::Connect() {
  impl_->Connect();
}

void SocketControl::Close() {
  // A fresh inside for a fresh start: the old one may still have Asio handlers and notices
  // on their way, and they must find nobody to tell. A closed socket has none of either.
  if (impl_->State() == kStateClosed) return;
  TargetRef<Impl> fresh(new Impl(impl_->Loop(), this, impl_->Notices(), impl_->Index()));
  fresh->Inherit(*impl_);
  impl_->Detach();
  impl_ = std::move(fresh);
}

void SocketControl::SendData(std::string_view data) {
  impl_->SendData(data);
}

void SocketControl::SendBuffer(std::string&& data) {
  impl_->SendBuffer(std::move(data));
}

void SocketControl::GetData(std::string& data) {
  impl_->GetData(data);
}

std::size_t SocketControl::ReadInto(char* at, std::size_t room) {
  return impl_->ReadInto(at, room);
}

bool SocketControl::WaitUntil(const std::function<bool()>& done,
                              MessageLoop::Clock::time_point deadline) {
  // Held for the wait: a Close() inside it gives the socket a fresh inside.
  const TargetRef<Impl> own = impl_;
  return own->Loop().WaitUntil(done, deadline, own.get());
}

}  // namespace netlace
