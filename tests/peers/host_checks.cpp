/*
 * Checks a host's own event loop against real peers. HostRoutes registers itself for an endpoint's
 * events and answers the requests that arrive while the loop runs. For curl and Chromium the peer
 * runs on a second thread and its end stops the loop, so the assertions start only after both have
 * finished. The timer check instead starts a client call from a task inside the loop, records tick
 * times around it and works out the longest silence afterwards.
 */
#include "host_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "support/loopback_peer.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = MessageLoop::Clock;

HostRoutes::HostRoutes(Netlace& endpoint) : endpoint_(endpoint) {
  endpoint_.SetEvents(this);
  endpoint_.LocalPort(Variant(0));
}

// The constructor asks for port 0, so the real number has to be read back from the endpoint.
std::string HostRoutes::Base() const {
  return "http://127.0.0.1:" + endpoint_.LocalPort().ToText();
}

// nCID names the server connection being answered, while 0 addresses the client side of the same
// endpoint. The two must not be mixed, above all in the "/call" branch, which uses both.
void HostRoutes::Request(std::int16_t nCID, const std::string& cRequest, const std::string& cURL) {
  endpoint_.AddHeader(nCID, "Content-Type: text/plain");
  if (cURL.rfind("/echo", 0) == 0) {
    endpoint_.AddMessage(nCID, "method " + cRequest + "\nurl " + cURL + "\nbody " +
                                   endpoint_.MessageBody(nCID) + "\n");
  } else if (cURL == "/call") {
    // The client of the same endpoint asks its own server: the request arrives on a new
    // connection and is answered inside this wait.
    endpoint_.RemoteHost(Variant("127.0.0.1"));
    endpoint_.RemotePort(endpoint_.LocalPort());
    endpoint_.AddHeader(0, "Host: 127.0.0.1");
    // This re-enters Request for "/" under another connection before it returns. The inner call
    // takes the greeting branch and sends nothing itself, so the nesting stops at one level.
    endpoint_.SendMessage("GET /");
    endpoint_.AddMessage(
        nCID, "called " + endpoint_.StatusCode() + " " + endpoint_.MessageBody(0) + "\n");
  } else {
    endpoint_.AddMessage(nCID, std::string(kGreeting) + "\n");
  }
  endpoint_.SendResponse(nCID, Variant(200));
}

namespace {

// Runs peer on a thread while the host's loop runs; the loop ends when the peer is done.
void RunPeerBeside(HostLoop& host, const std::function<void()>& peer) {
  // The lambda may capture by reference because the thread is joined before this function returns.
  // The join also makes the results that the peer stored visible to the caller.
  std::thread thread([&] {
    peer();
    host.Quit();
  });
  host.Run();
  thread.join();
}

}  // namespace

void CheckCurl(HostLoop& host, const HostRoutes& routes) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  const std::string base = routes.Base();
  PeerProcess::Result kept, posted, called;
  RunPeerBeside(host, [&] {
    const std::vector<std::string> flags{curl, "-sS", "--max-time", "20"};
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), flags.begin(), flags.end());
      return PeerProcess::Run(args, seconds(30));
    };
    // Both URLs go to one curl process, since only then can the second fetch reuse the connection
    // of the first.
    kept = run({"-w", "--- %{num_connects}\n", base + "/", base + "/echo/a"});
    posted = run({"--data-binary", "posted body", base + "/echo"});
    called = run({base + "/call"});
  });
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  // curl prints the -w text after each transfer: 1 for the fetch that opened the connection, 0 for
  // the one that reused it.
  EXPECT_EQ(kept.out, std::string(HostRoutes::kGreeting) + "\n--- 1\n" +
                          "method GET\nurl /echo/a\nbody \n--- 0\n");
  ASSERT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_EQ(posted.out, "method POST\nurl /echo\nbody posted body\n");
  ASSERT_EQ(called.exit_code, 0) << called.err;
  // One line end comes with the greeting of the inner response, the other is added by the "/call"
  // branch.
  EXPECT_EQ(called.out, "called 200 " + std::string(HostRoutes::kGreeting) + "\n\n");
}

void CheckChromium(HostLoop& host, const HostRoutes& routes) {
  NETLACE_REQUIRE_PROGRAM(chromium, "chromium");
  TempDir profile;
  std::vector<std::string> argv{chromium};
  for (const std::string& flag : BrowserFlags(profile.Path()))
    argv.push_back(flag);
  argv.insert(argv.end(), {"--dump-dom", routes.Base() + "/"});
  PeerProcess::Result run;
  RunPeerBeside(host, [&] { run = PeerProcess::Run(argv, seconds(60)); });
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Searches instead of comparing, because --dump-dom prints the page as HTML with markup around
  // the plain text.
  EXPECT_NE(run.out.find(HostRoutes::kGreeting), std::string::npos) << run.out;
}

void CheckTicksDuringWait(HostLoop& host, MessageLoop& loop) {
  // A server that answers two seconds after the request came.
  testing::ScriptedServer slow([](testing::RawConnection& c, int) {
    c.ReadResponse();
    std::this_thread::sleep_for(seconds(2));
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
  });
  Netlace caller(loop);
  caller.RemoteHost(Variant("127.0.0.1"));
  caller.RemotePort(Variant(slow.Port()));
  std::vector<Clock::time_point> ticks;
  Clock::time_point started, ended;
  // Starts at a value other than 0, so a task that never ran fails the check below.
  std::int16_t sent = -1;
  host.Every(milliseconds(100), [&] { ticks.push_back(Clock::now()); });
  host.Soon([&] {
    caller.AddHeader(0, "Host: 127.0.0.1");
    started = Clock::now();
    sent = caller.SendMessage("GET /slow");
    ended = Clock::now();
    host.Quit();
  });
  host.Run();
  ASSERT_EQ(sent, 0);
  EXPECT_TRUE(caller.ResponseReceived());
  EXPECT_EQ(caller.MessageBody(0), "slow");
  // The ticks inside the wait, and the longest stretch without one (from the wait's start to
  // its end): a wait that blocked the host's loop would show one gap of two seconds.
  Clock::time_point last = started;
  Clock::duration longest{};
  int during = 0;
  for (const Clock::time_point tick : ticks) {
    if (tick < started || tick > ended) continue;
    ++during;
    longest = std::max(longest, tick - last);
    last = tick;
  }
  // Counts the stretch after the last tick too. With no tick inside the wait, last is still
  // started and the gap is the whole wait; with ticks at 100, 200 and so on up to 2000 ms it stays
  // near 100 ms.
  longest = std::max(longest, ended - last);
  const auto waited = std::chrono::duration_cast<milliseconds>(ended - started);
  const auto gap = std::chrono::duration_cast<milliseconds>(longest);
  std::cout << "SendMessage waited " << waited.count() << " ms; " << during
            << " ticks of a 100 ms timer inside it; longest gap " << gap.count() << " ms\n";
  EXPECT_GE(waited, milliseconds(1900));
  // About 20 ticks fit into two seconds; asking for half of them leaves room for a busy machine.
  EXPECT_GE(during, 10);
  EXPECT_LT(gap, milliseconds(1000));
}

}  // namespace netlace::peers
