// Dropping a connection for malformed input while host handlers run and pump.
#include <gtest/gtest.h>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/internals.hpp"

namespace netlace {
namespace {

// Takes a new connection from inside the Error event, as a handler that pumps the loop may.
class AcceptsInsideError : public NetlaceEvents {
 public:
  Component* component = nullptr;
  std::vector<std::string> log;
  void Error(std::int16_t nCID, std::int16_t nErrorCode, const std::string&) override {
    log.push_back("Error " + std::to_string(nCID) + " " + std::to_string(nErrorCode));
    log.push_back("took " + std::to_string(component->table.TakeEntry("10.0.0.2")));
  }
  void Disconnected(std::int16_t nCID) override {
    log.push_back("Disconnected " + std::to_string(nCID) + " held by " +
                  std::to_string(component->table[nCID].ConnectionId));
  }
};

TEST(ServerDrop, TheDroppedEntryIsNotGivenOutWhileItsErrorIsRaised) {
  MessageLoop loop;
  AcceptsInsideError events;
  Netlace endpoint(loop, &events);
  events.component = &netlace::testing::Internals(endpoint);
  Component& c = netlace::testing::Internals(endpoint);
  ASSERT_EQ(c.table.TakeEntry("10.0.0.1"), 1);
  // A header line beyond 64 KiB is malformed: the connection is dropped.
  c.input.Receive(1, "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(events.log,
            (std::vector<std::string>{"Error 1 31001", "took 2", "Disconnected 1 held by 0"}));
  EXPECT_EQ(c.table[2].ConnectionId, 2);
  // Once the report is over the entry is the lowest free one again, and the next connection
  // takes it rather than growing the table.
  EXPECT_EQ(c.table.TakeEntry("10.0.0.3"), 1);
  EXPECT_EQ(c.table.UpperBound(), 2);
}

}  // namespace
}  // namespace netlace
