// Test support for the client's tests: an endpoint whose client goes to 127.0.0.1, with an
// event log, for scripted servers on their own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::testing {

/// An endpoint on its own loop whose client goes to 127.0.0.1, and what a scripted server
/// saw, guarded by a mutex as the server runs on its own thread.
struct ClientFixture : ::testing::Test {
  ClientFixture() : endpoint(loop, &log) { endpoint.RemoteHost(Variant("127.0.0.1")); }

  /// Points the client at server.
  void Use(const ScriptedServer& server) { endpoint.RemotePort(Variant(server.Port())); }

  /// Seconds that call took.
  static double Seconds(const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  /// The Connected, Disconnected and Error events of connection 0 in order, each Error
  /// without its description ("Error 0 31003").
  std::vector<std::string> Lifecycle() const {
    std::vector<std::string> lines;
    for (const std::string& line : log.Of(0)) {
      if (line.rfind("Error 0 ", 0) == 0) {
        lines.push_back(line.substr(0, line.find(' ', 8)));
      } else if (line.rfind("Connected", 0) == 0 || line.rfind("Disconnected", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  /// Notes a request a scripted server read (from the server's thread).
  void Note(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
  }
  /// The requests noted so far.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }

  MessageLoop loop;
  EventLog log;
  Netlace endpoint;
  std::mutex mutex;
  std::vector<std::string> requests;  // what the scripted server received
};

}  // namespace netlace::testing
