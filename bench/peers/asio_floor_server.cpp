// The floor of the server benchmark: a bare standalone-Asio server on one thread that only
// counts request ends ("\r\n\r\n") in what it reads and writes one fixed reply for each. It
// parses nothing, so no real server can be faster on the same socket layer.
// Usage: bench_asio_floor_server [port]   (prints "port N" once it listens)
#include <asio.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world!";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void Start() {
    socket_.set_option(asio::ip::tcp::no_delay(true));
    Read();
  }

 private:
  void Read() {
    socket_.async_read_some(asio::buffer(input_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (!ec) self->Count(n);
                            });
  }

  // Counts the request ends in a block; matched_ carries a partial "\r\n\r\n" across blocks.
  void Count(std::size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    std::size_t requests = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = input_[i];
      if (c == kEnd[matched_]) {
        if (++matched_ == 4) {
          ++requests;
          matched_ = 0;
        }
      } else {
        matched_ = c == '\r' ? 1 : 0;
      }
    }
    if (requests == 0) return Read();
    output_.clear();
    for (std::size_t i = 0; i < requests; ++i)
      output_.append(kReply);
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        if (!ec) self->Read();
                      });
  }

  asio::ip::tcp::socket socket_;
  std::array<char, 4096> input_{};
  std::string output_;
  int matched_ = 0;
};

void Accept(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](std::error_code ec, asio::ip::tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->Start();
    Accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  asio::io_context io(1);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  asio::ip::tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](std::error_code, int) { io.stop(); });
  Accept(acceptor);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
  return 0;
}
