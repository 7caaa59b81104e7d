// Internal header: raises the component's events on the host's (replaceable) sink.
#pragma once

#include <cstdint>
#include <string>

#include "netlace/netlace_events.hpp"

namespace netlace {

/// Holds the host's event sink and raises events on it; with no sink nothing is raised.
/// Exceptions thrown by a handler pass through to the caller.
class EventDispatch {
 public:
  /// Replaces the sink.
  void SetSink(NetlaceEvents* sink) noexcept { sink_ = sink; }
  /// The current sink.
  NetlaceEvents* Sink() const noexcept { return sink_; }

  void TraceClient(const std::string& cTrace) const {
    if (sink_) sink_->TraceClient(cTrace);
  }
  void TraceServer(std::int16_t nCID, const std::string& cTrace) const {
    if (sink_) sink_->TraceServer(nCID, cTrace);
  }
  void Connected(std::int16_t nCID) const {
    if (sink_) sink_->Connected(nCID);
  }
  void Disconnected(std::int16_t nCID) const {
    if (sink_) sink_->Disconnected(nCID);
  }
  /// True when a sink is set and wants Header events.
  bool WantsHeaders() const { return sink_ != nullptr && sink_->WantsHeaderEvents(); }
  void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) const {
    if (sink_) sink_->Header(nCID, cField, cValue);
  }
  void Transfer(std::int16_t nCID, const std::string& cData) const {
    if (sink_) sink_->Transfer(nCID, cData);
  }
  void StartTransfer(std::int16_t nCID) const {
    if (sink_) sink_->StartTransfer(nCID);
  }
  void EndTransfer(std::int16_t nCID) const {
    if (sink_) sink_->EndTransfer(nCID);
  }
  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) const {
    if (sink_) sink_->Request(nCID, cRequest, cURL);
  }
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) const {
    if (sink_) sink_->Error(nCID, nErrorCode, cErrorDesc);
  }

 private:
  NetlaceEvents* sink_ = nullptr;
};

}  // namespace netlace
