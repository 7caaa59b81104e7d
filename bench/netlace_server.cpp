// The Netlace host of the server benchmarks: GET (or anything) answers 200 with the 13-byte
// body "Hello, world!" as text/plain, tracing off, on the calling thread's message loop.
// Usage: bench_netlace_server [port [certificate key]] [--threads N]   (prints "port N" once
// it listens; with the two PEM files it serves https; with --threads N it runs N instances,
// each on a thread and loop of its own, sharing the port through ReusePort; SIGINT/SIGTERM
// end the loops cleanly, so that a profiler sees a normal exit)
#include <signal.h>
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

  long requests = 0;

 private:
  netlace::Netlace* endpoint_ = nullptr;
};

// What main keeps of an instance that runs on a thread of its own.
struct Instance {
  std::atomic<netlace::MessageLoop*> loop{nullptr};  // while its loop runs
  long requests = 0;
  int deepest = 0;
};

// Makes an instance's loop and endpoint on the calling thread, listens on port (0: the
// system picks) and tells listening the port; then runs the loop until it is told to quit.
void Serve(Instance& instance, int port, bool share, const char* certificate, const char* key,
           std::promise<int>& listening) {
  netlace::MessageLoop loop;
  HelloHost host;
  {
    netlace::Netlace endpoint(loop, &host);
    host.Attach(endpoint);
    try {
      if (certificate != nullptr) {
        endpoint.TlsCertificate(netlace::Variant(certificate));
        endpoint.TlsKey(netlace::Variant(key));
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
  // How deep the waits of SendResponse nested: each level is a response held back until the
  // ones above it have left.
  instance.deepest = loop.DeepestDepth();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(argv[i]);
    }
  }
  int port = positional.size() > 0 ? std::atoi(positional[0]) : 0;
  const char* certificate = positional.size() > 2 ? positional[1] : nullptr;
  const char* key = positional.size() > 2 ? positional[2] : nullptr;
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
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    instances.push_back(std::make_unique<Instance>());
    std::promise<int> listening;
    std::future<int> bound = listening.get_future();
    running.emplace_back([&instance = *instances.back(), port, threads, certificate, key,
                          listening = std::move(listening)]() mutable {
      Serve(instance, port, threads > 1, certificate, key, listening);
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
  std::string each;  // how the system spread the connections: each instance's requests
  for (std::size_t i = 0; i < running.size(); ++i) {
    running[i].join();
    requests += instances[i]->requests;
    deepest = std::max(deepest, instances[i]->deepest);
    each += (i == 0 ? "" : ",") + std::to_string(instances[i]->requests);
  }
  std::fprintf(stderr, "requests %ld deepest_depth %d", requests, deepest);
  if (threads > 1) std::fprintf(stderr, " per_instance %s", each.c_str());
  std::fprintf(stderr, "\n");
  return 0;
}
