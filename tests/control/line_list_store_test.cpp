// The store of cleared line-list blocks: what a cleared list gives back serves the next list
// that needs room, without mixing lines, and within its bounds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "control/line_list.hpp"

namespace netlace {
namespace {

TEST(LineListStore, AClearedListsStorageServesTheNextListThatNeedsRoom) {
  LineList sent;
  sent.Add(std::string("Content-Type: text/plain; charset=utf-8"));
  const char* storage = sent.Line(1).data();
  sent.Clear();
  EXPECT_TRUE(sent.Empty());
  EXPECT_EQ(sent.Line(1), "");

  // Another list, as the head of the next message on another connection: no allocation.
  LineList next;
  next.Add(std::string("Host: 127.0.0.1:8080"));
  EXPECT_EQ(next.Line(1).data(), storage);
  EXPECT_EQ(next.Lines(), (std::vector<std::string>{"Host: 127.0.0.1:8080"}));
  // The cleared list is still usable, and gets room of its own again.
  sent.Add(std::string("X: 1"));
  EXPECT_EQ(sent.Lines(), (std::vector<std::string>{"X: 1"}));
  EXPECT_EQ(next.Lines(), (std::vector<std::string>{"Host: 127.0.0.1:8080"}));
}

TEST(LineListStore, AListGrownFromStoredBlocksHoldsOnlyItsLinesAndLittleStorage) {
  // Stored blocks of each size, short lines first and long ones behind them; the smallest
  // on top, so that the list below starts small and grows through the others.
  std::vector<LineList> others(5);
  for (std::size_t k = 0; k < others.size(); ++k) {
    const std::size_t lines = std::size_t{1} << k;
    for (std::size_t i = 0; i < lines; ++i)
      others[k].Add(i < lines / 2 ? std::string("s") : std::string(100, 'o'));
  }
  for (std::size_t k = others.size(); k > 0; --k)
    others[k - 1].Clear();
  LineList list;
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    expected.push_back(std::to_string(i) + std::string(99, 'v'));
    list.AddMade([&](std::string& line) { line.append(expected.back()); });
    ASSERT_EQ(list.Lines(), expected);
  }
  // The lines and the storage kept behind them stay within the bound of a cleared list.
  std::size_t kept = 0;
  for (std::size_t n = 1; n <= 16; ++n) {
    if (n > list.Count()) list.AddMade([](std::string&) {});
    if (list.Line(n).capacity() > std::string().capacity()) kept += list.Line(n).capacity();
  }
  EXPECT_LE(kept, LineList::kKeepBytes);
}

TEST(LineListStore, ARestartedListReusesItsStorageOnlyWithinTheBounds) {
  LineList head;
  head.Add(std::string("Host: 127.0.0.1:8080"));
  head.Add(std::string("Accept: text/html,application/xhtml+xml"));
  // Put through the store once, its storage is within the bounds: a restart keeps it.
  head.Clear();
  head.Add(std::string("Host: 127.0.0.1:8080"));
  head.Add(std::string("Accept: text/html,application/xhtml+xml"));
  const char* storage = head.Line(1).data();
  head.Restart();
  EXPECT_TRUE(head.Empty());
  head.Add(std::string("Host: localhost"));
  EXPECT_EQ(head.Line(1).data(), storage);
  EXPECT_EQ(head.Lines(), (std::vector<std::string>{"Host: localhost"}));
  EXPECT_EQ(head.Line(2), "");

  // A line that grew a string past the bounds is not kept by the restart.
  head.AddMade([](std::string& line) { line.assign(8000, 'c'); });
  head.Restart();
  head.Add(std::string("Host: a"));
  head.Add(std::string("Accept: b"));
  EXPECT_EQ(head.Lines(), (std::vector<std::string>{"Host: a", "Accept: b"}));
  EXPECT_LT(head.Line(2).capacity(), 8000u);
}

TEST(LineListStore, ClearingManyListsKeepsAtMostTheStoresBound) {
  // 2,000 lists of 16 lines of 60 characters: about 1.6 KiB each once trimmed, 3 MiB if the
  // store kept them all.
  std::vector<LineList> lists(2000);
  for (LineList& list : lists) {
    for (int i = 0; i < 16; ++i)
      list.Add(std::string(60, 'x'));
  }
  const std::size_t before = mallinfo2().uordblks;
  for (LineList& list : lists)
    list.Clear();
  const std::size_t after = mallinfo2().uordblks;
  // (Under a sanitizer's allocator both read 0.)
  EXPECT_LE(after, before / 4 + LineList::kStoreBytes) << before << " -> " << after;
}

}  // namespace
}  // namespace netlace
