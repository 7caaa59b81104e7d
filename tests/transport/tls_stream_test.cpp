/*
 * Runs a TLS client and server session against each other in memory, without sockets. Each test
 * takes a Side per end, calls Start on the client, and lets Talk carry sealed bytes back and forth
 * until both fall silent. Move does the carrying and gathers the decrypted text and progress flags
 * in the receiving Side. The tests cover fragmentation, limited reads, closing, a wrong host name
 * and plain HTTP sent to a TLS server.
 */
#include "transport/tls_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netlace/automation_error.hpp"
#include "support/self_signed.hpp"
#include "transport/tls_context.hpp"

namespace netlace {
namespace {

// Two sessions that talk through memory: what one seals, the other receives in pieces of a
// chosen size, as a socket's reads may cut it anywhere.
class TlsPair : public ::testing::Test {
 protected:
  // A skip here also skips the test body, so tests never run without both contexts. The client is
  // given the server's own certificate file, which is what lets a self-signed certificate verify.
  void SetUp() override {
    if (files_.certificate.empty()) GTEST_SKIP() << "openssl could not make a certificate";
    server_ = TlsContext::Server(files_.certificate, files_.key, nullptr);
    client_ = TlsContext::Client(files_.certificate, false, nullptr);
  }

  struct Side {
    std::unique_ptr<TlsStream> stream;
    std::string plain;  // what it decrypted
    TlsStream::Progress seen;
  };

  // The host is what the certificate is checked against; the text with the port names the peer in
  // failure descriptions.
  Side Client(const std::string& host) {
    return {std::make_unique<TlsStream>(client_, host, host + " port 443"), {}, {}};
  }
  Side Server() { return {std::make_unique<TlsStream>(server_, "", "peer port 1"), {}, {}}; }

  // Hands what from has sealed to to, piece bytes at a time; true when anything moved.
  static bool Move(Side& from, Side& to, std::size_t piece, std::size_t limit) {
    std::string wire;
    // Swapping empties the sender's buffer as it takes the bytes, so the next Move cannot deliver
    // them twice.
    wire.swap(from.stream->Sealed());
    // The last piece may be shorter: 12 bytes with a piece of 5 go over as 5, 5 and 2.
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const auto step =
          to.stream->Receive(std::string_view(wire).substr(at, piece), to.plain, limit);
      // Flags are merged because a step reports only its own news; a later step without it must
      // not erase what an earlier one saw.
      to.seen.secured |= step.secured;
      to.seen.closed |= step.closed;
      to.seen.failed |= step.failed;
    }
    return !wire.empty();
  }

  // Lets the two talk until neither has anything more to say.
  static void Talk(Side& a, Side& b, std::size_t piece, std::size_t limit = 1 << 20) {
    // The cap ends the loop even if the two sessions never stop answering each other.
    for (int rounds = 0; rounds < 20; ++rounds) {
      const bool moved = Move(a, b, piece, limit);
      // Move comes before the test of moved so that b gets its turn in every round. With the
      // operands swapped, && would skip b whenever a had sent something.
      if (!Move(b, a, piece, limit) && !moved) return;
    }
  }

  testing::SelfSignedFiles files_;
  std::shared_ptr<TlsContext> server_;
  std::shared_ptr<TlsContext> client_;
};

TEST_F(TlsPair, BytesCutAnywhereGiveTheSamePlaintext) {
  // The sizes run from single bytes, which split even record headers, to 1 MiB, which takes
  // everything waiting in one call.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{5}, std::size_t{7}, std::size_t{333}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    Side client = Client("localhost");
    Side server = Server();
    // Only the client starts; the server has nothing to send until the client's first bytes reach
    // it.
    ASSERT_TRUE(client.stream->Start());
    Talk(client, server, piece);
    ASSERT_TRUE(client.stream->Secured());
    ASSERT_TRUE(server.stream->Secured());
    EXPECT_TRUE(client.seen.secured);
    EXPECT_TRUE(server.seen.secured);
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_TRUE(client.stream->Seal(request));
    // A TLS record holds at most 16384 bytes of plaintext, so 70000 bytes need at least five. The
    // pattern repeats every 251 bytes, which does not divide a record's size, so swapped records
    // would show.
    std::string body(70000, 'b');
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>(i % 251);
    ASSERT_TRUE(server.stream->Seal(body));
    Talk(client, server, piece);
    EXPECT_EQ(server.plain, request);
    EXPECT_TRUE(client.plain == body) << client.plain.size();
    EXPECT_FALSE(client.stream->Buffered());
    EXPECT_NE(client.stream->Summary().find("certificate verified for localhost"),
              std::string::npos)
        << client.stream->Summary();
  }
}

TEST_F(TlsPair, ALimitLeavesTheRestBufferedInOrder) {
  Side client = Client("127.0.0.1");
  Side server = Server();
  ASSERT_TRUE(client.stream->Start());
  Talk(client, server, 4096);
  ASSERT_TRUE(client.stream->Secured());
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(i % 253);
  ASSERT_TRUE(server.stream->Seal(body));
  std::string all;
  // The wire bytes take several Receive calls on the same string, yet the check below allows 1000
  // bytes in total: the limit bounds the whole string, not what one call adds.
  Move(server, client, 65536, 1000);
  // What does not fit waits in the session, for calls without new bytes.
  while (true) {
    EXPECT_LE(client.plain.size(), 1000u);
    all += client.plain;
    // Emptying the string makes room under the limit for the next call. At 1000 bytes a pass, the
    // 200000 bytes need at least 200 passes.
    client.plain.clear();
    if (!client.stream->Buffered()) break;
    client.stream->Receive({}, client.plain, 1000);
  }
  EXPECT_TRUE(all == body) << all.size();
}

TEST_F(TlsPair, TheCloseNotifyEndsTheStream) {
  Side client = Client("localhost");
  Side server = Server();
  ASSERT_TRUE(client.stream->Start());
  Talk(client, server, 100);
  ASSERT_TRUE(server.stream->Seal("last words"));
  // Shutdown follows Seal, so the close notification travels behind the data and one Move delivers
  // both.
  server.stream->Shutdown();
  Move(server, client, 100, 1 << 20);
  EXPECT_EQ(client.plain, "last words");
  EXPECT_TRUE(client.seen.closed);
  EXPECT_TRUE(client.stream->PeerClosed());
  EXPECT_FALSE(client.stream->Buffered());
  // The closed flag marks the step in which the close arrived, so a later call reports false,
  // while PeerClosed keeps the lasting state.
  EXPECT_EQ(client.stream->Receive({}, client.plain, 1 << 20).closed, false);
}

TEST_F(TlsPair, AnotherHostsCertificateFailsBothSides) {
  Side client = Client("other.example");
  Side server = Server();
  ASSERT_TRUE(client.stream->Start());
  Talk(client, server, 1000);
  EXPECT_TRUE(client.stream->Failed());
  EXPECT_FALSE(client.stream->Secured());
  EXPECT_EQ(client.stream->Failure().number, errors::kTlsNameMismatch);
  EXPECT_NE(client.stream->Failure().description.find(
                "TLS handshake with other.example port 443: the server's certificate is not for "
                "the host connected to (hostname mismatch; it is for localhost, 127.0.0.1, ::1)"),
            std::string::npos)
      << client.stream->Failure().description;
  // The client's alert tells the server why.
  EXPECT_TRUE(server.stream->Failed());
  // The server learns of the rejection only through the alert, so it has the general number where
  // the client has the precise one.
  EXPECT_EQ(server.stream->Failure().number, errors::kTlsFailed);
  EXPECT_NE(server.stream->Failure().description.find("alert"), std::string::npos)
      << server.stream->Failure().description;
  EXPECT_EQ(server.plain, "");
}

TEST_F(TlsPair, PlainHttpToAServerGetsAnAnswerThatSaysSo) {
  Side server = Server();
  const auto step = server.stream->Receive("GET / HTTP/1.1\r\n", server.plain, 1 << 20);
  EXPECT_TRUE(step.failed);
  EXPECT_EQ(server.stream->Failure().number, errors::kTlsPlaintext);
  // The answer waits in Sealed as readable HTTP, not as TLS records, so a caller has to send that
  // buffer even after the session has failed.
  EXPECT_EQ(server.stream->Sealed().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_EQ(server.plain, "");
}

}  // namespace
}  // namespace netlace
