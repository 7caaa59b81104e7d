// The Netlace host on each kind of loop, for the idle-CPU benchmark (and, as a server, for a
// look at the throughput of each kind): Netlace's own Run(), a plain poll() loop, GLib's main
// loop (when built with netlace::glib) and a host's asio::io_context.
// Usage: bench_netlace_loop_host KIND server [PORT]      (prints "port N"; answers every
//          request with 200 "Hello, world!", as bench_netlace_server does)
//        bench_netlace_loop_host KIND client PORT SECONDS (one SendMessage to a server that
//          never answers: prints "ready" before the wait, then "timeout T waited W cpu_ms C")
// KIND: own, poll, glib or asio. Runs until it is killed.
#include <poll.h>
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifdef NETLACE_BENCH_GLIB
#include <netlace/glib_source.hpp>
#endif

namespace {

using Clock = netlace::MessageLoop::Clock;

class HelloHost : public netlace::NetlaceEvents {
 public:
  explicit HelloHost(netlace::Netlace& endpoint) : endpoint_(endpoint) {}
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(nCID, "Hello, world!");
    endpoint_.SendResponse(nCID);
  }
  bool WantsHeaderEvents() const override { return false; }

 private:
  netlace::Netlace& endpoint_;
};

double CpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One iteration of a plain poll() loop that has nothing of its own to watch.
void PollOnce(netlace::MessageLoop& loop) {
  const int timeout = loop.Timeout();
  pollfd entry{loop.Descriptor(), POLLIN, 0};
  poll(&entry, 1, timeout);
  if ((entry.revents & POLLIN) != 0 || timeout >= 0) loop.DoEvents();
}

// The loop of each kind: made, attached to the host's loop, and run.
struct Host {
  explicit Host(const std::string& kind) : kind(kind) {
    if (kind == "asio") {
      context = std::make_unique<asio::io_context>(1);
      loop = std::make_unique<netlace::MessageLoop>(*context);
      return;
    }
    loop = std::make_unique<netlace::MessageLoop>();
    if (kind == "poll") {
      loop->SetWaitHook([this](Clock::time_point) { PollOnce(*loop); });
#ifdef NETLACE_BENCH_GLIB
    } else if (kind == "glib") {
      glib = std::make_unique<netlace::GlibSource>(*loop);
#endif
    } else if (kind != "own") {
      std::fprintf(stderr, "no loop of kind %s in this build\n", kind.c_str());
      std::exit(2);
    }
  }
  void RunForever() {
    if (kind == "own") loop->Run();
    if (kind == "poll") {
      for (;;)
        PollOnce(*loop);
    }
#ifdef NETLACE_BENCH_GLIB
    if (kind == "glib") g_main_loop_run(g_main_loop_new(nullptr, FALSE));
#endif
    if (kind == "asio") {
      auto work = asio::make_work_guard(*context);
      context->run();
    }
  }

  std::string kind;
  std::unique_ptr<asio::io_context> context;
  std::unique_ptr<netlace::MessageLoop> loop;
#ifdef NETLACE_BENCH_GLIB
  std::unique_ptr<netlace::GlibSource> glib;
#endif
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KIND server [PORT] | KIND client PORT SECONDS\n", argv[0]);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Host host(argv[1]);
  netlace::Netlace endpoint(*host.loop);
  if (std::strcmp(argv[2], "server") == 0) {
    HelloHost hello(endpoint);
    endpoint.SetEvents(&hello);
    endpoint.LocalPort(netlace::Variant(argc > 3 ? std::atoi(argv[3]) : 0));
    std::printf("port %d\n", static_cast<int>(endpoint.LocalPort().ToLong()));
    std::fflush(stdout);
    host.RunForever();
    return 0;
  }
  if (argc < 5) return 2;
  endpoint.RemoteHost(netlace::Variant("127.0.0.1"));
  endpoint.RemotePort(netlace::Variant(std::atoi(argv[3])));
  endpoint.WaitTime(netlace::Variant(std::atoi(argv[4])));
  endpoint.Connect();
  std::printf("ready\n");
  std::fflush(stdout);
  endpoint.AddHeader(0, "Host: 127.0.0.1");
  const auto start = Clock::now();
  const double before = CpuMilliseconds();
  endpoint.SendMessage("GET /");
  const double cpu = CpuMilliseconds() - before;
  const std::chrono::duration<double> took = Clock::now() - start;
  std::printf("timeout %d waited %.3f cpu_ms %.3f\n", endpoint.ResponseTimeout() ? 1 : 0,
              took.count(), cpu);
  std::fflush(stdout);
  return 0;
}
