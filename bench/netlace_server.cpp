// The Netlace host of the server benchmarks: GET (or anything) answers 200 with the 13-byte
// body "Hello, world!" as text/plain, on the calling thread's message loop.
// Usage: bench_netlace_server [port] [off|null|file] [--body N] [--echo] [certificate key]
// (prints "port N" once it listens; SIGINT/SIGTERM end the loop cleanly, so that a profiler
// sees a normal exit).
// Tracing is off unless asked for: "null" switches TraceServer on into a handler that does
// nothing, "file" into one that writes every line to a temporary file, as a host that keeps
// its trace does. "--body N" answers N bytes instead; "--echo" answers with the request's
// body, read through MessageBody. Netlace keeps every request's body (the host could read it
// with MessageBody), so a POST is stored whatever the answer. With the two PEM files it
// serves https.
#include <signal.h>
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

class HelloHost : public netlace::NetlaceEvents {
 public:
  void Attach(netlace::Netlace& endpoint) { endpoint_ = &endpoint; }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_->AddHeader(nCID, "Content-Type: text/plain");
    endpoint_->AddMessage(nCID, echo ? endpoint_->MessageBody(nCID) : answer);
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
  std::string answer = "Hello, world!";
  bool echo = false;
  long requests = 0;
  std::FILE* traceFile = nullptr;
  std::size_t written = 0;

 private:
  netlace::Netlace* endpoint_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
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
  HelloHost host;
  netlace::Netlace endpoint(loop, &host);
  host.Attach(endpoint);
  // The words after the port, in any order (the PEM files as a pair).
  const char* trace = "off";
  const char* certificate = nullptr;
  const char* key = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "off" || word == "null" || word == "file") {
      trace = argv[i];
    } else if (word == "--body" && i + 1 < argc) {
      host.answer.assign(std::strtoul(argv[++i], nullptr, 10), 'x');
    } else if (word == "--echo") {
      host.echo = true;
    } else if (certificate == nullptr && word.substr(0, 2) != "--" && i + 1 < argc) {
      certificate = argv[i];
      key = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_netlace_server [port] [off|null|file] [--body N] [--echo] "
                   "[certificate key]\n");
      return 2;
    }
  }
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
  if (certificate != nullptr) {
    endpoint.TlsCertificate(netlace::Variant(certificate));
    endpoint.TlsKey(netlace::Variant(key));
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
