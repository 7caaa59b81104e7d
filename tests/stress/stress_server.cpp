// Stress test support: the answering host and the peer-thread runner.
#include "stress/stress_server.hpp"

#include <atomic>
#include <thread>

#include "control/component.hpp"
#include "support/internals.hpp"

namespace netlace::stress {

// The endpoint is built on loop, which must therefore stay declared before it in the class. Port 0
// is set first and then read back as the port really in use.
StressServer::StressServer() : endpoint(loop, this) {
  endpoint.LocalPort(Variant(0));
  port_ = endpoint.LocalPort().ToLong();
}

StressServer::StressServer(const std::string& certificate, const std::string& key)
    : endpoint(loop, this) {
  // The certificate and key go in before the port is set, so they are in place by then.
  endpoint.TlsCertificate(Variant(certificate));
  endpoint.TlsKey(Variant(key));
  endpoint.LocalPort(Variant(0));
  port_ = endpoint.LocalPort().ToLong();
}

// The endpoint is a member and outlives this body, so it is detached here to keep late events from
// reaching a host that is being destroyed.
StressServer::~StressServer() {
  endpoint.SetEvents(nullptr);
}

// An exception that leaves body ends the process, as it would escape its thread.
bool StressServer::RunPeers(int count, const std::function<void(int)>& body,
                            std::chrono::seconds limit) {
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      // The count goes up before the Post, so the pump that it wakes already sees this peer as
      // finished.
      body(i);
      ++finished;
      // Wakes the pump, which may be blocked in the kernel with nothing else to do.
      loop.Post([] {});
    });
  }
  // Keeps whether the limit was met; peers that finish in the loop below no longer change the
  // result.
  const bool done = loop.WaitFor([&] { return finished.load() == count; }, limit);
  // A peer still running is blocked on a socket that this thread must go on serving.
  while (finished.load() != count)
    loop.WaitFor([&] { return finished.load() == count; }, std::chrono::seconds(1));
  for (std::thread& thread : threads)
    thread.join();
  return done;
}

bool StressServer::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return loop.WaitFor(done, limit);
}

int StressServer::OpenConnections() {
  const ConnectionTable& table = netlace::testing::Internals(endpoint).table;
  int open = 0;
  // Connection numbers start at 1. An entry counts as open only while it carries its own number,
  // so unused entries below the upper bound are left out.
  for (int n = 1; n <= table.UpperBound(); ++n)
    open += table[n].ConnectionId == n ? 1 : 0;
  return open;
}

int StressServer::TableEntries() {
  return netlace::testing::Internals(endpoint).table.UpperBound();
}

void StressServer::Answer(std::int16_t nCID, const std::string& url) {
  endpoint.AddMessage(nCID, url);
  endpoint.SendResponse(nCID);
}

void StressServer::Connected(std::int16_t nCID) {
  ++connected;
  if (onConnected) onConnected(nCID);
}

void StressServer::Disconnected(std::int16_t nCID) {
  ++disconnected;
  if (onDisconnected) onDisconnected(nCID);
}

void StressServer::Request(std::int16_t nCID, const std::string& cRequest,
                           const std::string& cURL) {
  // Counted and logged before the callback, so an onRequest that looks at these sees its own
  // request. Once onRequest is set, no default answer follows; it must call Answer() itself if it
  // wants one.
  ++requests;
  if (keepRequestLog) requestLog.push_back(std::to_string(nCID) + " " + cRequest + " " + cURL);
  if (onRequest) {
    onRequest(nCID, cRequest, cURL);
  } else {
    Answer(nCID, cURL);
  }
}

void StressServer::Error(std::int16_t nCID, std::int16_t nErrorCode,
                         const std::string& cErrorDesc) {
  errors.push_back(std::to_string(nCID) + " " + std::to_string(nErrorCode) + " " + cErrorDesc);
  if (onError) onError(nCID, nErrorCode);
}

bool IsAnswer(const std::string& response, const std::string& body) {
  if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return false;
  const std::size_t head = response.find("\r\n\r\n");
  // Compares everything after the blank line, so a cut-off body or extra bytes fail: "/load/12" is
  // no answer to "/load/1".
  return head != std::string::npos && response.compare(head + 4, std::string::npos, body) == 0;
}

}  // namespace netlace::stress
