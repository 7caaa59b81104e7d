// Bodies that the host does not store: every byte still arrives through Transfer, in the
// elements a stored body has (a line's with its line feed), while nothing is kept and the
// body limits do not apply; the host's setting settles a message once StartTransfer has
// returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "netlace/automation_error.hpp"
#include "reception/parser_rig.hpp"
#include "support/error_number.hpp"

namespace netlace::testing {
namespace {

// A sink that digests the Transfer data (FNV-1a) instead of logging it, so that bodies of
// megabytes cost no log; every other event is logged as usual.
struct DigestEvents : AnsweringEvents {
  std::uint64_t digest = 14695981039346656037ull;
  std::uint64_t bytes = 0;
  int transfers = 0;
  std::size_t largest = 0;
  void Transfer(std::int16_t nCID, const std::string& cData) override {
    (void)nCID;
    for (const char c : cData) {
      digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    bytes += cData.size();
    largest = std::max(largest, cData.size());
    ++transfers;
  }
};

std::uint64_t Digest(std::string_view text) {
  DigestEvents d;
  d.Transfer(0, std::string(text));
  return d.digest;
}

// Bytes of every value, with line feeds now and then and runs longer than a body line's piece.
std::string Body(std::size_t size, std::uint32_t seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    body[i] = static_cast<char>(seed >> 24);
    if ((i / 9000) % 2 == 1) body[i] = (seed >> 8) % 300 == 0 ? '\n' : 'x';
  }
  return body;
}

// The body in chunks of the given sizes over and over, the last one cut to what is left.
std::string Chunked(const std::string& body, const std::vector<std::size_t>& sizes) {
  std::string out;
  char hex[20];
  for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
    const std::size_t n = std::min(sizes[k % sizes.size()], body.size() - at);
    std::snprintf(hex, sizeof hex, "%zx", n);
    out += std::string(hex) + "\r\n" + body.substr(at, n) + "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

enum class Framing { Length, Chunked, UntilClose };

struct FramingCase {
  const char* name;
  std::int16_t nCID;
  Framing framing;
};

const FramingCase kFramings[] = {
    {"request with a length", 1, Framing::Length},        {"chunked request", 1, Framing::Chunked},
    {"response with a length", 0, Framing::Length},       {"chunked response", 0, Framing::Chunked},
    {"response until the close", 0, Framing::UntilClose},
};

// The whole message of a case carrying body.
std::string Message(const FramingCase& c, const std::string& body) {
  std::string head = c.nCID == 0 ? (c.framing == Framing::UntilClose ? "HTTP/1.0 200 OK\r\n"
                                                                     : "HTTP/1.1 200 OK\r\n")
                                 : "POST /up HTTP/1.1\r\nHost: x\r\n";
  switch (c.framing) {
    case Framing::Length:
      return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case Framing::Chunked:
      return head + "Transfer-Encoding: chunked\r\n\r\n" +
             Chunked(body, {100, 200 * 1024, 5000, 65536, 1, 70000});
    case Framing::UntilClose:
      return head + "\r\n" + body;
  }
  return head;
}

// Feeds text to nCID in blocks of step bytes, then the peer's close for a body that needs it.
void FeedInBlocks(ParserRig& rig, const FramingCase& c, std::string_view text, std::size_t step) {
  for (std::size_t at = 0; at < text.size(); at += step) {
    rig.Feed(c.nCID, text.substr(at, step));
  }
  if (c.framing == Framing::UntilClose) rig.input.End(c.nCID);
}

TEST(DroppedBody, EveryByteArrivesAndNothingIsStoredOnEveryFraming) {
  // Four times the limits: a body that is not stored is not held to them.
  const std::string body = Body(4 * 1024 * 1024 + 123, 7);
  for (const FramingCase& c : kFramings) {
    SCOPED_TRACE(c.name);
    ParserRig rig(false);
    DigestEvents sink;
    sink.driver = &rig.input;
    rig.events.SetSink(&sink);
    rig.input.MaxBodySize(1024 * 1024);
    rig.input.MaxResponseBodySize(1024 * 1024);
    rig.input.StoreBody(c.nCID, false);
    FeedInBlocks(rig, c, Message(c, body), 7919);

    EXPECT_EQ(sink.bytes, body.size());
    EXPECT_EQ(sink.digest, Digest(body));
    EXPECT_EQ(sink.log.back(), c.nCID == 0 ? "EndTransfer 0" : "Request 1 POST /up");
    EXPECT_LE(sink.largest, IncomingParser::kDroppedChunkPiece);
    EXPECT_EQ(rig.observer.MalformedCalls(), 0);
    EXPECT_FALSE(rig.input.BodyStored(c.nCID));
    EXPECT_EQ(rig.queries.BodyCount(c.nCID), 0);
    EXPECT_EQ(rig.queries.MessageLine(c.nCID, 1), "");
    EXPECT_EQ(rig.queries.MessageBody(c.nCID), "");
    const ConnectionRecord& r = rig.Entry(c.nCID);
    EXPECT_EQ(r.InputBody.Footprint(), MessageBody().Footprint());
    EXPECT_LE(r.BodyPiece.capacity(), IncomingParser::kBodyPiece);
  }
}

TEST(DroppedBody, ElementsAndTraceAreThoseOfAStoredBodyAtEveryCut) {
  // Lines, a line longer than a piece, a line of exactly one piece, a carriage return: the
  // chunks stay under kDroppedChunkPiece, so each is one element as when stored.
  const std::string body =
      "ab\r\ncd\n" + std::string(9000, 'y') + "\n" + std::string(4096, 'z') + "\n\nlast";
  for (const FramingCase& c : kFramings) {
    SCOPED_TRACE(c.name);
    const std::string text = Message(c, body);
    ParserRig stored;
    FeedInBlocks(stored, c, text, text.size());
    ASSERT_EQ(stored.queries.MessageBody(c.nCID), body);

    const auto dropped = [&](std::size_t cut) {
      ParserRig rig;
      rig.input.StoreBody(c.nCID, false);
      rig.Feed(c.nCID, std::string_view(text).substr(0, cut));
      FeedInBlocks(rig, c, std::string_view(text).substr(cut), text.size());
      EXPECT_EQ(rig.queries.MessageBody(c.nCID), "");
      return rig.sink.log;
    };
    // The same events and trace, but a line's element keeps its line feed.
    std::vector<std::string> expected = stored.sink.log;
    for (std::string& line : expected) {
      if (line.starts_with("Transfer ") && line.size() < 4096) line += "[10]";
    }
    if (c.framing != Framing::Chunked) {
      // The last element came with the body's end, without a line feed.
      auto last = std::find_if(expected.rbegin(), expected.rend(),
                               [](const std::string& l) { return l.starts_with("Transfer "); });
      last->resize(last->size() - 4);
    } else {
      expected = stored.sink.log;
    }
    const std::vector<std::string> whole = dropped(text.size());
    ASSERT_EQ(whole, expected);
    for (std::size_t cut = 1; cut < text.size(); cut += 7) {
      ASSERT_EQ(dropped(cut), whole) << "cut after " << cut;
    }
  }
}

TEST(DroppedBody, AChunkOverThePieceSizeArrivesInPiecesAtEveryCut) {
  const std::string data = Body(2 * IncomingParser::kDroppedChunkPiece + 10, 3);
  const std::string text = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           Chunked(data, {data.size()}) + "POST /next HTTP/1.1\r\n\r\n";
  const auto parse = [&](std::size_t step) {
    ParserRig rig(false);
    DigestEvents sink;
    sink.driver = &rig.input;
    rig.events.SetSink(&sink);
    rig.input.StoreBody(rig.server, false);
    for (std::size_t at = 0; at < text.size(); at += step) {
      rig.Feed(rig.server, std::string_view(text).substr(at, step));
    }
    EXPECT_EQ(sink.transfers, 3);
    EXPECT_EQ(sink.digest, Digest(data));
    EXPECT_EQ(sink.log.back(), "Request 1 POST /next");
  };
  for (const std::size_t step : {text.size(), std::size_t{1}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{65537}, std::size_t{4093}}) {
    SCOPED_TRACE(step);
    parse(step);
  }
}

// Where the host switches storing, and what becomes of the message it is reading.
struct SwitchCase {
  const char* name;
  bool initial;      // the setting before the request
  std::string when;  // the log line of the event the host switches in ("" for none)
  bool to;           // what it switches to
  bool firstStored;  // the body of the first request is stored
  bool secondStored;
};

const SwitchCase kSwitches[] = {
    {"off before the request", false, "", false, false, false},
    {"off in a Header event", true, "Header 1 Host=x", false, false, false},
    {"off in StartTransfer", true, "StartTransfer 1", false, false, false},
    {"off during the body: from the next message", true, TraceOf(1, "one"), false, true, false},
    {"off in Request: from the next message", true, "Request 1 POST /a", false, true, false},
    {"on in StartTransfer after off", false, "StartTransfer 1", true, true, true},
    {"on during the body after off", false, TraceOf(1, "one"), true, false, true},
};

TEST(DroppedBody, TheSettingSettlesAMessageWhenStartTransferReturns) {
  const std::string first = "one\ntwo\n" + std::string(5000, 'q');
  const std::string text = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           Chunked(first, {3, 9000}) +
                           "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  for (const SwitchCase& c : kSwitches) {
    SCOPED_TRACE(c.name);
    ParserRig rig;
    rig.input.StoreBody(rig.server, c.initial);
    std::vector<bool> stored;
    rig.sink.onEvent = [&](const std::string& line) {
      if (line == c.when) rig.input.StoreBody(rig.server, c.to);
      if (line == "EndTransfer 1") {
        stored.push_back(rig.input.BodyStored(rig.server));
        const std::string body = stored.size() == 1 ? first : "abc";
        EXPECT_EQ(rig.queries.MessageBody(rig.server), stored.back() ? body : "");
        EXPECT_EQ(rig.queries.BodyCount(rig.server), stored.back() ? 3 - stored.size() : 0);
      }
    };
    rig.Feed(rig.server, text);
    EXPECT_EQ(stored, (std::vector<bool>{c.firstStored, c.secondStored}));
    // The elements are the same either way.
    EXPECT_EQ(rig.sink.Starting("Transfer 1 "),
              (std::vector<std::string>{"Transfer 1 one",
                                        "Transfer 1 [10]two[10]" + std::string(5000, 'q'),
                                        "Transfer 1 abc"}));
  }
}

TEST(DroppedBody, TheLimitsAreNotThoseOfABodyThatIsNotStored) {
  // A length past 32 bits is only counted; stored, it is refused as before. The chunk size and
  // the length must still be numbers that can be read.
  struct Case {
    const char* name;
    bool store;
    std::string head;
    int error;  // 0: read on
  };
  const std::string post = "POST / HTTP/1.1\r\n";
  const Case cases[] = {
      {"length past 32 bits, not stored", false, post + "Content-Length: 5000000000\r\n\r\n", 0},
      {"length past 32 bits, stored", true, post + "Content-Length: 5000000000\r\n\r\n",
       errors::kBodyLengthOutOfRange},
      {"length past the limit, stored", true, post + "Content-Length: 2000\r\n\r\n",
       errors::kBodyTooLarge},
      {"length of too many digits, not stored", false,
       post + "Content-Length: 99999999999999999999\r\n\r\n", errors::kBodyLengthOutOfRange},
      {"chunk past the limit, not stored", false,
       post + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n", 0},
      {"chunk size past 32 bits, not stored", false,
       post + "Transfer-Encoding: chunked\r\n\r\n80000000\r\n", errors::kBodyLengthOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParserRig rig(false);
    rig.input.MaxBodySize(1000);
    rig.input.StoreBody(rig.server, c.store);
    rig.Feed(rig.server, c.head + std::string(3000, 'b'));
    if (c.error == 0) {
      EXPECT_EQ(rig.observer.MalformedCalls(), 0);
      EXPECT_EQ(rig.Entry(rig.server).BodyReceived, 3000);
    } else {
      ASSERT_EQ(rig.observer.MalformedCalls(), 1);
      EXPECT_EQ(rig.sink.log.back().substr(0, 17), "Malformed 1 " + std::to_string(c.error));
    }
  }

  // The host decides in StartTransfer, when it has seen the whole head: a length past the limit
  // (and past 32 bits) is read when it switches storing off there, and refused before a byte
  // is stored, or a 100 Continue asks for it, when it leaves storing on.
  const std::string expect = post + "Expect: 100-continue\r\n";
  for (const bool store : {false, true}) {
    SCOPED_TRACE(store);
    ParserRig rig(false);
    rig.input.MaxBodySize(1000);
    rig.input.StoreBody(rig.server, !store);
    rig.sink.onEvent = [&](const std::string& line) {
      if (line == "StartTransfer 1") rig.input.StoreBody(rig.server, store);
    };
    rig.Feed(rig.server, expect + "Content-Length: 5000000000\r\n\r\n" + std::string(10, 'b'));
    EXPECT_EQ(rig.observer.MalformedCalls(), store ? 1 : 0);
    EXPECT_EQ(rig.sink.Count("ContinueExpected 1"), store ? 0 : 1);
    EXPECT_EQ(rig.Entry(rig.server).BodyReceived, store ? 0 : 10);
    EXPECT_EQ(rig.Entry(rig.server).InputBody.Size(), 0u);
  }
}

TEST(DroppedBody, AStartTransferThatThrowsLeavesTheSettingItMade) {
  // The host's handler settles the body and then fails: the next parse holds a stored body
  // to its limit before anything else, even with no more text, and reads one that is not
  // stored on.
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store);
    ParserRig rig(false);
    rig.input.MaxBodySize(10);
    rig.sink.onEvent = [&](const std::string& line) {
      if (line != "StartTransfer 1") return;
      rig.input.StoreBody(rig.server, store);
      throw std::runtime_error("handler failure");
    };
    EXPECT_THROW(rig.Feed(rig.server, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n"),
                 std::runtime_error);
    rig.Feed(rig.server, "");
    EXPECT_EQ(rig.observer.MalformedCalls(), store ? 1 : 0);
    rig.Feed(rig.server, "abc");
    EXPECT_EQ(rig.Entry(rig.server).BodyReceived, store ? 0 : 3);
  }
}

TEST(DroppedBody, ABodyCutShortHandsOnWhatCameAtTheClose) {
  // A stored body keeps the bytes that came; one that is not stored hands them on.
  const std::string post = "POST / HTTP/1.1\r\n";
  for (const std::string& text :
       {post + "Content-Length: 10\r\n\r\nab\ncd",
        post + "Transfer-Encoding: chunked\r\n\r\n" + "3\r\nab\n\r\n9\r\ncd"}) {
    ParserRig rig(false);
    rig.input.StoreBody(rig.server, false);
    rig.Feed(rig.server, text);
    rig.input.End(rig.server);
    EXPECT_EQ(rig.sink.Starting("Transfer 1"),
              (std::vector<std::string>{"Transfer 1 ab[10]", "Transfer 1 cd"}));
    EXPECT_EQ(rig.sink.Count("EndTransfer"), 0);
    EXPECT_TRUE(rig.Entry(rig.server).BodyPiece.empty());
  }
}

TEST(DroppedBody, ANewConnectionOnTheEntryStoresAgain) {
  ParserRig rig(false);
  EXPECT_EQ(ErrorNumber([&] { rig.input.StoreBody(2, false); }), errors::kSubscriptOutOfRange);
  EXPECT_EQ(ErrorNumber([&] { rig.input.StoreBody(-1, false); }), errors::kSubscriptOutOfRange);
  EXPECT_FALSE(rig.input.BodyStored(-1));
  EXPECT_TRUE(rig.input.BodyStored(rig.server));

  const std::string post = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  rig.input.StoreBody(rig.server, false);
  rig.Feed(rig.server, post);
  EXPECT_FALSE(rig.input.BodyStored(rig.server));
  rig.table.Release(rig.server);
  ASSERT_EQ(rig.table.TakeEntry("127.0.0.1"), rig.server);
  rig.Feed(rig.server, post);
  EXPECT_TRUE(rig.input.BodyStored(rig.server));
  EXPECT_EQ(rig.queries.MessageBody(rig.server), "abc");
}

}  // namespace
}  // namespace netlace::testing
