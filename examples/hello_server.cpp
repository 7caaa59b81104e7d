// The smallest server: answers every request with a line of text.
//   hello_server [PORT]    (default 8080; 0 takes a free port)
// It prints the port it listens on and runs until it is killed.
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

class Hello : public netlace::NetlaceEvents {
 public:
  explicit Hello(netlace::Netlace& endpoint) : endpoint_(endpoint) {}

  void Request(std::int16_t nCID, const std::string& method, const std::string& url) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain; charset=utf-8");
    endpoint_.AddMessage(nCID, "Hello, world! You sent " + method + " " + url + "\n");
    // Waits until the answer has left, pumping the loop: other connections' events may be
    // raised in here. An error of this connection (it closed meanwhile) is raised to us.
    try {
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{200}));
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "connection %d: %s\n", nCID, error.Description().c_str());
    }
  }

 private:
  netlace::Netlace& endpoint_;
};

}  // namespace

int main(int argc, char** argv) {
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  Hello events(endpoint);
  endpoint.SetEvents(&events);
  endpoint.LocalPort(netlace::Variant(std::int32_t{argc > 1 ? std::atoi(argv[1]) : 8080}));
  std::printf("listening on port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();  // until loop.Quit(), which this program never calls
}
