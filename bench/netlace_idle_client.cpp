// The Netlace client waiting on a silent server, for the idle-CPU benchmark: one SendMessage
// whose response never comes, so the call waits WaitTime seconds. The driver samples this
// process's CPU time while it waits; the program also reports its own getrusage figures.
// Usage: bench_netlace_idle_client PORT SECONDS   (prints "ready" just before the wait, then
// "timeout T cpu_ms C")
#include <sys/resource.h>
#include <netlace/netlace.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double CpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT SECONDS\n", argv[0]);
    return 2;
  }
  netlace::MessageLoop loop;
  netlace::Netlace endpoint(loop);
  endpoint.RemoteHost(netlace::Variant("127.0.0.1"));
  endpoint.RemotePort(netlace::Variant(static_cast<std::int32_t>(std::atoi(argv[1]))));
  endpoint.WaitTime(netlace::Variant(static_cast<std::int32_t>(std::atoi(argv[2]))));
  endpoint.Connect();
  std::printf("ready\n");
  std::fflush(stdout);
  endpoint.AddHeader(0, "Host: 127.0.0.1");
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = CpuMilliseconds();
  endpoint.SendMessage("GET /");
  const double cpu = CpuMilliseconds() - cpu_before;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("timeout %d waited %.3f cpu_ms %.3f\n", endpoint.ResponseTimeout() ? 1 : 0,
              took.count(), cpu);
  return 0;
}
