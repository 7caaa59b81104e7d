// Reading received numbers and words: lengths, codes, chunk sizes, codings, versions.
#include "reception/field_values.hpp"
#include "genlib/delimited_fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace netlace::fieldvalues {
namespace {

// Pins down how received text becomes numbers and yes-or-no answers. Leading numbers are checked
// from a table; chunk sizes, codings, list tokens and versions by direct calls. The tests share no
// state, so their order does not matter.
struct NumberCase {
  std::string text;
  std::int64_t value;
  bool huge;
};

class LeadingNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumberTest, Reads) {
  const LeadingNumber n = ReadLeadingNumber(GetParam().text);
  EXPECT_EQ(n.Huge, GetParam().huge);
  // Value is left unchecked for a huge number, so the 0 in those rows is only a filler.
  if (!n.Huge) {
    EXPECT_EQ(n.Value, GetParam().value);
  }
}

// Halves round to the even neighbour: 1.5 and 2.5 both give 2, and -3.5 gives -4. Reading stops at
// the first character that does not fit, so 1e9 gives 1, and text without digits gives 0. The
// largest 64-bit value already counts as huge, while seventeen nines must come back exactly, which
// a double could not hold.
INSTANTIATE_TEST_SUITE_P(
    Texts, LeadingNumberTest,
    ::testing::Values(NumberCase{"42", 42, false}, NumberCase{"  \t42abc", 42, false},
                      NumberCase{"-17", -17, false}, NumberCase{"+3", 3, false},
                      NumberCase{"0.5", 0, false}, NumberCase{"1.5", 2, false},
                      NumberCase{"2.5", 2, false}, NumberCase{"2.50001", 3, false},
                      NumberCase{"-2.5", -2, false}, NumberCase{"-3.5", -4, false},
                      NumberCase{"7.", 7, false}, NumberCase{".9", 1, false},
                      NumberCase{"", 0, false}, NumberCase{"abc", 0, false},
                      NumberCase{"-", 0, false}, NumberCase{"1e9", 1, false},
                      NumberCase{"0x20", 0, false}, NumberCase{"9223372036854775807", 0, true},
                      NumberCase{"99999999999999999", 99999999999999999, false},
                      NumberCase{std::string(5000, '9'), 0, true}));

TEST(ChunkSizes, ReadHexWithOverflowAndEmptiness) {
  EXPECT_EQ(ReadChunkSize("1a").Value, 26);
  EXPECT_EQ(ReadChunkSize("000000000000000FF").Value, 255);
  // 7fffffff, or 2147483647, is the largest size that fits. One more is still valid hex, so Valid
  // and Fits must be judged apart.
  EXPECT_TRUE(ReadChunkSize("7fffffff").Fits);
  EXPECT_FALSE(ReadChunkSize("80000000").Fits);
  EXPECT_TRUE(ReadChunkSize("80000000").Valid);
  EXPECT_FALSE(ReadChunkSize("").Valid);
  EXPECT_EQ(ReadChunkSize("0").Value, 0);
  EXPECT_TRUE(ReadChunkSize("0").Fits);
}

TEST(Codings, OnlyALastChunkedCounts) {
  EXPECT_TRUE(LastCodingIsChunked("chunked"));
  EXPECT_TRUE(LastCodingIsChunked("CHUNKED"));
  EXPECT_TRUE(LastCodingIsChunked("gzip, chunked"));
  EXPECT_TRUE(LastCodingIsChunked("gzip,\tchunked \t"));
  // The empty element after the last comma is skipped, which leaves chunked as the last coding.
  EXPECT_TRUE(LastCodingIsChunked("chunked, "));
  EXPECT_FALSE(LastCodingIsChunked("chunked, gzip"));
  EXPECT_FALSE(LastCodingIsChunked("xchunked"));
  // A parameter makes the element differ from the plain word, so it does not count.
  EXPECT_FALSE(LastCodingIsChunked("chunked;q=1"));
  EXPECT_FALSE(LastCodingIsChunked(""));
}

TEST(Tokens, AnElementOfTheListInAnyCase) {
  EXPECT_TRUE(genlib::HasToken("close", "close"));
  EXPECT_TRUE(genlib::HasToken("Keep-Alive, CLOSE", "close"));
  EXPECT_TRUE(genlib::HasToken(" \tclose\t , TE", "close"));
  // Empty list elements are passed over, but an element must match whole: closed and close=1 do
  // not.
  EXPECT_TRUE(genlib::HasToken(",,close,", "close"));
  EXPECT_FALSE(genlib::HasToken("closed", "close"));
  EXPECT_FALSE(genlib::HasToken("keep-alive", "close"));
  EXPECT_FALSE(genlib::HasToken("close=1", "close"));
  EXPECT_FALSE(genlib::HasToken("", "close"));
}

TEST(Versions, OlderThan11) {
  EXPECT_FALSE(OlderThanHttp11("HTTP/1.1"));
  EXPECT_FALSE(OlderThanHttp11("HTTP/2"));
  EXPECT_TRUE(OlderThanHttp11("HTTP/1.0"));
  // Text that cannot be read as a version counts as older, even 1.1 with a trailing letter,
  // whereas HTTP/2 without a minor number is newer.
  EXPECT_TRUE(OlderThanHttp11("HTTP"));
  EXPECT_TRUE(OlderThanHttp11("HTTP/x"));
  EXPECT_TRUE(OlderThanHttp11("HTTP/1.1x"));
}

}  // namespace
}  // namespace netlace::fieldvalues
