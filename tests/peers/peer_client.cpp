/*
 * Wraps one client endpoint so that a test sends a request and gets its outcome back as a plain
 * struct, copied out before the next request can replace it.
 */
#include "peer_client.hpp"

#include <sstream>

namespace netlace::peers {

// netlace_ is given the loop and the log, which are declared before it and therefore outlive it.
PeerClient::PeerClient(int port) : netlace_(loop_, &log_) {
  netlace_.RemoteHost(Variant("127.0.0.1"));
  netlace_.RemotePort(Variant(static_cast<std::int32_t>(port)));
}

PeerClient::Response PeerClient::Fetch(const std::string& method, const std::string& target,
                                       const std::string& body, const std::string& headers,
                                       double wait_seconds) {
  std::stringstream lines(headers);
  std::string line;
  // "A: 1\nB: 2\n" gives two headers; the final line end adds no empty one.
  while (std::getline(lines, line))
    netlace_.AddHeader(0, line);
  if (!body.empty()) netlace_.AddMessage(0, body);
  netlace_.WaitTime(Variant(wait_seconds));
  Response response;
  response.sent = netlace_.SendMessage(method + " " + target);
  // Filled in whatever SendMessage returned, so tests can inspect failures and timeouts too.
  response.received = netlace_.ResponseReceived();
  response.timeout = netlace_.ResponseTimeout();
  response.status = netlace_.StatusCode();
  response.reason = netlace_.StatusDescription();
  response.version = netlace_.ResponseVersion();
  response.body = netlace_.MessageBody(0);
  response.content_type = netlace_.Header(0, "Content-Type");
  response.transfer_encoding = netlace_.Header(0, "Transfer-Encoding");
  return response;
}

}  // namespace netlace::peers
