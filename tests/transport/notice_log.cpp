/*
 * Turns each socket notice into one text line that starts with the notice's name and the socket's
 * index, so tests can compare the order of events as strings. Figures are kept beside the lines,
 * and where a notice has a hook, it runs last and finds its own notice already recorded.
 */
#include "notice_log.hpp"

namespace netlace::test {

void NoticeLog::OnConnectionRequest(SocketControl& socket, std::int32_t requestId) {
  lines.push_back("ConnectionRequest " + std::to_string(socket.Index()));
  requestIds.push_back(requestId);
  if (onConnectionRequest) onConnectionRequest(socket, requestId);
}

void NoticeLog::OnConnect(SocketControl& socket) {
  lines.push_back("Connect " + std::to_string(socket.Index()));
}

void NoticeLog::OnDataArrival(SocketControl& socket, std::int32_t bytesTotal) {
  lines.push_back("DataArrival " + std::to_string(socket.Index()) + " " +
                  std::to_string(bytesTotal));
  if (onDataArrival) onDataArrival(socket, bytesTotal);
}

void NoticeLog::OnSendProgress(SocketControl& socket, std::int32_t bytesSent,
                               std::int32_t bytesRemaining) {
  lines.push_back("SendProgress " + std::to_string(socket.Index()) + " " +
                  std::to_string(bytesSent) + " " + std::to_string(bytesRemaining));
  // The parameter hides the member of the same name; this-> adds to the running total over all
  // sockets.
  this->bytesSent += bytesSent;
  lastRemaining = bytesRemaining;
}

void NoticeLog::OnClose(SocketControl& socket) {
  lines.push_back("Close " + std::to_string(socket.Index()));
  if (onClose) onClose(socket);
}

void NoticeLog::OnError(SocketControl& socket, std::int16_t number,
                        const std::string& description) {
  lines.push_back("Error " + std::to_string(socket.Index()) + " " + std::to_string(number));
  lastErrorNumber = number;
  lastErrorText = description;
}

int NoticeLog::Count(const std::string& prefix) const {
  int count = 0;
  for (const std::string& line : lines) {
    // Matches at position 0 only. The prefix "Close 1" also counts "Close 10".
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::string NoticeLog::Text() const {
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += " | ";
    text += line;
  }
  return text;
}

}  // namespace netlace::test
