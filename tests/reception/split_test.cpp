// Every sample message gives the same events, trace lines and stored lines however the text
// is cut into blocks: whole, in two blocks at every position, and one byte per block.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "reception/parser_rig.hpp"
#include "reception/sample_messages.hpp"

namespace netlace::testing {
namespace {

// Feeds the blocks in order to a rig of its own, so nothing one cut leaves behind can reach the
// next, then returns that rig's snapshot for the sample's connection.
std::vector<std::string> ParseInBlocks(const SampleMessage& sample,
                                       const std::vector<std::string_view>& blocks) {
  ParserRig rig;
  for (std::string_view block : blocks)
    rig.Feed(sample.nCID, block);
  if (sample.closeAfter) rig.input.End(sample.nCID);
  return rig.Snap(sample.nCID);
}

class SplitTest : public ::testing::TestWithParam<SampleMessage> {};

TEST_P(SplitTest, WholeTextGivesTheExpectedEvents) {
  const SampleMessage& sample = GetParam();
  ParserRig rig;
  rig.Feed(sample.nCID, sample.text);
  if (sample.closeAfter) rig.input.End(sample.nCID);
  EXPECT_EQ(rig.Events(), sample.events);
}

TEST_P(SplitTest, EveryCutGivesTheSameResult) {
  const SampleMessage& sample = GetParam();
  const std::string_view text = sample.text;
  const std::vector<std::string> whole = ParseInBlocks(sample, {text});
  // Starts at 1 and stops before the size, so neither block is empty: a text of 4 characters is
  // cut 1+3, 2+2 and 3+1. A text of fewer than two characters has no cut to try.
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    const std::vector<std::string> split =
        ParseInBlocks(sample, {text.substr(0, cut), text.substr(cut)});
    ASSERT_EQ(split, whole) << "cut after " << cut << " characters";
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i)
    bytes.push_back(text.substr(i, 1));
  EXPECT_EQ(ParseInBlocks(sample, bytes), whole) << "one byte per block";
}

TEST_P(SplitTest, TracingChangesNoEvent) {
  const SampleMessage& sample = GetParam();
  ParserRig rig(false);
  rig.Feed(sample.nCID, sample.text);
  if (sample.closeAfter) rig.input.End(sample.nCID);
  // The expected events hold no trace lines, so the unfiltered log can match them only if this rig
  // logs none.
  EXPECT_EQ(rig.sink.log, sample.events);
}

INSTANTIATE_TEST_SUITE_P(Samples, SplitTest, ::testing::ValuesIn(SampleMessages()),
                         [](const ::testing::TestParamInfo<SampleMessage>& info) {
                           // GoogleTest makes this part of the test's name, so sample names must
                           // be unique and use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace netlace::testing
