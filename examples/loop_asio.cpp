// Netlace on a host's own asio::io_context, beside an Asio timer of the host's that ticks
// every second.
// Usage: example_loop_asio [PORT]
#include <netlace/netlace.hpp>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

class Hello : public netlace::NetlaceEvents {
 public:
  Hello(netlace::Netlace& endpoint, const int& ticks) : endpoint_(endpoint), ticks_(ticks) {}
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(nCID, "Hello from the host's io_context; it has ticked " +
                                   std::to_string(ticks_) + " times\n");
    endpoint_.SendResponse(nCID, netlace::Variant(200));  // the context runs meanwhile
  }

 private:
  netlace::Netlace& endpoint_;
  const int& ticks_;
};

}  // namespace

int main(int argc, char** argv) {
  asio::io_context context(1);  // one thread: this one
  netlace::MessageLoop loop(context);
  int ticks = 0;
  asio::steady_timer timer(context);
  std::function<void()> tick = [&] {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&](const std::error_code& error) {
      if (error) return;
      ++ticks;
      tick();
    });
  };
  tick();

  netlace::Netlace endpoint(loop);
  Hello hello(endpoint, ticks);
  endpoint.SetEvents(&hello);
  endpoint.LocalPort(netlace::Variant(argc > 1 ? std::atoi(argv[1]) : 0));
  std::printf("http://127.0.0.1:%d/\n", static_cast<int>(endpoint.LocalPort().ToLong()));
  std::fflush(stdout);
  context.run();
}
