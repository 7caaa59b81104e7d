// The Netlace host of the upload benchmark: it stores no request body (StoreBody off from
// Connected on), counts the bytes that arrive through Transfer and answers each request
// with 200 and the text "bytes N", N the body's size. With "store" it stores the bodies
// instead (up to the largest MaxBodySize), for the figures of what that costs. Tracing off,
// on the calling thread's message loop.
// Usage: bench_netlace_sink_server [port [store]]   (prints "port N" once it listens; runs
// until it is killed)
#include <netlace/netlace.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class SinkHost : public netlace::NetlaceEvents {
 public:
  void Attach(netlace::Netlace& endpoint, bool store) {
    endpoint_ = &endpoint;
    store_ = store;
  }

  void Connected(std::int16_t nCID) override { endpoint_->StoreBody(nCID, store_); }
  void StartTransfer(std::int16_t nCID) override { Count(nCID) = 0; }
  void Transfer(std::int16_t nCID, const std::string& cData) override {
    Count(nCID) += cData.size();
  }
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    // A stored body's elements leave out the line feeds; its exact bytes are counted here.
    if (store_) Count(nCID) = endpoint_->MessageBody(nCID).size();
    endpoint_->AddHeader(nCID, "Content-Type: text/plain");
    endpoint_->AddMessage(nCID, "bytes " + std::to_string(Count(nCID)) + "\n");
    endpoint_->SendResponse(nCID);
  }
  bool WantsHeaderEvents() const override { return false; }

 private:
  // The bytes of the body being received on a connection.
  std::uint64_t& Count(std::int16_t nCID) {
    const auto n = static_cast<std::size_t>(nCID);
    if (n >= bytes_.size()) bytes_.resize(n + 1);
    return bytes_[n];
  }

  netlace::Netlace* endpoint_ = nullptr;
  std::vector<std::uint64_t> bytes_;
  bool store_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  netlace::MessageLoop loop;
  SinkHost host;
  netlace::Netlace endpoint(loop, &host);
  const bool store = argc > 2 && std::string(argv[2]) == "store";
  host.Attach(endpoint, store);
  if (store) endpoint.MaxBodySize(netlace::Variant(0));
  endpoint.LocalAddress(netlace::Variant("127.0.0.1"));
  endpoint.LocalPort(netlace::Variant(static_cast<std::int32_t>(port)));
  std::printf("port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();
  return 0;
}
