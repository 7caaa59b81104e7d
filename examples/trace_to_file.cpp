// A server that writes every trace line of its connections to a file, one line each with the
// connection's number, and answers each request with a short text.
//   trace_to_file FILE [PORT]
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

class TraceToFile : public netlace::NetlaceEvents {
 public:
  TraceToFile(netlace::Netlace& endpoint, const char* file) : endpoint_(endpoint), out_(file) {}

  bool Open() const { return out_.is_open(); }

  // Each line is already escaped (bytes outside 32 to 126 as [code]) and stamped with the
  // time of day; flushed at once so that nothing is lost when the program is killed.
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override {
    out_ << nCID << ": " << cTrace << std::endl;
  }
  void TraceClient(const std::string& cTrace) override { out_ << "0: " << cTrace << std::endl; }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    try {
      endpoint_.AddMessage(nCID, "traced\n");
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{200}));
    } catch (const netlace::AutomationError& error) {
      out_ << nCID << ": failed: " << error.Description() << std::endl;
    }
  }

 private:
  netlace::Netlace& endpoint_;
  std::ofstream out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trace_to_file FILE [PORT]\n");
    return 64;
  }
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  TraceToFile events(endpoint, argv[1]);
  if (!events.Open()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  endpoint.SetEvents(&events);
  endpoint.TraceServer(true);
  endpoint.WriteTraceMsg(1, "trace_to_file: started");
  endpoint.LocalPort(netlace::Variant(std::int32_t{argc > 2 ? std::atoi(argv[2]) : 8080}));
  std::printf("listening on port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();
}
