// Internal header: raises the component's events on the host's (replaceable) sink.
#pragma once

#include <cstdint>
#include <string>

#include "control/call_depth.hpp"
#include "netlace/netlace_events.hpp"

namespace netlace {

/// Holds the host's event sink and raises events on it; with no sink nothing is raised.
/// Exceptions thrown by a handler pass through to the caller. Every handler runs inside a
/// CallDepth::Scope of Calls(): a handler may destroy the instance.
class EventDispatch {
 public:
  /// Replaces the sink.
  void SetSink(NetlaceEvents* sink) noexcept { sink_ = sink; }
  /// The current sink.
  NetlaceEvents* Sink() const noexcept { return sink_; }
  /// The calls between the instance and the host that run now.
  CallDepth& Calls() const noexcept { return calls_; }

  void TraceClient(const std::string& cTrace) const {
    Raise([&](NetlaceEvents& sink) { sink.TraceClient(cTrace); });
  }
  void TraceServer(std::int16_t nCID, const std::string& cTrace) const {
    Raise([&](NetlaceEvents& sink) { sink.TraceServer(nCID, cTrace); });
  }
  void Connected(std::int16_t nCID) const {
    Raise([&](NetlaceEvents& sink) { sink.Connected(nCID); });
  }
  void Disconnected(std::int16_t nCID) const {
    Raise([&](NetlaceEvents& sink) { sink.Disconnected(nCID); });
  }
  /// True when a sink is set and wants Header events.
  bool WantsHeaders() const {
    bool wants = false;
    Raise([&](NetlaceEvents& sink) { wants = sink.WantsHeaderEvents(); });
    return wants;
  }
  /// True when a sink is set and wants Transfer events.
  bool WantsTransfers() const {
    bool wants = false;
    Raise([&](NetlaceEvents& sink) { wants = sink.WantsTransferEvents(); });
    return wants;
  }
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) const {
    Raise([&](NetlaceEvents& sink) { sink.Header(nCID, cField, cValue); });
  }
  void Transfer(std::int16_t nCID, const std::string& cData) const {
    Raise([&](NetlaceEvents& sink) { sink.Transfer(nCID, cData); });
  }
  void StartTransfer(std::int16_t nCID) const {
    Raise([&](NetlaceEvents& sink) { sink.StartTransfer(nCID); });
  }
  void EndTransfer(std::int16_t nCID) const {
    Raise([&](NetlaceEvents& sink) { sink.EndTransfer(nCID); });
  }
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) const {
    Raise([&](NetlaceEvents& sink) { sink.Request(nCID, cRequest, cURL); });
  }
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) const {
    Raise([&](NetlaceEvents& sink) { sink.Error(nCID, nErrorCode, cErrorDesc); });
  }
  void SendReady(std::int16_t nCID) const {
    Raise([&](NetlaceEvents& sink) { sink.SendReady(nCID); });
  }

 private:
  template <typename Handler>
  void Raise(const Handler& handler) const {
    if (sink_ == nullptr) return;
    CallDepth::Scope call(calls_);
    handler(*sink_);
  }

  NetlaceEvents* sink_ = nullptr;
  mutable CallDepth calls_;
};

}  // namespace netlace
