// A Boost.Beast peer of the client benchmark: the synchronous client, one socket and one
// buffer reused for N sequential keep-alive GETs.
// Usage: bench_beast_client PORT N   (prints "requests N seconds S")
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = asio::ip::tcp;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const long count = std::atol(argv[2]);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    http::response<http::string_body> response;
    beast::error_code ec;
    http::write(socket, request, ec);
    if (!ec) http::read(socket, buffer, response, ec);
    if (ec || response.result() != http::status::ok || response.body() != "Hello, world!") {
      std::fprintf(stderr, "request %ld failed: %s\n", i, ec.message().c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("requests %ld seconds %.6f\n", count, took.count());
  return 0;
}
