// The Netlace host of the server benchmarks: GET (or anything) answers 200 with the 13-byte
// body "Hello, world!" as text/plain, tracing off, on the calling thread's message loop.
// Usage: bench_netlace_server [--body N] [port [certificate key]]   (prints "port N" once it
// listens; --body N answers N bytes of 'x' instead; with the two PEM files it serves https;
// SIGINT/SIGTERM end the loop cleanly, so that a profiler sees a normal exit)
#include <signal.h>
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

class HelloHost : public netlace::NetlaceEvents {
 public:
  void Attach(netlace::Netlace& endpoint) { endpoint_ = &endpoint; }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_->AddHeader(nCID, "Content-Type: text/plain");
    endpoint_->AddMessage(nCID, body);
    endpoint_->SendResponse(nCID);
    ++requests;
  }
  // It reads no header and no body, so it takes no Header and no Transfer events.
  bool WantsHeaderEvents() const override { return false; }
  bool WantsTransferEvents() const override { return false; }

  std::string body = "Hello, world!";
  long requests = 0;

 private:
  netlace::Netlace* endpoint_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  HelloHost host;
  if (argc > 2 && std::strcmp(argv[1], "--body") == 0) {
    host.body.assign(std::strtoul(argv[2], nullptr, 10), 'x');
    argc -= 2;
    argv += 2;
  }
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // The memory benchmark holds thousands of connections open.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop, &host);
  host.Attach(endpoint);
  if (argc > 3) {
    endpoint.TlsCertificate(netlace::Variant(argv[2]));
    endpoint.TlsKey(netlace::Variant(argv[3]));
  }
  endpoint.LocalPort(netlace::Variant(static_cast<std::int32_t>(port)));
  std::printf("port %d\n", endpoint.LocalPort().ToLong());
  std::fflush(stdout);

  // A signal is taken on a thread of its own and handed to the loop as a posted task.
  std::thread watcher([&loop, stop] {
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    loop.Post([&loop] { loop.Quit(); });
  });
  loop.Run();
  watcher.join();
  // How deep the waits of SendResponse nested: each level is a response held back until the
  // ones above it have left.
  std::fprintf(stderr, "requests %ld deepest_depth %d\n", host.requests, loop.DeepestDepth());
  return 0;
}
