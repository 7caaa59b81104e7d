/*
 * Turns sink calls into text lines that a test can count or filter afterwards. Lines about the
 * course of a connection go to one list; traces, header fields and transferred data go to three
 * others, which Count and Of do not search. Where an event has a callback, its line is stored
 * first and the callback runs second, so whatever the callback triggers is logged behind its
 * cause.
 */
#include "support/event_log.hpp"

namespace netlace::testing {

int EventLog::Count(const std::string& prefix) const {
  int n = 0;
  // rfind from position 0 matches at the start only. The prefix is plain text, so "Request 1" also
  // counts "Request 12 GET /x".
  for (const std::string& e : events)
    n += e.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::vector<std::string> EventLog::Of(int nCID) const {
  std::vector<std::string> out;
  const std::string id = " " + std::to_string(nCID);
  for (const std::string& e : events) {
    const std::size_t space = e.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t end = e.find(' ', space + 1);
    // Compares the whole second word with its leading space: "Request 12 GET /x" gives " 12",
    // which does not match connection 1. Without a second space, as in "Connected 1", the rest of
    // the line is taken.
    if (e.substr(space, end == std::string::npos ? std::string::npos : end - space) == id) {
      out.push_back(e);
    }
  }
  return out;
}

void EventLog::TraceClient(const std::string& cTrace) {
  traces.push_back("C " + cTrace);
}
void EventLog::TraceServer(std::int16_t nCID, const std::string& cTrace) {
  traces.push_back("S" + std::to_string(nCID) + " " + cTrace);
}
void EventLog::Connected(std::int16_t nCID) {
  events.push_back("Connected " + std::to_string(nCID));
}
void EventLog::Disconnected(std::int16_t nCID) {
  events.push_back("Disconnected " + std::to_string(nCID));
  if (onDisconnected) onDisconnected(nCID);
}
void EventLog::Header(std::int16_t nCID, const std::string& cField, const std::string& cValue) {
  headers.push_back(std::to_string(nCID) + " " + cField + "=" + cValue);
}
void EventLog::Transfer(std::int16_t nCID, const std::string& cData) {
  transfers.push_back(std::to_string(nCID) + " " + cData);
  if (onTransfer) onTransfer(nCID, cData);
}
void EventLog::StartTransfer(std::int16_t nCID) {
  events.push_back("StartTransfer " + std::to_string(nCID));
}
void EventLog::EndTransfer(std::int16_t nCID) {
  events.push_back("EndTransfer " + std::to_string(nCID));
}
void EventLog::Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) {
  events.push_back("Request " + std::to_string(nCID) + " " + cRequest + " " + cURL);
  if (onRequest) onRequest(nCID, cRequest, cURL);
}
void EventLog::Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string& cErrorDesc) {
  events.push_back("Error " + std::to_string(nCID) + " " + std::to_string(nErrorCode) + " " +
                   cErrorDesc);
}

void EventLog::SendReady(std::int16_t nCID) {
  events.push_back("SendReady " + std::to_string(nCID));
  if (onSendReady) onSendReady(nCID);
}

}  // namespace netlace::testing
