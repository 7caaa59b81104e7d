// What SendResponse puts on the wire, byte for byte, and the answers it refuses to send: the
// bodiless statuses, the interim answers, the host's own lengths and its mistakes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "netlace/netlace.hpp"
#include "support/event_log.hpp"
#include "support/loopback_peer.hpp"

namespace netlace {
namespace {

using testing::RawConnection;
using namespace std::chrono_literals;

using Answer = std::function<void(Netlace&, std::int16_t)>;

// The answer to the request that ends every exchange below: the server closes after it.
constexpr const char* kLastRequest = "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";
constexpr const char* kLastAnswer =
    "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nContent-Length: 4\r\n\r\nlast";

// A log whose StartTransfer can answer as well, as a host that refuses an upload early does.
struct HostLog : testing::EventLog {
  std::function<void(std::int16_t)> onStart;
  void StartTransfer(std::int16_t nCID) override {
    EventLog::StartTransfer(nCID);
    if (onStart) onStart(nCID);
  }
};

struct Answers : ::testing::Test {
  Answers() : endpoint(loop, &log) {
    endpoint.LocalPort(Variant(0));
    port = endpoint.LocalPort().ToLong();
    log.onRequest = [this](std::int16_t n, const std::string&, const std::string& url) {
      if (url == "/last") {
        endpoint.AddMessage(n, "last");
        endpoint.SendResponse(n);
      } else if (answer) {
        answer(endpoint, n);
      }
    };
  }

  // Sends bytes on a new connection and reads until the server closes (or stays silent for
  // the given time); every Date value reads "D".
  std::string Wire(const std::string& bytes, std::chrono::milliseconds silence = 3s) {
    std::string received;
    EXPECT_TRUE(testing::RunBeside(loop, [&] {
      RawConnection c;
      ASSERT_TRUE(c.Connect(port));
      c.Send(bytes);
      received = c.ReadUntilClose(silence);
    }));
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(received, date, "\r\nDate: D\r\n");
  }

  MessageLoop loop;
  HostLog log;
  Netlace endpoint;
  int port = 0;
  // How the host answers every request other than /last.
  Answer answer;
};

TEST_F(Answers, BodilessStatusesCarryNeitherALengthNorABody) {
  struct Case {
    const char* name;
    const char* request;
    Answer answer;
    const char* wire;  // before the answer to /last
  };
  const Case cases[] = {
      {"204 with a queued body", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddHeader(n, "X-A: 1");
         e.AddMessage(n, "gone");
         e.SendResponse(n, Variant(204));
       },
       "HTTP/1.1 204 No Content\r\nDate: D\r\nX-A: 1\r\n\r\n"},
      {"304 with a queued body", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddMessage(n, "gone");
         e.SendResponse(n, Variant("304"));
       },
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {"304 stating the length of the 200", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddHeader(n, "Content-Length: 1234");
         e.SendResponse(n, Variant("304"));
       },
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nContent-Length: 1234\r\n\r\n"},
      {"HEAD with a queued body", "HEAD /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.AddMessage(n, "abc");
         e.AddMessage(n, "def");
         e.SendResponse(n);
       },
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 6\r\n\r\n"},
      {"100 and then the final answer", "GET /a HTTP/1.1\r\n\r\n",
       [](Netlace& e, std::int16_t n) {
         e.SendResponse(n, Variant(100));
         e.AddMessage(n, "a");
         e.SendResponse(n);
       },
       "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 1\r\n\r\na"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answer = k.answer;
    EXPECT_EQ(Wire(std::string(k.request) + kLastRequest), std::string(k.wire) + kLastAnswer);
  }
  EXPECT_EQ(log.Count("Error"), 0);
}

TEST_F(Answers, AnInterimAnswerNeverEndsTheConnection) {
  // The request asks for the close; only its final answer closes.
  answer = [](Netlace& e, std::int16_t n) {
    e.SendResponse(n, Variant(100));
    e.AddMessage(n, "a");
    e.SendResponse(n);
  };
  EXPECT_EQ(Wire("GET /a HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nContent-Length: 1\r\n\r\na");
  EXPECT_EQ(log.Count("Disconnected 1"), 1);
}

}  // namespace
}  // namespace netlace
