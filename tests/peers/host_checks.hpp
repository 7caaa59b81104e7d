// Real-peer test support: the checks that every host's own loop passes (GLib's, a plain
// poll(), an asio::io_context): curl and Chromium served, a client call inside a Request
// handler, and the host's timer ticking through a long SendMessage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "netlace/netlace.hpp"

namespace netlace::peers {

/// The routes the host-loop tests serve on their endpoint: "/" a greeting; "/echo..." the
/// method, URL and body of the request; "/call" the answer that the handler's own client call
/// to "/" of the same server got (the wait inside a Request handler serves that request).
class HostRoutes : public NetlaceEvents {
 public:
  /// The greeting of "/".
  static constexpr const char* kGreeting = "Hello from the host's own loop";

  /// Serves on endpoint, on a port that the system picks.
  explicit HostRoutes(Netlace& endpoint);
  /// "http://127.0.0.1:PORT" of the endpoint.
  std::string Base() const;

  void Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) override;

 private:
  Netlace& endpoint_;
};

/// A host's own loop as the checks drive it.
class HostLoop {
 public:
  virtual ~HostLoop() = default;
  /// Runs the host's loop until Quit().
  virtual void Run() = 0;
  /// Makes Run() return; from any thread.
  virtual void Quit() = 0;
  /// Calls tick every period from the host's loop until the host is gone.
  virtual void Every(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  /// Calls task once, soon, from the host's loop and outside every notice of the endpoint.
  virtual void Soon(std::function<void()> task) = 0;
};

/// curl fetches "/" and "/echo/a" over one kept-alive connection, posts a body to "/echo" and
/// fetches "/call", while the host's loop serves them.
void CheckCurl(HostLoop& host, const HostRoutes& routes);
/// Headless Chromium loads "/".
void CheckChromium(HostLoop& host, const HostRoutes& routes);
/// A timer of the host's ticks every 100 ms on schedule while a SendMessage (started from the
/// host's loop) waits 2 seconds for its answer; prints the ticks and the longest gap.
void CheckTicksDuringWait(HostLoop& host, MessageLoop& loop);

}  // namespace netlace::peers
