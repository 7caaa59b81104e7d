/*
 * Checks how a table of connection records hands out, frees and trims its entries, and what the
 * line lists in a record return for lines that do not exist. Entry 0 exists from the start, while
 * TakeEntry gives out indexes from 1 upward. Release frees an index but leaves small contents
 * readable; the next TakeEntry of that index resets them. Trim is a separate step after Release
 * that bounds the memory a freed entry still holds.
 */
#include "control/connection_table.hpp"

#include <gtest/gtest.h>

#include "netlace/automation_error.hpp"

namespace netlace {
namespace {

TEST(ConnectionTable, StartsWithTheClientEntryOnly) {
  ConnectionTable table;
  // The bound is the highest index, not a count, so 0 still means one entry.
  EXPECT_EQ(table.UpperBound(), 0);
  EXPECT_FLOAT_EQ(table[0].WaitTime, 10.0f);
  EXPECT_EQ(table[0].State, ReceiveState::Unset);
  EXPECT_STREQ(ReceiveStateWord(table[0].State), "");
  EXPECT_THROW(table.At(1), AutomationError);
  EXPECT_THROW(table.At(-1), AutomationError);
}

TEST(ConnectionTable, TakesTheLowestFreeEntryAndGrowsByOne) {
  ConnectionTable table;
  EXPECT_EQ(table.TakeEntry("10.0.0.1"), 1);
  EXPECT_EQ(table.TakeEntry("10.0.0.2"), 2);
  EXPECT_EQ(table.TakeEntry("10.0.0.3"), 3);
  EXPECT_EQ(table.UpperBound(), 3);
  table.Release(2);
  EXPECT_EQ(table.TakeEntry("10.0.0.4"), 2);
  EXPECT_EQ(table.UpperBound(), 3);
  // Freed in the order 1, 2 and given out as 1, 2: the lowest index wins, not the one freed last.
  // Entry 3 is still held, so the third take has to grow the table to 4.
  table.Release(1);
  table.Release(2);
  EXPECT_EQ(table.TakeEntry("a"), 1);
  EXPECT_EQ(table.TakeEntry("b"), 2);
  EXPECT_EQ(table.TakeEntry("c"), 4);
  EXPECT_EQ(table[4].ConnectionId, 4);
}

TEST(ConnectionTable, AnEntryPassedOverWhileItsDropIsReportedIsTakenNextTime) {
  // A connection accepted inside the Error handler of a dropped one (the handler pumps the
  // loop) must not take that entry; once the handler is done, it is the lowest free one.
  ConnectionTable table;
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(table.TakeEntry(""), i);
  table[2].Dropping = true;
  table.Release(2);
  EXPECT_EQ(table.TakeEntry(""), 4);
  // Entry 2 is free by now but still marked as dropping, so 3 is the lowest index that may be
  // given out. Only clearing the mark makes 2 available, and after that the table grows to 5.
  table.Release(3);
  EXPECT_EQ(table.TakeEntry(""), 3);
  table[2].Dropping = false;
  EXPECT_EQ(table.TakeEntry(""), 2);
  EXPECT_EQ(table.TakeEntry(""), 5);
}

TEST(ConnectionTable, AReusedEntryStartsClean) {
  ConnectionTable table;
  const int n = table.TakeEntry("10.0.0.1");
  // The reference is used again after the entry is freed and retaken, which works because reuse
  // resets the record in place.
  ConnectionRecord& entry = table[n];
  entry.State = ReceiveState::Body;
  entry.LineBuffer = "half a line";
  entry.BodyLength = 100;
  entry.BodyReceived = 40;
  entry.InputHead.Add("Host: x");
  entry.OutputBody.Add("queued");
  entry.RequestMethod = "GET";
  entry.Failed = true;
  // The index is the same after reuse, so only a changed serial tells the new connection from the
  // old one.
  const std::uint32_t serial = entry.Serial;
  table.Release(n);
  EXPECT_EQ(table[n].ConnectionId, 0);
  EXPECT_EQ(table[n].InputHead.Count(), 1u) << "a freed entry stays readable";

  ASSERT_EQ(table.TakeEntry("10.0.0.9"), n);
  EXPECT_EQ(entry.State, ReceiveState::Idle);
  EXPECT_EQ(entry.RemoteIP, "10.0.0.9");
  EXPECT_TRUE(entry.LineBuffer.empty());
  EXPECT_EQ(entry.BodyLength, 0);
  EXPECT_EQ(entry.BodyReceived, 0);
  EXPECT_TRUE(entry.InputHead.Empty());
  EXPECT_TRUE(entry.OutputBody.Empty());
  EXPECT_FALSE(entry.Failed);
  EXPECT_EQ(entry.RequestMethod, "") << "nothing of the old start line is reported again";
  EXPECT_NE(entry.Serial, serial);
}

TEST(ConnectionTable, AFreedEntryIsTrimmedToASmallBound) {
  ConnectionTable table;
  const int small = table.TakeEntry("10.0.0.1");
  const int large = table.TakeEntry("10.0.0.2");
  for (const int n : {small, large}) {
    ConnectionRecord& r = table[n];
    r.RequestMethod = "POST";
    r.RequestURL = "/upload";
    r.InputHead.Add("Host: x");
    r.InputBody.Append(n == large ? std::string(1 << 20, 'b') : "body", 1 << 20);
    r.InputBody.CloseElement();
    r.LineBuffer = std::string(100, 'l');
    r.OutputBody.Add("queued");
  }
  table[large].PendingInput = std::string(64 * 1024, 'p');
  table.Trim(large);
  EXPECT_EQ(table[large].InputBody.Size(), 1u << 20) << "a held entry is left alone";

  // Release must come before Trim, since Trim leaves a held entry untouched.
  for (const int n : {small, large}) {
    table.Release(n);
    table.Trim(n);
    EXPECT_LE(table.Footprint(n), ConnectionTable::kKeptAfterRelease);
  }
  // The small message stays readable; the large one goes as a whole, with the queues.
  EXPECT_EQ(table[small].InputBody.Bytes(), "body");
  EXPECT_EQ(table[small].InputHead.Line(1), "Host: x");
  EXPECT_EQ(table[small].RequestURL, "/upload");
  EXPECT_EQ(table[large].InputBody.Size(), 0u);
  EXPECT_EQ(table[large].InputHead.Count(), 0u);
  EXPECT_EQ(table[large].RequestURL, "");
  EXPECT_TRUE(table[large].PendingInput.empty());
  EXPECT_TRUE(table[large].OutputBody.Empty());
  EXPECT_EQ(table[large].RemoteIP, "10.0.0.2") << "the peer address stays";
}

TEST(ConnectionTable, RefusesAConnectionBeyondIndex32767) {
  ConnectionTable table;
  for (int i = 1; i <= ConnectionTable::kMaxIndex; ++i)
    ASSERT_EQ(table.TakeEntry(""), i);
  try {
    table.TakeEntry("");
    FAIL() << "expected an overflow";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.Number(), 6);
  }
  EXPECT_EQ(table.UpperBound(), ConnectionTable::kMaxIndex);
  // The refused take left the table intact, so a freed index can be given out even at the limit.
  table.Release(17);
  EXPECT_EQ(table.TakeEntry(""), 17);
}

TEST(LineList, LineZeroAndLinesBeyondTheEndAreEmpty) {
  LineList list;
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Line(0), "");
  list.Add("one");
  list.Add("");
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.Line(0), "");
  EXPECT_EQ(list.Line(1), "one");
  // An added empty line reads the same as a missing one; only Count tells them apart.
  EXPECT_EQ(list.Line(2), "");
  EXPECT_EQ(list.Line(3), "");
  list.Clear();
  EXPECT_TRUE(list.Empty());
}

}  // namespace
}  // namespace netlace
