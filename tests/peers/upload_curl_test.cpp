// Uploads from curl into a host that stores no body: every byte reaches Transfer, with a
// length and chunked, while the connection's storage stays small.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "netlace/netlace.hpp"
#include "peer_helpers.hpp"
#include "peer_process.hpp"
#include "support/internals.hpp"
#include "temp_dir.hpp"

namespace netlace::peers {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

std::uint64_t Fnv(std::uint64_t digest, std::string_view bytes) {
  for (const char c : bytes) {
    digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return digest;
}

// Stores no body; digests what Transfer brings and answers with the count and the digest.
// Now and then it notes how much its connection holds.
class SinkHost : public NetlaceEvents {
 public:
  explicit SinkHost(MessageLoop& loop) : endpoint(loop, this) {}

  void Connected(std::int16_t nCID) override { endpoint.StoreBody(nCID, false); }
  void StartTransfer(std::int16_t) override {
    bytes_ = 0;
    digest_ = kFnvStart;
  }
  void Transfer(std::int16_t nCID, const std::string& cData) override {
    digest_ = Fnv(digest_, cData);
    bytes_ += cData.size();
    if (++transfers_ % 64 == 0) {
      largest = std::max(largest, testing::Internals(endpoint).table.Footprint(nCID));
    }
  }
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    stored = endpoint.BodyStored(nCID);
    endpoint.AddMessage(nCID, std::to_string(bytes_) + " " + std::to_string(digest_));
    endpoint.SendResponse(nCID);
  }

  Netlace endpoint;
  std::size_t largest = 0;
  bool stored = true;

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t digest_ = kFnvStart;
  std::uint64_t transfers_ = 0;
};

TEST(UploadWithCurl, EveryByteArrivesAndTheConnectionStaysSmall) {
  NETLACE_REQUIRE_PROGRAM(curl, "curl");
  const TempDir dir;
  const std::string file = dir / "upload.bin";
  constexpr std::size_t kSize = 256u << 20;
  WriteSparseFile(file, kSize);
  std::uint64_t expected = kFnvStart;
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount()) {
      expected =
          Fnv(expected, std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
  }

  MessageLoop loop;
  SinkHost host(loop);
  host.endpoint.LocalAddress(Variant("127.0.0.1"));
  host.endpoint.LocalPort(Variant(0));
  const std::string url = "http://127.0.0.1:" + std::to_string(host.endpoint.LocalPort().ToLong());
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    const std::string answer = dir / "answer";
    std::vector<std::string> args{curl, "-sS", "--max-time", "60", "-T", file, "-o", answer};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(url + "/upload");
    PeerProcess upload(args);
    ASSERT_TRUE(upload.Started());
    loop.WaitFor([&] { return upload.Wait(std::chrono::milliseconds(0)).has_value(); },
                 seconds(60));
    ASSERT_EQ(upload.Wait(seconds(1)), 0);
    EXPECT_EQ(ReadFile(answer), std::to_string(kSize) + " " + std::to_string(expected));
    EXPECT_FALSE(host.stored);
    // What waits in the connection and the piece being assembled; the body is not there.
    EXPECT_GT(host.largest, 0u);
    EXPECT_LT(host.largest, 256u * 1024);
  }
}

}  // namespace
}  // namespace netlace::peers
