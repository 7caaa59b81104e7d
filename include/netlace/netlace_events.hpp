// Public header: the event sink through which the component reports to its host.
#pragma once

#include <cstdint>
#include <string>

#include "netlace/export.hpp"

namespace netlace {

/// The component's events, in the order of their dispatch ids (1 to 11). A host derives
/// from this class and overrides the events it wants; each default does nothing. Events are
/// raised synchronously on the loop's thread: a handler has run before the component goes on.
class NETLACE_API NetlaceEvents {
 public:
  virtual ~NetlaceEvents() = default;

  /// 1: a trace line of the client side (connection 0), when TraceClient is on.
  virtual void TraceClient(const std::string& cTrace) { (void)cTrace; }
  /// 2: a trace line of server connection nCID, when TraceServer is on.
  virtual void TraceServer(std::int16_t nCID, const std::string& cTrace) {
    (void)nCID;
    (void)cTrace;
  }
  /// 3: connection nCID is open (an accepted server connection, or the client on 0).
  virtual void Connected(std::int16_t nCID) { (void)nCID; }
  /// 4: connection nCID has ended.
  virtual void Disconnected(std::int16_t nCID) { (void)nCID; }
  /// 5: a header line was received; a continuation line comes with an empty cField.
  virtual void Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) {
    (void)nCID;
    (void)cField;
    (void)cValue;
  }
  /// Whether Header events are raised on this sink (the default: yes). A host that reads the
  /// received headers through the component's queries once the message is in can say no, and
  /// no header line is then copied for an event it would ignore. Asked at the first header line
  /// of each block of received text, so a changed answer counts from the next block on.
  virtual bool WantsHeaderEvents() const { return true; }
  /// 6: one body element was received and stored.
  virtual void Transfer(std::int16_t nCID, const std::string& cData) {
    (void)nCID;
    (void)cData;
  }
  /// Whether Transfer events are raised on this sink (the default: yes). A host that reads a
  /// received body through the queries once the message is in can say no, and no element is
  /// then copied for an event it would ignore. Asked as WantsHeaderEvents() is.
  virtual bool WantsTransferEvents() const { return true; }
  /// 7: the head of a message is complete and its body (if any) follows.
  virtual void StartTransfer(std::int16_t nCID) { (void)nCID; }
  /// 8: a message is complete.
  virtual void EndTransfer(std::int16_t nCID) { (void)nCID; }
  /// 9: a whole request is there on server connection nCID, to be answered.
  virtual void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) {
    (void)nCID;
    (void)cRequest;
    (void)cURL;
  }
  /// 10: a socket reported an error, or received input was dropped as malformed.
  virtual void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
    (void)nCID;
    (void)nErrorCode;
    (void)cErrorDesc;
  }
  /// 11: the body that the host hands over piece by piece on nCID (StartResponse, or
  /// StartMessage on 0) has room for more: fewer than 64 KiB of it wait to leave. Raised once
  /// the head is on its way, then once after each SendPiece whose bytes have left that far;
  /// not again until the next piece is handed over.
  virtual void SendReady(std::int16_t nCID) { (void)nCID; }
};

}  // namespace netlace
