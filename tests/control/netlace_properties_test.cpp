// The public properties of a new instance and what their assignments store or refuse.
#include <gtest/gtest.h>

#include <functional>

#include "control/component.hpp"
#include "netlace/netlace.hpp"
#include "support/error_number.hpp"
#include "support/internals.hpp"

namespace netlace {
namespace {

using netlace::testing::ErrorNumber;

// The loop is declared before the endpoint because the endpoint is built on it; members are
// destroyed in reverse order, so the endpoint also goes first. Each test gets a fresh pair.
struct Properties : ::testing::Test {
  MessageLoop loop;
  Netlace endpoint{loop};
};

TEST_F(Properties, ANewInstanceStartsEmpty) {
  EXPECT_EQ(endpoint.LocalPort(), Variant(std::int32_t{0}));
  EXPECT_EQ(endpoint.RemotePort(), Variant(std::int32_t{0}));
  EXPECT_EQ(endpoint.RemoteHost(), Variant(""));
  EXPECT_EQ(endpoint.Version().ToText(), "HTTP/1.1");
  EXPECT_EQ(endpoint.ResponseVersion(), "");
  EXPECT_EQ(endpoint.StatusCode(), "0");
  EXPECT_EQ(endpoint.StatusDescription(), "");
  EXPECT_FALSE(endpoint.ResponseReceived());
  EXPECT_FALSE(endpoint.ResponseTimeout());
  EXPECT_EQ(endpoint.HeadCount(0), 0);
  EXPECT_EQ(endpoint.BodyCount(0), 0);
  EXPECT_EQ(endpoint.HeadLine(0, 1), "");
  EXPECT_EQ(endpoint.RemoteHostIP(0), "");
  EXPECT_EQ(endpoint.Header(0, "Host"), "");
  EXPECT_EQ(netlace::testing::Internals(endpoint).table.UpperBound(), 0);
}

TEST_F(Properties, PortsAreConvertedAndRefusedBeforeAnySocketIsTouched) {
  // The conversion fails before anything is stored or opened, so the port still reads 0 and a
  // later assignment can start the listener.
  EXPECT_EQ(ErrorNumber([&] { endpoint.LocalPort(Variant("abc")); }), errors::kTypeMismatch);
  EXPECT_EQ(endpoint.LocalPort().ToLong(), 0) << "the listener stays idle";
  // Blanks around the number are accepted. Assigning 0 starts listening on a port the system
  // picks, which is why the property then reads back a value above 0 rather than the 0 written.
  endpoint.LocalPort(Variant(" 0 "));
  EXPECT_GT(endpoint.LocalPort().ToLong(), 0) << "a later valid assignment still works";

  endpoint.RemotePort(Variant("80"));
  EXPECT_EQ(endpoint.RemotePort(), Variant(std::int32_t{80}));
  EXPECT_EQ(ErrorNumber([&] { endpoint.RemotePort(Variant("eighty")); }), errors::kTypeMismatch);
  // 70000 converts to a number but lies above 65535, the highest port, so it gives another error
  // than text that is no number. Neither refusal replaces the stored 80.
  EXPECT_EQ(ErrorNumber([&] { endpoint.RemotePort(Variant(70000)); }), errors::kInvalidArgument);
  EXPECT_EQ(endpoint.RemotePort(), Variant(std::int32_t{80}));
  endpoint.RemoteHost(Variant("localhost"));
  EXPECT_EQ(endpoint.RemoteHost(), Variant("localhost"));
}

TEST_F(Properties, TheLocalAddressIsCheckedAtOnceAndFixedByListening) {
  EXPECT_EQ(endpoint.LocalAddress(), Variant(""));
  // A host name is refused on assignment, not later when listening starts, and the old value
  // stays.
  EXPECT_EQ(ErrorNumber([&] { endpoint.LocalAddress(Variant("my.host")); }),
            errors::kInvalidArgument);
  EXPECT_EQ(endpoint.LocalAddress(), Variant(""));
  endpoint.LocalAddress(Variant("[::1]"));
  EXPECT_EQ(endpoint.LocalAddress(), Variant("[::1]"));
  endpoint.LocalAddress(Variant("127.0.0.1"));
  // Listening fixes the address: from here on even a well-formed one such as ::1 is refused with
  // the wrong-state error, and the property keeps 127.0.0.1.
  endpoint.LocalPort(Variant(0));
  EXPECT_GT(endpoint.LocalPort().ToLong(), 0);
  EXPECT_EQ(ErrorNumber([&] { endpoint.LocalAddress(Variant("::1")); }), errors::kWrongState);
  EXPECT_EQ(endpoint.LocalAddress(), Variant("127.0.0.1"));
}

TEST_F(Properties, VersionGetsHttpInFrontUnlessItStartsWithIt) {
  struct Case {
    Variant written;
    const char* read;
  };
  // The test for the prefix is case-sensitive, so "http/1.0" gets a second one in front. Empty
  // text is not refused but becomes the bare prefix, and the number 2 is turned into text first.
  const Case cases[] = {
      {Variant("1.0"), "HTTP/1.0"},
      {Variant("HTTP/1.0"), "HTTP/1.0"},
      {Variant("http/1.0"), "HTTP/http/1.0"},
      {Variant(""), "HTTP/"},
      {Variant(2), "HTTP/2"},
  };
  for (const Case& c : cases) {
    endpoint.Version(c.written);
    EXPECT_EQ(endpoint.Version().ToText(), c.read);
  }
}

TEST_F(Properties, WaitTimeTakesNumbersOnly) {
  endpoint.WaitTime(Variant("2.5"));
  // The value is kept in the record of entry 0, which is read directly here. The refused "soon"
  // below must leave the 2.5 there, and Null has an error number of its own.
  EXPECT_FLOAT_EQ(netlace::testing::Internals(endpoint).table[0].WaitTime, 2.5f);
  EXPECT_EQ(ErrorNumber([&] { endpoint.WaitTime(Variant("soon")); }), errors::kTypeMismatch);
  EXPECT_FLOAT_EQ(netlace::testing::Internals(endpoint).table[0].WaitTime, 2.5f);
  EXPECT_EQ(ErrorNumber([&] { endpoint.WaitTime(Variant::Null()); }), errors::kInvalidUseOfNull);
}

TEST_F(Properties, TimeLimitsHaveNginxLikeDefaultsAndTakeWholeSecondsFromZero) {
  // Reader and writer of a property share one name, so each row wraps the two calls in lambdas and
  // the same checks can run on all three limits.
  struct Limit {
    const char* name;
    std::function<Variant()> read;
    std::function<void(const Variant&)> write;
    std::int32_t byDefault;
  };
  const Limit limits[] = {
      {"HeadTimeout", [&] { return endpoint.HeadTimeout(); },
       [&](const Variant& v) { endpoint.HeadTimeout(v); }, 60},
      {"BodyTimeout", [&] { return endpoint.BodyTimeout(); },
       [&](const Variant& v) { endpoint.BodyTimeout(v); }, 60},
      {"IdleTimeout", [&] { return endpoint.IdleTimeout(); },
       [&](const Variant& v) { endpoint.IdleTimeout(v); }, 75},
  };
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.name);
    EXPECT_EQ(limit.read(), Variant(limit.byDefault));
    limit.write(Variant("5"));
    EXPECT_EQ(limit.read(), Variant(std::int32_t{5}));
    // Zero is the lowest value accepted. A negative number is a bad value and "soon" a bad type,
    // so the two give different errors, and the zero stored here has to survive both.
    limit.write(Variant(std::int32_t{0}));
    EXPECT_EQ(limit.read(), Variant(std::int32_t{0}));
    EXPECT_EQ(ErrorNumber([&] { limit.write(Variant(std::int32_t{-1})); }),
              errors::kInvalidPropertyValue);
    EXPECT_EQ(ErrorNumber([&] { limit.write(Variant("soon")); }), errors::kTypeMismatch);
    EXPECT_EQ(limit.read(), Variant(std::int32_t{0}));
  }
}

TEST_F(Properties, MaxTimeIsGenerousByDefaultAndTakesSecondsFromZero) {
  EXPECT_EQ(endpoint.MaxTime(), Variant(300.0));
  // Fractions are kept here, unlike the whole-second limits above.
  endpoint.MaxTime(Variant("2.5"));
  EXPECT_EQ(endpoint.MaxTime(), Variant(2.5));
  endpoint.MaxTime(Variant(std::int32_t{0}));
  EXPECT_EQ(endpoint.MaxTime(), Variant(0.0));
  EXPECT_EQ(ErrorNumber([&] { endpoint.MaxTime(Variant(-1.0)); }), errors::kInvalidPropertyValue);
  // There is an upper bound too: ten million seconds is refused with the same error as a negative
  // number.
  EXPECT_EQ(ErrorNumber([&] { endpoint.MaxTime(Variant(1e7)); }), errors::kInvalidPropertyValue);
  EXPECT_EQ(ErrorNumber([&] { endpoint.MaxTime(Variant("later")); }), errors::kTypeMismatch);
  EXPECT_EQ(endpoint.MaxTime(), Variant(0.0));
}

TEST_F(Properties, BodyLimitsAreByteCountsWithZeroForTheLargest) {
  using Setter = void (Netlace::*)(const Variant&);
  using Getter = Variant (Netlace::*)() const;
  // The declared pair type picks the right overload: each property name stands for both a setter
  // and a getter, and the address alone would be ambiguous.
  const std::pair<Setter, Getter> limits[] = {
      {&Netlace::MaxBodySize, &Netlace::MaxBodySize},
      {&Netlace::MaxResponseBodySize, &Netlace::MaxResponseBodySize},
  };
  for (const auto& [set, get] : limits) {
    EXPECT_EQ((endpoint.*get)().ToLong(), 64 * 1024 * 1024) << "the default";
    (endpoint.*set)(Variant("1000"));
    EXPECT_EQ((endpoint.*get)().ToLong(), 1000);
    EXPECT_EQ(ErrorNumber([&] { (endpoint.*set)(Variant(-1)); }), errors::kInvalidPropertyValue);
    EXPECT_EQ(ErrorNumber([&] { (endpoint.*set)(Variant("big")); }), errors::kTypeMismatch);
    EXPECT_EQ((endpoint.*get)().ToLong(), 1000) << "a refused value changes nothing";
    (endpoint.*set)(Variant(0));
    // Zero does not mean that no body is allowed: it reads back as 2147483647, the largest signed
    // 32-bit value.
    EXPECT_EQ((endpoint.*get)().ToLong(), 2147483647);
  }
}

TEST_F(Properties, OutputQueuesAreGuardedAndBounded) {
  // Without a connection only entry 0 exists, so -1 and 1 are both out of range.
  EXPECT_EQ(ErrorNumber([&] { endpoint.AddHeader(-1, "X: 1"); }), errors::kSubscriptOutOfRange);
  EXPECT_EQ(ErrorNumber([&] { endpoint.AddMessage(1, "x"); }), errors::kSubscriptOutOfRange);
  EXPECT_EQ(ErrorNumber([&] { endpoint.ClearOutput(1); }), errors::kSubscriptOutOfRange);
  // An empty text still takes a place in the queue. That is why the loop below starts at 1: it
  // adds 32766 more to reach 32767, and the next one overflows without changing the count.
  EXPECT_TRUE(endpoint.AddMessage(0, "").IsEmpty());
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputBody.Count(), 1u);
  for (int i = 1; i < 32767; ++i)
    endpoint.AddMessage(0, "x");
  EXPECT_EQ(ErrorNumber([&] { endpoint.AddMessage(0, "one too many"); }), errors::kOverflow);
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputBody.Count(), 32767u);
  // The full body queue does not block the head queue; ClearOutput then empties both.
  EXPECT_TRUE(endpoint.AddHeader(0, "X-Still: works").IsEmpty());
  EXPECT_TRUE(endpoint.ClearOutput(0).IsEmpty());
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputBody.Count(), 0u);
  EXPECT_EQ(netlace::testing::Internals(endpoint).table[0].OutputHead.Count(), 0u);
}

}  // namespace
}  // namespace netlace
