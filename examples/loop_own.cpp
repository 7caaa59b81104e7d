// Netlace on its own loop: the host has no loop of its own and runs MessageLoop::Run().
// Usage: example_loop_own [PORT]   (0 or none: a port the system picks)
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

class Hello : public netlace::NetlaceEvents {
 public:
  explicit Hello(netlace::Netlace& endpoint) : endpoint_(endpoint) {}
  void Request(std::int16_t nCID, const std::string&, const std::string& url) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(nCID, "Hello from Netlace's own loop; you asked for " + url + "\n");
    endpoint_.SendResponse(nCID, netlace::Variant(200));  // waits, running the loop
  }

 private:
  netlace::Netlace& endpoint_;
};

}  // namespace

int main(int argc, char** argv) {
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  Hello hello(endpoint);
  endpoint.SetEvents(&hello);
  endpoint.LocalPort(netlace::Variant(argc > 1 ? std::atoi(argv[1]) : 0));
  std::printf("http://127.0.0.1:%d/\n", static_cast<int>(endpoint.LocalPort().ToLong()));
  std::fflush(stdout);
  loop.Run();  // until loop.Quit(); here, until the process is ended
}
