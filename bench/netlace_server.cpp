// The Netlace host of the server benchmarks: GET (or anything) answers 200 with the 13-byte
// body "Hello, world!" as text/plain, on the calling thread's message loop.
// Usage: bench_netlace_server [port] [off|null|file|stdio] [--body N] [--echo] [certificate key]
//                             [--threads N] [--cpus LIST]
// (prints "port N" once it listens; SIGINT/SIGTERM end the loops cleanly, so that a profiler
// sees a normal exit).
// Tracing is off unless asked for: "null" switches TraceServer on into a handler that does
// nothing, "file" into one that hands every line to a netlace::TraceFile on a temporary file,
// as a host that keeps its trace does, and "stdio" into one that writes each line and a line
// feed with fwrite to a temporary FILE with a 64 KiB buffer. "--body N" answers N bytes instead;
// "--echo" answers with the request's body, read through MessageBody. Netlace keeps every request's
// body (the host could read it with MessageBody), so a POST is stored whatever the answer. With the
// two PEM files it serves https. With --threads N it runs N instances, each on a thread and loop of
// its own, sharing the port through ReusePort; --cpus 0,1,2,3 pins instance i's thread to the
// i-th CPU of the list (the list starts again when there are more threads), as nginx's
// worker_cpu_affinity pins its workers.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <netlace/netlace.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

class HelloHost : public netlace::NetlaceEvents {
 public:
  void Attach(netlace::Netlace& endpoint) { endpoint_ = &endpoint; }

  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_->AddHeader(nCID, "Content-Type: text/plain");
    if (echo) {
      endpoint_->AddMessage(nCID, endpoint_->MessageBody(nCID));  // one copy of the body
    } else {
      endpoint_->AddMessage(nCID, answer);
    }
    endpoint_->SendResponse(nCID);
    ++requests;
  }
  void Connected(std::int16_t) override { ++connections; }
  // It reads no header and no body element (only the whole body, with --echo), so it takes
  // no Header and no Transfer events.
  bool WantsHeaderEvents() const override { return false; }
  bool WantsTransferEvents() const override { return false; }
  void TraceServer(std::int16_t, const std::string& cTrace) override {
    if (traceFile == nullptr) return;
    if (trace) {
      trace->Write(cTrace);
    } else {
      std::fwrite(cTrace.data(), 1, cTrace.size(), traceFile);
      std::fputc('\n', traceFile);
    }
    // Written over from its start now and then, so that a long run does not fill the disk.
    written += cTrace.size() + 1;
    if (written > kFileWrap) {
      if (trace) {
        trace->Flush();
        lseek(trace->Descriptor(), 0, SEEK_SET);
      } else {
        std::rewind(traceFile);
      }
      written = 0;
    }
  }

  static constexpr std::size_t kFileWrap = 64 * 1024 * 1024;
  std::string answer = "Hello, world!";
  bool echo = false;
  long requests = 0;
  long connections = 0;
  std::FILE* traceFile = nullptr;
  std::unique_ptr<netlace::TraceFile> trace;  // "file": the lines go through it
  std::size_t written = 0;

 private:
  netlace::Netlace* endpoint_ = nullptr;
};

// What the command line asks for.
struct Options {
  const char* trace = "off";
  std::string answer = "Hello, world!";
  bool echo = false;
  const char* certificate = nullptr;
  const char* key = nullptr;
  int threads = 1;
  std::vector<int> cpus;  // --cpus: instance i runs on cpus[i % size]; empty: where it may
};

// What main keeps of an instance that runs on a thread of its own.
struct Instance {
  std::atomic<netlace::MessageLoop*> loop{nullptr};  // while its loop runs
  long requests = 0;
  long connections = 0;
  int deepest = 0;
};

// Makes an instance's loop and endpoint on the calling thread, listens on port (0: the
// system picks) and tells listening the port; then runs the loop until it is told to quit.
void Serve(Instance& instance, const Options& options, int port, bool share, int cpu,
           std::promise<int>& listening) {
  if (cpu >= 0) {
    // Pinned before the loop is made, so that its memory is first touched on its CPU.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) {
      std::fprintf(stderr, "cannot run on CPU %d\n", cpu);
      std::_Exit(1);
    }
  }
  netlace::MessageLoop loop;
  HelloHost host;
  host.answer = options.answer;
  host.echo = options.echo;
  const bool traceFile = std::strcmp(options.trace, "file") == 0;
  if (traceFile || std::strcmp(options.trace, "stdio") == 0) {
    host.traceFile = std::tmpfile();
    if (host.traceFile == nullptr) {
      std::perror("tmpfile");
      std::_Exit(1);
    }
    // A host that keeps its trace writes it in large blocks, not a system call per 4 KiB.
    std::setvbuf(host.traceFile, nullptr, _IOFBF, 64 * 1024);
    if (traceFile) host.trace = std::make_unique<netlace::TraceFile>(fileno(host.traceFile), &loop);
  }
  {
    netlace::Netlace endpoint(loop, &host);
    host.Attach(endpoint);
    endpoint.TraceServer(std::strcmp(options.trace, "off") != 0);
    try {
      if (options.certificate != nullptr) {
        endpoint.TlsCertificate(netlace::Variant(options.certificate));
        endpoint.TlsKey(netlace::Variant(options.key));
      }
      endpoint.ReusePort(share);
      endpoint.LocalPort(netlace::Variant(static_cast<std::int32_t>(port)));
    } catch (...) {
      listening.set_exception(std::current_exception());
      return;
    }
    instance.loop = &loop;
    listening.set_value(endpoint.LocalPort().ToLong());
    loop.Run();
  }
  loop.DoEvents();  // lets the endpoint's last work go before the loop does
  instance.requests = host.requests;
  instance.connections = host.connections;
  // How deep the waits of SendResponse nested: each level is a response held back until the
  // ones above it have left.
  instance.deepest = loop.DeepestDepth();
  host.trace.reset();
  if (host.traceFile != nullptr) std::fclose(host.traceFile);
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // The words after the port, in any order (the PEM files as a pair).
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "off" || word == "null" || word == "file" || word == "stdio") {
      options.trace = argv[i];
    } else if (word == "--body" && i + 1 < argc) {
      options.answer.assign(std::strtoul(argv[++i], nullptr, 10), 'x');
    } else if (word == "--echo") {
      options.echo = true;
    } else if (word == "--threads" && i + 1 < argc) {
      options.threads = std::max(1, std::atoi(argv[++i]));
    } else if (word == "--cpus" && i + 1 < argc) {
      // A comma-separated list of CPU numbers.
      for (char* at = argv[++i]; *at != '\0';) {
        char* end = nullptr;
        const long cpu = std::strtol(at, &end, 10);
        if (end == at || cpu < 0 || cpu >= CPU_SETSIZE || (*end != ',' && *end != '\0')) {
          std::fprintf(stderr, "--cpus takes CPU numbers separated by commas\n");
          return 2;
        }
        options.cpus.push_back(static_cast<int>(cpu));
        at = *end == ',' ? end + 1 : end;
      }
    } else if (options.certificate == nullptr && word.substr(0, 2) != "--" && i + 1 < argc) {
      options.certificate = argv[i];
      options.key = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: bench_netlace_server [port] [off|null|file|stdio] [--body N] [--echo] "
                   "[certificate key] [--threads N] [--cpus LIST]\n");
      return 2;
    }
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

  // The first instance binds the port (picking one for port 0), the others then share it.
  const int threads = options.threads;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    instances.push_back(std::make_unique<Instance>());
    std::promise<int> listening;
    std::future<int> bound = listening.get_future();
    const int cpu = options.cpus.empty() ? -1 : options.cpus[i % options.cpus.size()];
    running.emplace_back([&instance = *instances.back(), &options, port, threads, cpu,
                          listening = std::move(listening)]() mutable {
      Serve(instance, options, port, threads > 1, cpu, listening);
    });
    try {
      port = bound.get();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "listening failed: %s\n", error.what());
      std::_Exit(1);
    }
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  // A signal is taken here and handed to every loop as a posted task.
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  // Each loop runs until its Quit, so every one is still there to take it.
  for (auto& instance : instances) {
    netlace::MessageLoop* loop = instance->loop.load();
    loop->Post([loop] { loop->Quit(); });
  }
  long requests = 0;
  int deepest = 0;
  // How the system spread the connections: each instance's requests and connections.
  std::string each;
  std::string accepted;
  for (std::size_t i = 0; i < running.size(); ++i) {
    running[i].join();
    requests += instances[i]->requests;
    deepest = std::max(deepest, instances[i]->deepest);
    each += (i == 0 ? "" : ",") + std::to_string(instances[i]->requests);
    accepted += (i == 0 ? "" : ",") + std::to_string(instances[i]->connections);
  }
  std::fprintf(stderr, "requests %ld deepest_depth %d", requests, deepest);
  if (threads > 1) {
    std::fprintf(stderr, " per_instance %s connections %s", each.c_str(), accepted.c_str());
  }
  std::fprintf(stderr, "\n");
  return 0;
}
