// A server that writes every trace line of its connections to a file, one line each with the
// connection's number, and answers each request with a short text.
//   trace_to_file FILE [PORT]
#include <fcntl.h>
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class TraceToFile : public netlace::NetlaceEvents {
 public:
  TraceToFile(netlace::Netlace& endpoint, netlace::TraceFile& file)
      : endpoint_(endpoint), file_(file) {}

  // Each line is already escaped (bytes outside 32 to 126 as [code]) and stamped with the
  // time of day. The file gathers lines into large writes and sends them out at the latest
  // a second after they came, so a burst costs few system calls and a quiet server's last
  // lines are not kept back.
  void TraceServer(std::int16_t nCID, const std::string& cTrace) override {
    file_.Write(std::to_string(nCID) + ": ", cTrace);
  }
  void TraceClient(const std::string& cTrace) override { file_.Write("0: ", cTrace); }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    try {
      endpoint_.AddMessage(nCID, "traced\n");
      endpoint_.SendResponse(nCID, netlace::Variant(std::int32_t{200}));
    } catch (const netlace::AutomationError& error) {
      file_.Write(std::to_string(nCID) + ": ", "failed: " + error.Description());
    }
  }

 private:
  netlace::Netlace& endpoint_;
  netlace::TraceFile& file_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: trace_to_file FILE [PORT]\n");
    return 64;
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  netlace::MessageLoop loop;
  // Made after the loop and before the endpoint: it outlives every line the endpoint traces.
  netlace::TraceFile file(fd, &loop, true);
  netlace::Netlace endpoint(loop);
  TraceToFile events(endpoint, file);
  endpoint.SetEvents(&events);
  endpoint.TraceServer(true);
  endpoint.WriteTraceMsg(1, "trace_to_file: started");
  endpoint.LocalPort(netlace::Variant(std::int32_t{argc > 2 ? std::atoi(argv[2]) : 8080}));
  std::printf("listening on port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);
  loop.Run();
}
