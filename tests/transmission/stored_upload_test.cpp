// Large uploads into a host that stores the body and takes no Transfer events, over real
// sockets: every byte and element arrives, and what the peer sent behind the body is read
// after it, over plain TCP and over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "support/loopback_peer.hpp"
#include "support/self_signed.hpp"

namespace netlace {
namespace {

using namespace std::chrono_literals;

// Keeps what each request brought and answers with its URL.
class StoringHost : public NetlaceEvents {
 public:
  explicit StoringHost(MessageLoop& loop) : endpoint(loop, this) {}

  bool WantsTransferEvents() const override { return false; }
  void Request(std::int16_t nCID, const std::string&, const std::string& cURL) override {
    urls.push_back(cURL);
    bodies.push_back(endpoint.MessageBody(nCID));
    counts.push_back(endpoint.BodyCount(nCID));
    secondLines.push_back(endpoint.MessageLine(nCID, 2));
    endpoint.AddMessage(nCID, cURL);
    endpoint.SendResponse(nCID);
  }

  Netlace endpoint;
  std::vector<std::string> urls;
  std::vector<std::string> bodies;
  std::vector<int> counts;
  std::vector<std::string> secondLines;
};

// A body of lines of 0 to 3,999 bytes, each one element, the last without its line feed.
struct Lines {
  explicit Lines(std::size_t size) {
    for (std::size_t n = 1; text.size() < size; n = (n * 37 + 11) % 4000, ++count) {
      if (count == 1) second = std::string(n, 'b');
      text.append(n, static_cast<char>('a' + count % 26));
      text += '\n';
    }
    text += "end";
    ++count;
  }
  std::string text;
  std::string second;
  int count = 0;
};

TEST(StoredUpload, ABodyAndTheRequestBehindItArriveWholeAndInOrder) {
  MessageLoop loop;
  StoringHost host(loop);
  host.endpoint.LocalPort(Variant(0));
  const int port = host.endpoint.LocalPort().ToLong();
  const Lines body(3 << 20);
  std::vector<std::string> answers;
  EXPECT_TRUE(testing::RunBeside(
      loop,
      [&] {
        testing::RawConnection c;
        ASSERT_TRUE(c.Connect(port));
        c.Send("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.text.size()) +
               "\r\n\r\n" + body.text + "GET /after HTTP/1.1\r\n\r\n");
        answers.push_back(c.ReadResponse(20s));
        answers.push_back(c.ReadResponse(20s));
      },
      30s));
  ASSERT_EQ(host.urls, (std::vector<std::string>{"/up", "/after"}));
  EXPECT_TRUE(host.bodies[0] == body.text) << host.bodies[0].size() << " bytes stored";
  EXPECT_EQ(host.counts[0], body.count);
  EXPECT_EQ(host.secondLines[0], body.second);
  EXPECT_EQ(host.bodies[1], "");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ends_with("\r\n\r\n/up")) << answers[0].substr(0, 200);
  EXPECT_TRUE(answers[1].ends_with("\r\n\r\n/after")) << answers[1].substr(0, 200);
}

TEST(StoredUpload, ABodyOverTlsArrivesWhole) {
  testing::SelfSignedFiles files;
  ASSERT_FALSE(files.certificate.empty()) << "openssl could not make a certificate";
  MessageLoop loop;
  StoringHost host(loop);
  host.endpoint.TlsCertificate(Variant(files.certificate));
  host.endpoint.TlsKey(Variant(files.key));
  host.endpoint.LocalPort(Variant(0));
  // The client of a second instance on the same loop: its wait serves the server too.
  Netlace client(loop);
  client.Secure(true);
  client.TlsCaFile(Variant(files.certificate));
  client.RemoteHost(Variant("127.0.0.1"));
  client.RemotePort(host.endpoint.LocalPort());
  client.WaitTime(Variant(20));
  const Lines body(2 << 20);
  client.AddMessage(0, body.text);
  client.SendMessage("POST /tls");
  EXPECT_TRUE(client.ResponseReceived());
  EXPECT_EQ(client.MessageBody(0), "/tls");
  ASSERT_EQ(host.urls, (std::vector<std::string>{"/tls"}));
  EXPECT_TRUE(host.bodies[0] == body.text) << host.bodies[0].size() << " bytes stored";
  EXPECT_EQ(host.counts[0], body.count);
}

}  // namespace
}  // namespace netlace
