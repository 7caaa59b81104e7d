// The host destroys the Netlace object from inside one of its own event handlers: the
// instance finishes the work under way without touching freed memory, raises nothing more,
// and is gone once the loop has turned. (Run under AddressSanitizer to see a fault.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

// A host that destroys its endpoint in the handler named `in`, and logs every event; it
// outlives the endpoint.
class Destroying : public NetlaceEvents {
 public:
  Destroying(MessageLoop& loop, std::string in) : in_(std::move(in)) {
    endpoint = std::make_unique<Netlace>(loop, this);
    endpoint->LocalPort(Variant(0));
    port = endpoint->LocalPort().ToLong();
  }

  std::unique_ptr<Netlace> endpoint;
  int port = 0;
  std::vector<std::string> log;

  void TraceServer(std::int16_t, const std::string& line) override {
    if (line.find(" --> ") != std::string::npos) Maybe("TraceServer");
  }
  void Header(std::int16_t, const std::string& name, const std::string&) override {
    Maybe("Header " + name);
  }
  void Connected(std::int16_t) override { Maybe("Connected"); }
  void Disconnected(std::int16_t) override { Maybe("Disconnected"); }
  void StartTransfer(std::int16_t) override { Maybe("StartTransfer"); }
  void EndTransfer(std::int16_t) override { Maybe("EndTransfer"); }
  void Error(std::int16_t, std::int16_t, const std::string&) override { Maybe("Error"); }
  void Request(std::int16_t n, const std::string&, const std::string&) override {
    Maybe("Request");
    if (!endpoint) return;
    endpoint->AddMessage(n, "answer");
    // A trace handler may destroy the endpoint while this call runs: nothing of it is
    // touched after the call returns.
    Netlace& e = *endpoint;
    e.SendResponse(n);
  }

 private:
  // Logs the event and destroys the endpoint when it is the one named.
  void Maybe(const std::string& event) {
    log.push_back(event);
    if (endpoint && event == in_) {
      endpoint.reset();
      log.push_back("destroyed");
    }
  }

  std::string in_;
};

TEST(InstanceEnd, DestroyedInsideItsOwnHandlerItEndsCleanly) {
  struct Case {
    const char* in;
    std::string request;
  };
  const Case cases[] = {
      {"Request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"Header Host", "GET / HTTP/1.1\r\nHost: x\r\nX-More: 1\r\n\r\n"},
      {"StartTransfer", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
      // A header line beyond 64 KiB: the connection is dropped with an Error.
      {"Error", "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n"},
      // Inside SendResponse, which sends and waits after its trace handler returns.
      {"TraceServer", "GET / HTTP/1.1\r\n\r\n"},
      {"Connected", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    MessageLoop loop;
    Destroying host(loop, k.in);
    host.endpoint->TraceServer(true);
    bool closed = false;
    EXPECT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(host.port));
      c.Send(k.request);
      c.ReadUntilClose(5s);
      closed = c.PeerClosed();
    }));
    loop.DoEvents();
    EXPECT_FALSE(host.endpoint);
    EXPECT_TRUE(closed) << "the connection ends with the instance";
    ASSERT_FALSE(host.log.empty());
    EXPECT_EQ(host.log.back(), "destroyed") << "no event after the instance was destroyed";
  }
}

TEST(InstanceEnd, DestroyedWhileItsOwnWaitRunsTheWaitEndsCleanly) {
  // The host's task that the client's wait runs destroys the endpoint; the wait goes on
  // until its response has come, then returns to the host, who touches the object no more.
  testing::ScriptedServer server([](RawConnection& c, int) {
    c.ReadResponse();
    std::this_thread::sleep_for(100ms);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.ReadUntilClose(2s);
  });
  MessageLoop loop;
  Destroying host(loop, "none");
  host.endpoint->RemoteHost(Variant("127.0.0.1"));
  host.endpoint->RemotePort(Variant(server.Port()));
  loop.Post([&] { host.endpoint.reset(); });
  Netlace& endpoint = *host.endpoint;
  EXPECT_EQ(endpoint.SendMessage("GET /"), 0);
  EXPECT_FALSE(host.endpoint);
  loop.DoEvents();
  EXPECT_EQ(host.log, std::vector<std::string>{}) << "no event once it is destroyed";
}

}  // namespace
}  // namespace netlace
