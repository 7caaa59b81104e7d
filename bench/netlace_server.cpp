// The Netlace host of the server benchmarks: GET (or anything) answers 200 with the 13-byte
// body "Hello, world!" as text/plain, on the calling thread's message loop.
// Usage: bench_netlace_server [port [off|null|file | certificate key]]   (prints "port N" once
// it listens; with the two PEM files it serves https; SIGINT/SIGTERM end the loop cleanly, so
// that a profiler sees a normal exit)
// Tracing is off unless asked for: "null" switches TraceServer on into a handler that does
// nothing, "file" into one that writes every line to a temporary file, as a host that keeps
// its trace does.
#include <signal.h>
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

class HelloHost : public netlace::NetlaceEvents {
 public:
  void Attach(netlace::Netlace& endpoint) { endpoint_ = &endpoint; }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_->AddHeader(nCID, "Content-Type: text/plain");
    endpoint_->AddMessage(nCID, "Hello, world!");
    endpoint_->SendResponse(nCID);
    ++requests;
  }
  // It reads no header, so it takes no Header events.
  bool WantsHeaderEvents() const override { return false; }
  void TraceServer(std::int16_t, const std::string& cTrace) override {
    if (traceFile == nullptr) return;
    std::fwrite(cTrace.data(), 1, cTrace.size(), traceFile);
    std::fputc('\n', traceFile);
    // Written over from its start now and then, so that a long run does not fill the disk.
    written += cTrace.size() + 1;
    if (written > kFileWrap) {
      std::rewind(traceFile);
      written = 0;
    }
  }

  static constexpr std::size_t kFileWrap = 64 * 1024 * 1024;
  long requests = 0;
  std::FILE* traceFile = nullptr;
  std::size_t written = 0;

 private:
  netlace::Netlace* endpoint_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const bool tls = argc > 3;
  const char* trace = argc > 2 && !tls ? argv[2] : "off";
  if (std::strcmp(trace, "off") != 0 && std::strcmp(trace, "null") != 0 &&
      std::strcmp(trace, "file") != 0) {
    std::fprintf(stderr, "usage: bench_netlace_server [port [off|null|file | certificate key]]\n");
    return 2;
  }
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
  HelloHost host;
  netlace::Netlace endpoint(loop, &host);
  host.Attach(endpoint);
  if (std::strcmp(trace, "file") == 0) {
    host.traceFile = std::tmpfile();
    if (host.traceFile == nullptr) {
      std::perror("tmpfile");
      return 1;
    }
    // A host that keeps its trace writes it in large blocks, not a system call per 4 KiB.
    std::setvbuf(host.traceFile, nullptr, _IOFBF, 64 * 1024);
  }
  endpoint.TraceServer(std::strcmp(trace, "off") != 0);
  if (tls) {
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
  if (host.traceFile != nullptr) std::fclose(host.traceFile);
  return 0;
}
