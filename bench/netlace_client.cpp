// The Netlace host of the client benchmark: N sequential keep-alive GETs with SendMessage on
// connection 0, each checked for a complete 200 response.
// Usage: bench_netlace_client PORT N   (prints "requests N seconds S")
#include <netlace/netlace.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[2]);
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  endpoint.RemoteHost(netlace::Variant("127.0.0.1"));
  endpoint.RemotePort(netlace::Variant(static_cast<std::int32_t>(std::atoi(argv[1]))));
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    // The component adds no Host line of its own.
    endpoint.AddHeader(0, "Host: 127.0.0.1");
    if (endpoint.SendMessage("GET /") != 0 || !endpoint.ResponseReceived() ||
        endpoint.StatusCode() != "200" || endpoint.MessageBody(0) != "Hello, world!") {
      std::fprintf(stderr, "request %ld failed: status %s\n", i, endpoint.StatusCode().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("requests %ld seconds %.6f\n", count, took.count());
  return 0;
}
