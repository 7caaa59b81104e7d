/*
 * Pins down how a value of varying type converts to whole numbers, floats, booleans and text, and
 * which error number comes out when it cannot. Most tests walk a table whose rows pair a value
 * with its expected result, so a new case is usually one more row. Failing conversions are run
 * inside a lambda handed to ErrorNumber, which lets a row compare plain numbers: 6 for overflow,
 * 13 for a type mismatch, 94 for Null. The last test checks the exception itself, its number, its
 * description and its message.
 */
#include "netlace/variant.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "netlace/automation_error.hpp"
#include "support/error_number.hpp"

namespace netlace {
namespace {

using netlace::testing::ErrorNumber;

struct LongCase {
  Variant value;
  std::int32_t expected;
};

TEST(Variant, ConvertsToLong) {
  const LongCase cases[] = {
      {Variant(), 0},
      {Variant(true), -1},
      {Variant(false), 0},
      {Variant(std::int16_t{-7}), -7},
      {Variant(std::int32_t{2147483647}), 2147483647},
      {Variant(2.5), 2},
      {Variant(3.5), 4},
      {Variant(-2.5), -2},
      {Variant(-3.5), -4},
      {Variant(0.5), 0},
      {Variant(1.5f), 2},
      {Variant(2.4999), 2},
      {Variant(2.5001), 3},
      {Variant(2147483647.4), 2147483647},
      {Variant(-2147483648.5), std::numeric_limits<std::int32_t>::min()},
      {Variant("80"), 80},
      {Variant("  80 "), 80},
      {Variant("\t8080\t"), 8080},
      {Variant("+80"), 80},
      {Variant("-80"), -80},
      {Variant("80.5"), 80},
      {Variant("81.5"), 82},
      {Variant("1e3"), 1000},
      {Variant("1.5E+2"), 150},
      {Variant("25e-1"), 2},
      {Variant(".5"), 0},
      {Variant("5."), 5},
      {Variant("007"), 7},
      {Variant("1e-400"), 0},
      {Variant("2147483647"), 2147483647},
      {Variant("-2147483648"), std::numeric_limits<std::int32_t>::min()},
  };
  for (const LongCase& c : cases) {
    EXPECT_EQ(c.value.ToLong(), c.expected) << c.value.ToText();
  }
}

// The same rounding applies at the 16-bit limits: -32768.5 is a tie whose even neighbour is
// -32768, so it still fits. True is -1 here, not 1.
TEST(Variant, ConvertsToInteger) {
  EXPECT_EQ(Variant("  404 ").ToInteger(), 404);
  EXPECT_EQ(Variant(std::int32_t{-32768}).ToInteger(), -32768);
  EXPECT_EQ(Variant(32767.4).ToInteger(), 32767);
  EXPECT_EQ(Variant(-32768.5).ToInteger(), -32768);
  EXPECT_EQ(Variant(6.5).ToInteger(), 6);
  EXPECT_EQ(Variant(true).ToInteger(), -1);
  EXPECT_EQ(Variant().ToInteger(), 0);
}

// An expected 0 means that the conversion succeeds, as for 32768, which is too large for ToInteger
// but fits ToLong.
struct ErrorCase {
  Variant value;
  int integer_error;  // of ToInteger
  int long_error;     // of ToLong
};

TEST(Variant, ReportsOverflowMismatchAndNull) {
  // Malformed text is a mismatch, but well-formed text with too large a value is an overflow: "1e"
  // gives 13 and "1e10" gives 6. Rounding comes before the range check, so 32767.5 becomes 32768
  // and overflows. Infinity and NaN count as overflow too, while the words "inf" and "nan" are
  // only unreadable text.
  const ErrorCase cases[] = {
      {Variant(std::int32_t{32768}), 6, 0},
      {Variant(std::int32_t{-32769}), 6, 0},
      {Variant(32767.5), 6, 0},
      {Variant(-32768.6), 6, 0},
      {Variant("40000"), 6, 0},
      {Variant(2147483647.5), 6, 6},
      {Variant(-2147483649.0), 6, 6},
      {Variant("2147483648"), 6, 6},
      {Variant("1e10"), 6, 6},
      {Variant("1e400"), 6, 6},
      {Variant(1e300), 6, 6},
      {Variant(std::numeric_limits<double>::infinity()), 6, 6},
      {Variant(std::numeric_limits<double>::quiet_NaN()), 6, 6},
      {Variant(""), 13, 13},
      {Variant("   "), 13, 13},
      {Variant("abc"), 13, 13},
      {Variant("80abc"), 13, 13},
      {Variant("8 0"), 13, 13},
      {Variant("0x50"), 13, 13},
      {Variant("1e"), 13, 13},
      {Variant("1e+"), 13, 13},
      {Variant("."), 13, 13},
      {Variant("+"), 13, 13},
      {Variant("--1"), 13, 13},
      {Variant("1.2.3"), 13, 13},
      {Variant("inf"), 13, 13},
      {Variant("nan"), 13, 13},
      {Variant("80\n"), 13, 13},
      {Variant("True"), 13, 13},
      {Variant::Null(), 94, 94},
  };
  for (const ErrorCase& c : cases) {
    // ToText raises error 94 on Null, so the label for that row has to be chosen before calling
    // it.
    const std::string name = c.value.IsNull() ? "Null" : c.value.ToText();
    EXPECT_EQ(ErrorNumber([&] { c.value.ToInteger(); }), c.integer_error) << name;
    EXPECT_EQ(ErrorNumber([&] { c.value.ToLong(); }), c.long_error) << name;
  }
  EXPECT_EQ(ErrorNumber([] { Variant::Null().ToText(); }), 94);
  EXPECT_EQ(ErrorNumber([] { Variant::Null().ToSingle(); }), 94);
  EXPECT_EQ(ErrorNumber([] { Variant::Null().ToDouble(); }), 94);
  EXPECT_EQ(ErrorNumber([] { Variant::Null().ToBoolean(); }), 94);
  EXPECT_EQ(ErrorNumber([] { Variant("x").ToDouble(); }), 13);
  EXPECT_EQ(ErrorNumber([] { Variant("1e400").ToDouble(); }), 6);
}

// The float comparisons are exact on purpose: "1.1" must become the very float that the literal
// 1.1f denotes, not a close neighbour.
TEST(Variant, ConvertsToSingle) {
  EXPECT_EQ(Variant("  2.5 ").ToSingle(), 2.5f);
  EXPECT_EQ(Variant("1.1").ToSingle(), 1.1f);
  EXPECT_EQ(Variant("1.10").ToSingle(), 1.1f);
  EXPECT_LT(Variant("1.0").ToSingle(), 1.1f);
  EXPECT_EQ(Variant(std::int32_t{10}).ToSingle(), 10.0f);
  EXPECT_EQ(Variant(true).ToSingle(), -1.0f);
  EXPECT_EQ(Variant().ToSingle(), 0.0f);
  EXPECT_EQ(Variant(static_cast<double>(FLT_MAX)).ToSingle(), FLT_MAX);
  // Doubles that round to the largest float are taken; a little further is an overflow.
  EXPECT_EQ(Variant(std::nextafter(static_cast<double>(FLT_MAX), 1e300)).ToSingle(), FLT_MAX);
  // The largest float is about 3.4028235e38, so 3.5e38 is out of range on either side of zero.
  EXPECT_EQ(ErrorNumber([] { Variant(3.5e38).ToSingle(); }), 6);
  EXPECT_EQ(ErrorNumber([] { Variant(-3.5e38).ToSingle(); }), 6);
  EXPECT_EQ(ErrorNumber([] { Variant("1e39").ToSingle(); }), 6);
  EXPECT_EQ(ErrorNumber([] { Variant("ten").ToSingle(); }), 13);
  // Too small a value is no error: it becomes zero.
  EXPECT_EQ(Variant("1e-50").ToSingle(), 0.0f);
}

// Numbers are tested against zero without rounding first, as 0.25 is true although ToLong would
// make it 0. Text may be a number or the words true and false in any case, with spaces around
// them; ToLong and ToInteger refuse those words.
TEST(Variant, ConvertsToBoolean) {
  EXPECT_FALSE(Variant().ToBoolean());
  EXPECT_TRUE(Variant(true).ToBoolean());
  EXPECT_TRUE(Variant(std::int16_t{-1}).ToBoolean());
  EXPECT_FALSE(Variant(std::int32_t{0}).ToBoolean());
  EXPECT_TRUE(Variant(0.25).ToBoolean());
  EXPECT_TRUE(Variant("True").ToBoolean());
  EXPECT_TRUE(Variant(" true ").ToBoolean());
  EXPECT_FALSE(Variant("FALSE").ToBoolean());
  EXPECT_TRUE(Variant("2").ToBoolean());
  EXPECT_FALSE(Variant(" 0 ").ToBoolean());
  EXPECT_EQ(ErrorNumber([] { Variant("yes").ToBoolean(); }), 13);
  EXPECT_EQ(ErrorNumber([] { Variant("").ToBoolean(); }), 13);
}

struct TextCase {
  Variant value;
  const char* expected;
};

// Numbers print with just the digits needed to identify them in their own type, so 1.1f gives
// "1.1" and not the longer digits of its double value. Exponents carry a sign and at least two
// digits, as in "1E-07", and negative zero loses its sign.
TEST(Variant, ConvertsToText) {
  const TextCase cases[] = {
      {Variant(), ""},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant(std::int16_t{404}), "404"},
      {Variant(std::int16_t{-32768}), "-32768"},
      {Variant(std::int32_t{8080}), "8080"},
      {Variant(std::int32_t{-2147483647 - 1}), "-2147483648"},
      {Variant(1.1), "1.1"},
      {Variant(10.0), "10"},
      {Variant(0.5), "0.5"},
      {Variant(1.0), "1"},
      {Variant(-0.0), "0"},
      {Variant(-2.25), "-2.25"},
      {Variant(0.1 + 0.2), "0.30000000000000004"},
      {Variant(123456789012.0), "123456789012"},
      {Variant(0.00001), "0.00001"},
      {Variant(1e20), "1E+20"},
      {Variant(1e-7), "1E-07"},
      {Variant(1.1f), "1.1"},
      {Variant(10.0f), "10"},
      {Variant(0.5f), "0.5"},
      {Variant(3.4028235e38f), "3.4028235E+38"},
      {Variant("  text "), "  text "},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.value.ToText(), c.expected);
  }
}

// Equality is exact, so dropping digits in ToText would fail here: 2.0 / 3.0 cut to
// 0.666666666666667 reads back as a different double. A float has to be read back with ToSingle,
// the type its digits were chosen for.
TEST(Variant, TextOfANumberReadsBackAsTheSameNumber) {
  for (const double d : {1.1, 0.1, 2.0 / 3.0, 1e-3, 123.456, 9007199254740993.0, 1e300}) {
    EXPECT_EQ(Variant(Variant(d).ToText()).ToDouble(), d) << Variant(d).ToText();
  }
  for (const float f : {1.1f, 0.1f, 2.0f / 3.0f, 16777217.0f, 1e-3f}) {
    EXPECT_EQ(Variant(Variant(f).ToText()).ToSingle(), f) << Variant(f).ToText();
  }
}

// Empty and Null are separate states: Empty converts to 0 or "", whereas converting Null is an
// error. The C++ type passed in fixes the kind, so 80 is Long or Integer depending on its width.
TEST(Variant, KnowsItsKind) {
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_TRUE(Variant::Null().IsNull());
  EXPECT_FALSE(Variant::Null().IsEmpty());
  EXPECT_EQ(Variant::Null(), Variant::Null());
  EXPECT_EQ(Variant(std::int32_t{80}).GetType(), Variant::Type::Long);
  EXPECT_EQ(Variant(std::int16_t{80}).GetType(), Variant::Type::Integer);
  EXPECT_EQ(Variant(1.5f).GetType(), Variant::Type::Single);
  EXPECT_EQ(Variant("80").GetType(), Variant::Type::String);
  // Equality does not convert between kinds, even though this text would give 80 through ToLong.
  EXPECT_FALSE(Variant("80") == Variant(std::int32_t{80}));
}

TEST(AutomationError, CarriesNumberAndDescription) {
  const AutomationError e(errors::kTypeMismatch, "Type mismatch");
  EXPECT_EQ(e.Number(), 13);
  EXPECT_EQ(e.Description(), "Type mismatch");
  EXPECT_STREQ(e.what(), "error 13: Type mismatch");
  // Catching std::runtime_error proves that handlers which know only the standard type still
  // receive the full message. FAIL is reached only when nothing was thrown.
  try {
    Variant("abc").ToLong();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "error 13: Type mismatch");
  }
  try {
    Variant(std::int32_t{40000}).ToInteger();
    FAIL() << "no error";
  } catch (const AutomationError& error) {
    EXPECT_STREQ(error.what(), "error 6: Overflow");
  }
}

}  // namespace
}  // namespace netlace
