// The spare large strings: what a finished body leaves serves the next one, within bounds.
#include "control/spare_buffers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netlace {
namespace {

// A string with room for at least size bytes, holding text.
std::string WithRoom(std::size_t size) {
  std::string text;
  text.reserve(size);
  text.assign("left over");
  return text;
}

// Empties the store, so that each test starts from nothing.
void Drain() {
  while (SpareBuffers::Held() > 0)
    SpareBuffers::Take(SpareBuffers::kLeast);
}

TEST(SpareBuffers, TheSmallestStringWithRoomEnoughIsTakenEmpty) {
  Drain();
  std::string large = WithRoom(1 << 20);
  std::string medium = WithRoom(64 * 1024);
  const char* mediumStorage = medium.data();
  SpareBuffers::GiveBack(large);
  SpareBuffers::GiveBack(medium);
  EXPECT_TRUE(large.empty() && medium.empty());
  EXPECT_EQ(medium.capacity(), std::string().capacity()) << "given back without storage";

  std::string taken = SpareBuffers::Take(20 * 1024);
  EXPECT_EQ(taken.data(), mediumStorage);
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(SpareBuffers::Take(1 << 20).capacity(), std::size_t{1} << 20);
  EXPECT_EQ(SpareBuffers::Held(), 0u);
  EXPECT_EQ(SpareBuffers::Take(SpareBuffers::kLeast).capacity(), std::string().capacity())
      << "an empty store gives a string without storage";
}

TEST(SpareBuffers, AStringTakenFilledKeepsTheLengthItWasGivenBackWith) {
  Drain();
  std::string text = WithRoom(64 * 1024);
  text.assign(40000, 'q');
  const char* storage = text.data();
  SpareBuffers::GiveBack(text);
  EXPECT_TRUE(text.empty());
  const std::string taken = SpareBuffers::TakeFilled(20 * 1024);
  EXPECT_EQ(taken.data(), storage);
  EXPECT_EQ(taken.size(), 40000u);
  EXPECT_EQ(SpareBuffers::Held(), 0u);
}

TEST(SpareBuffers, KeepsOnlyAFewStringsOfTheSizesItServes) {
  Drain();
  struct Case {
    std::size_t room;
    bool kept;
  };
  const std::vector<Case> cases = {{SpareBuffers::kLeast / 2, false},
                                   {SpareBuffers::kMost * 2, false},
                                   {SpareBuffers::kLeast, true}};
  for (const Case& c : cases) {
    std::string text = WithRoom(c.room);
    SpareBuffers::GiveBack(text);
    EXPECT_EQ(SpareBuffers::Held(), c.kept ? 1u : 0u) << c.room;
    EXPECT_EQ(text.capacity(), std::string().capacity());
  }
  for (std::size_t i = 0; i < SpareBuffers::kCount + 2; ++i) {
    std::string text = WithRoom(SpareBuffers::kLeast);
    SpareBuffers::GiveBack(text);
  }
  EXPECT_EQ(SpareBuffers::Held(), SpareBuffers::kCount);
  // A size below the smallest kept is the allocator's to serve.
  EXPECT_EQ(SpareBuffers::Take(100).capacity(), std::string().capacity());
  Drain();
}

}  // namespace
}  // namespace netlace
