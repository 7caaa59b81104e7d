// A Boost.Beast peer of the server benchmark: the usual asynchronous keep-alive server on one
// io_context thread, answering every request with "Hello, world!" as text/plain.
// Usage: bench_beast_server [port] [--body N] [--echo]   (prints "port N" once it listens)
// "--body N" answers N bytes instead, "--echo" with the request's body; a request's body is
// read into a string (string_body) whatever the answer, up to 64 MiB.
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// clang-format off
#include <boost/asio.hpp>
// clang-format on
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The answer's body, unless the request's is echoed.
std::string answer = "Hello, world!";
bool echo = false;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}

  void Start() {
    socket_.set_option(tcp::no_delay(true));
    Read();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(64 * 1024 * 1024);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       self->request_ = self->parser_->release();
                       self->Answer();
                     });
  }

  void Answer() {
    response_ = {};
    response_.result(http::status::ok);
    response_.version(request_.version());
    response_.set(http::field::content_type, "text/plain");
    response_.keep_alive(request_.keep_alive());
    if (echo) {
      response_.body() = std::move(request_.body());
    } else {
      response_.body() = answer;
    }
    response_.prepare_payload();
    http::async_write(socket_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!self->response_.keep_alive()) {
                          beast::error_code ignored;
                          self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->Read();
                      });
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->Start();
    Accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--body" && i + 1 < argc) {
      answer.assign(std::strtoul(argv[++i], nullptr, 10), 'x');
    } else if (word == "--echo") {
      echo = true;
    } else {
      std::fprintf(stderr, "usage: bench_beast_server [port] [--body N] [--echo]\n");
      return 2;
    }
  }
  asio::io_context io(1);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  tcp::acceptor acceptor(io, endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(4096);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](beast::error_code, int) { io.stop(); });
  Accept(acceptor);
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  io.run();
  return 0;
}
