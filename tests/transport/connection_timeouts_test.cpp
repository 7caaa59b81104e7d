/*
 * Tests when the connection timeouts let a connection go, and with which Lapse. Two tests write
 * the fields of a ConnectionRecord by hand and ask Check about a chosen sweep number, so hundreds
 * of sweeps cost no time. The other two call SweepNow, which moves the clock on by one and reports
 * due connections to the owner, here a LapseLog. The fixture joins the loop, the table, the log
 * and the timeouts, and Begin supplies connections whose time starts at the present sweep.
 */
#include "transport/connection_timeouts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/connection_table.hpp"
#include "netlace/message_loop.hpp"

namespace netlace {
namespace {

using Lapse = ConnectionTimeouts::Lapse;

// Records which connections the sweep lets go, and why.
class LapseLog : public ConnectionTimeouts::Owner {
 public:
  void Lapsed(std::int16_t nCID, Lapse lapse, const std::string& description) override {
    lines.push_back(std::to_string(nCID) + " " + std::to_string(static_cast<int>(lapse)));
    descriptions.push_back(description);
    // Runs after the lapse is recorded, so a hook may release the connection here.
    if (onLapsed) onLapsed(nCID);
  }
  std::vector<std::string> lines;
  std::vector<std::string> descriptions;
  std::function<void(std::int16_t)> onLapsed;
};

struct Timeouts : ::testing::Test {
  Timeouts() : timeouts(loop, table, owner) {}

  // A server connection that begins now, with the default limits (60, 60, 75) unless a
  // test changes them; the clock stands at 0 until a test sweeps.
  ConnectionRecord& Begin() {
    const int n = table.TakeEntry("127.0.0.1");
    timeouts.Started(table[n]);
    return table[n];
  }

  // Members are built in this order, so the loop, the table and the log exist before timeouts
  // receives them, and timeouts is destroyed first.
  MessageLoop loop;
  ConnectionTable table;
  LapseLog owner;
  ConnectionTimeouts timeouts;
};

// Each case sets up a connection's state as the parser and the listener leave it, then asks
// at the last sweep that must not let it go and at the first that must.
TEST_F(Timeouts, EachLimitRunsFromThePeersLastMove) {
  struct Case {
    const char* name;
    std::function<void(ConnectionRecord&, ConnectionTimeouts&)> setUp;
    // Check must answer kNone at this sweep and the case's lapse one sweep later.
    std::uint32_t lastQuiet;
    Lapse lapse;
  };
  // Every arrival moves InputTick, but only the first since the last answer sets HeadTick.
  // answeredAt clears HeadNoted, so the next arrival begins a new head.
  auto arriveAt = [](ConnectionRecord& e, std::uint32_t at) {
    e.InputTick = at;
    if (!e.HeadNoted) {
      e.HeadNoted = true;
      e.HeadTick = at;
    }
  };
  auto answeredAt = [](ConnectionRecord& e, std::uint32_t at) {
    e.OutputTick = at;
    e.AnswerLeft = true;
    e.HeadNoted = false;
  };
  const Case cases[] = {
      {"a silent connection", [](ConnectionRecord&, ConnectionTimeouts&) {}, 60, Lapse::kSilent},
      {"blank lines only, from its start",
       [&](ConnectionRecord& e, ConnectionTimeouts&) { arriveAt(e, 50); }, 60, Lapse::kSilent},
      {"half a request line, counted from the start",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // The text in LineBuffer turns the lapse from kSilent into kHead. The limit stays 0 + 60
         // = 60; counted from the arrival it would be 90.
         arriveAt(e, 30);
         e.LineBuffer = "GET /half";
       },
       60, Lapse::kHead},
      {"an unfinished head",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // Bytes at 59 buy no time: a first head is due 60 after the connection's start.
         arriveAt(e, 59);
         e.State = ReceiveState::Header;
       },
       60, Lapse::kHead},
      {"a kept-alive connection, idle since its answer",
       [&](ConnectionRecord& e, ConnectionTimeouts&) { answeredAt(e, 10); }, 85, Lapse::kIdle},
      {"idle, and only blank lines since",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // Blank lines at 80 don't restart the idle limit, which stays 10 + 75 = 85.
         answeredAt(e, 10);
         arriveAt(e, 80);
       },
       85, Lapse::kIdle},
      {"the next head, from its first byte",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // HeadTick is 20, so the last quiet sweep is 20 + 60 = 80; the later input at 70 doesn't
         // extend it.
         answeredAt(e, 10);
         arriveAt(e, 20);
         e.State = ReceiveState::Header;
         e.InputTick = 70;
       },
       80, Lapse::kHead},
      {"a head that came before the last answer left, from its leaving",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // The head arrived at 5, but its time starts when the answer before it leaves: 10 + 60 =
         // 70, not 65.
         arriveAt(e, 5);
         answeredAt(e, 10);
         e.State = ReceiveState::Header;
       },
       70, Lapse::kHead},
      {"a body, from its last byte",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // Unlike a head, a body gains time with each arrival: 30 + 60 = 90.
         arriveAt(e, 2);
         e.State = ReceiveState::Body;
         e.InputTick = 30;
       },
       90, Lapse::kBody},
      {"a chunked body, from its last byte",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         arriveAt(e, 2);
         e.State = ReceiveState::ChunkData;
         e.InputTick = 30;
       },
       90, Lapse::kBody},
      {"a body after 100 Continue, from the interim answer",
       [&](ConnectionRecord& e, ConnectionTimeouts&) {
         // The later of input (2) and output (40) counts, giving 40 + 60 = 100.
         arriveAt(e, 2);
         e.State = ReceiveState::Body;
         e.OutputTick = 40;
       },
       100, Lapse::kBody},
      {"an answer whose wait passed unsent, from its last progress",
       [](ConnectionRecord& e, ConnectionTimeouts&) {
         // SendLagging makes the unsent bytes subject to a limit, here 5 + 75 = 80. Without it
         // they hold all limits off, as the next test shows.
         e.Unsent = 1000;
         e.SendLagging = true;
         e.OutputTick = 5;
       },
       80, Lapse::kStalled},
      {"a head with the head limit off",
       [&](ConnectionRecord& e, ConnectionTimeouts& t) {
         // Zero turns the limit off, so both checks expect kNone.
         t.HeadLimit(0);
         e.State = ReceiveState::Header;
       },
       100000, Lapse::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the default, since a case may change the limit on the shared timeouts.
    timeouts.HeadLimit(60);
    ConnectionRecord& e = Begin();
    c.setUp(e, timeouts);
    EXPECT_EQ(timeouts.Check(e, c.lastQuiet), Lapse::kNone);
    EXPECT_EQ(timeouts.Check(e, c.lastQuiet + 1), c.lapse);
    table.Release(e.ConnectionId);
  }
}

TEST_F(Timeouts, NoLimitRunsWhileTheConnectionWaitsForTheHostAndEachStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(ConnectionRecord&, bool)> busy;  // on (true) or off (false)
  };
  const Case cases[] = {
      {"a request waits for its answer",
       [](ConnectionRecord& e, bool on) { e.AwaitingAnswer = on; }},
      {"a parse of it runs", [](ConnectionRecord& e, bool on) { e.ParseDepth = on ? 1 : 0; }},
      {"an answer is within its wait",
       [](ConnectionRecord& e, bool on) {
         e.Unsent = on ? 100 : 0;
         e.SendLagging = false;
       }},
      {"its peer has closed", [](ConnectionRecord& e, bool on) { e.PeerEnded = on; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRecord& e = Begin();
    // An unfinished head would be due at 61, so only the busy state can explain the quiet at 500.
    e.State = ReceiveState::Header;
    c.busy(e, true);
    // This call is more than a question: it moves the start of the head's limit to 500, hence 500
    // + 60 = 560 below.
    EXPECT_EQ(timeouts.Check(e, 500), Lapse::kNone);
    c.busy(e, false);
    // The head's limit counts from the last sweep that saw the connection wait for us.
    EXPECT_EQ(timeouts.Check(e, 560), Lapse::kNone);
    EXPECT_EQ(timeouts.Check(e, 561), Lapse::kHead);
    table.Release(e.ConnectionId);
  }
}

TEST_F(Timeouts, TheSweepEndsWhatIsDueAndLeavesTheRest) {
  timeouts.HeadLimit(2);
  timeouts.IdleLimit(2);
  // Entries are numbered from 1 in the order taken, so the log names this one 1, busy 2 and later
  // 3.
  ConnectionRecord& silent = Begin();
  ConnectionRecord& busy = Begin();
  busy.AwaitingAnswer = true;
  ConnectionRecord& later = Begin();
  later.AnswerLeft = true;
  later.OutputTick = 1;  // answered at sweep 1: idle until sweep 3, due at 4
  for (int i = 0; i < 3; ++i)
    timeouts.SweepNow();
  EXPECT_EQ(owner.lines, (std::vector<std::string>{"1 1"})) << "only the silent one at sweep 3";
  EXPECT_EQ(owner.descriptions.front(),
            "The peer sent no request within 2 seconds of connecting; the connection is closed");
  // The log only records a lapse, so the test itself takes the entry out before the next sweep.
  table.Release(silent.ConnectionId);
  timeouts.SweepNow();
  EXPECT_EQ(owner.lines, (std::vector<std::string>{"1 1", "3 4"}));
  EXPECT_EQ(busy.ConnectionId, 2);
}

TEST_F(Timeouts, ManyDueConnectionsAreEndedAFewPerTurn) {
  timeouts.HeadLimit(1);
  // With K lapses per turn, the sweep ends K, and the three DoEvents calls below end K, K and the
  // last 5.
  constexpr int kCount = 3 * static_cast<int>(ConnectionTimeouts::kLapsesPerTurn) + 5;
  for (int i = 0; i < kCount; ++i)
    Begin();
  // Releasing inside the callback changes the table while the timeouts are still working through
  // the due connections.
  owner.onLapsed = [this](std::int16_t n) { table.Release(n); };
  timeouts.SweepNow();
  timeouts.SweepNow();
  // One turn's share now; the rest in posted turns, with other work served between them.
  EXPECT_EQ(owner.lines.size(), ConnectionTimeouts::kLapsesPerTurn);
  bool between = false;
  // Queued behind the second share, so it runs when 2K of the 3K + 5 are gone.
  loop.Post([&] { between = owner.lines.size() < static_cast<std::size_t>(kCount); });
  loop.DoEvents();
  loop.DoEvents();
  loop.DoEvents();
  EXPECT_TRUE(between);
  EXPECT_EQ(owner.lines.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace netlace
