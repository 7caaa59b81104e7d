// The component's client against nginx: kept-alive connections, chunked bodies, and a
// connection that nginx closes while it is idle.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "nginx_server.hpp"
#include "peer_client.hpp"
#include "peer_helpers.hpp"

namespace netlace::peers {
namespace {

// Fetches files through the component's client from an nginx started for each test, and compares
// status, body and the number of connections in the client's event log. SetUp writes the served
// files, starts nginx and then makes the client for its port; without nginx installed it skips the
// test, and both pointers stay null. The expected bodies are kept in the fixture, so the tests
// compare with what was written. Connection reuse is judged by counting the "Connected 0" and
// "Disconnected 0" entries.
class ClientWithNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string nginx = FindProgram("nginx");
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
    server_ = std::make_unique<NginxServer>(nginx);
    std::filesystem::create_directories(server_->Root() + "/ssi");
    std::filesystem::create_directories(server_->Root() + "/sub");
    binary_ = RandomBytes(200000, 8);
    WriteFile(server_->Root() + "/data.bin", binary_);
    WriteFile(server_->Root() + "/empty.txt", "");
    // nginx puts the request's URI in place of the echo command, so the length sent differs from
    // the file's.
    WriteFile(server_->Root() + "/ssi/page.html", "<p>at <!--# echo var=\"uri\" --> now</p>\n");
    // One A far from both ends and two side by side near the end: the server is expected to turn
    // each into "[a]".
    text_ = std::string(50000, 'x') + "A" + std::string(50000, 'y') + "AA\n";
    WriteFile(server_->Root() + "/sub/text.txt", text_);
    ASSERT_TRUE(server_->Start()) << server_->ErrorLog();
    client_ = std::make_unique<PeerClient>(server_->Port());
  }

  // Declared before the client, so the client is destroyed while the server still exists.
  std::unique_ptr<NginxServer> server_;
  std::unique_ptr<PeerClient> client_;
  std::string binary_;
  std::string text_;
};

TEST_F(ClientWithNginx, KeepsOneConnectionForSeveralRequests) {
  for (int round = 0; round < 3; ++round) {
    const auto file = client_->Fetch("GET", "/data.bin");
    ASSERT_TRUE(file.received);
    EXPECT_EQ(file.status, "200");
    EXPECT_TRUE(file.body == binary_) << file.body.size() << " bytes";
    const auto empty = client_->Fetch("GET", "/empty.txt");
    EXPECT_TRUE(empty.received);
    EXPECT_TRUE(empty.body.empty());
    const auto missing = client_->Fetch("GET", "/missing");
    EXPECT_EQ(missing.status, "404");
    EXPECT_EQ(missing.reason, "Not Found");
  }
  // Nine answers, among them three empty ones and three 404s, came over one connection. An end
  // misjudged in one of them would spoil the next.
  EXPECT_EQ(client_->Log().Count("Connected 0"), 1);
}

TEST_F(ClientWithNginx, ReceivesChunkedBodies) {
  const auto ssi = client_->Fetch("GET", "/ssi/page.html");
  ASSERT_TRUE(ssi.received);
  EXPECT_EQ(ssi.transfer_encoding, "chunked");
  EXPECT_EQ(ssi.body, "<p>at /ssi/page.html now</p>\n");
  const auto sub = client_->Fetch("GET", "/sub/text.txt");
  ASSERT_TRUE(sub.received);
  EXPECT_EQ(sub.transfer_encoding, "chunked");
  std::string expected = text_;
  // The three As grow by two characters each, from 100004 bytes to 100010. The search goes on
  // three characters later, behind the inserted text.
  for (std::size_t at = expected.find('A'); at != std::string::npos;
       at = expected.find('A', at + 3)) {
    expected.replace(at, 1, "[a]");
  }
  EXPECT_TRUE(sub.body == expected) << sub.body.size() << " bytes";
  EXPECT_EQ(client_->Log().Count("Connected 0"), 1);
}

TEST_F(ClientWithNginx, HeadEndsAtItsHeadDespiteTheLength) {
  const auto head = client_->Fetch("HEAD", "/data.bin", {}, {}, 5);
  ASSERT_TRUE(head.received);
  // The head announces 200000 bytes that do not follow. A client waiting for them would swallow
  // the next answer, which the second Fetch checks.
  EXPECT_EQ(client_->Component().Header(0, "Content-Length"), std::to_string(binary_.size()));
  EXPECT_TRUE(head.body.empty());
  const auto next = client_->Fetch("GET", "/ssi/page.html");
  EXPECT_TRUE(next.received);
  EXPECT_EQ(next.body, "<p>at /ssi/page.html now</p>\n");
}

TEST_F(ClientWithNginx, ConnectsAgainAfterNginxClosedTheIdleConnection) {
  ASSERT_TRUE(client_->Fetch("GET", "/empty.txt").received);
  // nginx closes a kept-alive connection after one idle second; the client's socket reports
  // the close while the loop runs.
  client_->Component().Loop().WaitFor([] { return false; }, std::chrono::milliseconds(1600));
  // The close is reported before the next request is made, so the second Fetch starts with no
  // connection.
  EXPECT_EQ(client_->Log().Count("Disconnected 0"), 1);
  const auto again = client_->Fetch("GET", "/data.bin");
  ASSERT_TRUE(again.received);
  EXPECT_TRUE(again.body == binary_);
  EXPECT_EQ(client_->Log().Count("Connected 0"), 2);
}

TEST_F(ClientWithNginx, AConnectionClosedUnnoticedIsNotReused) {
  ASSERT_TRUE(client_->Fetch("GET", "/empty.txt").received);
  // The same, with the loop not running while nginx closes: the close is only noticed
  // when the next request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const auto again = client_->Fetch("GET", "/data.bin", {}, {}, 5);
  ASSERT_TRUE(again.received) << "timeout " << again.timeout;
  EXPECT_TRUE(again.body == binary_);
  // The first connection and its replacement; the request that met the closed one still got its
  // answer.
  EXPECT_EQ(client_->Log().Count("Connected 0"), 2);
}

}  // namespace
}  // namespace netlace::peers
