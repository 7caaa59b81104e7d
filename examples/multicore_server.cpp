// One server on every core: N threads, each with a MessageLoop and a Netlace of its own, all
// listening on one port with ReusePort, so that the system spreads the connections over them.
//   multicore_server [PORT [THREADS [CPUS]]]   (PORT 0 or none: a free port; THREADS
//                                                default: every core)
// CPUS, a comma-separated list such as 0,2,4,6, pins thread i to the i-th CPU of the list (the
// list starts again when there are more threads), as nginx's worker_cpu_affinity pins its
// workers; without it the system's scheduler places the threads.
// It prints the port once every thread listens, and runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <netlace/netlace.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

class Hello : public netlace::NetlaceEvents {
 public:
  Hello(netlace::Netlace& endpoint, int thread) : endpoint_(endpoint), thread_(thread) {}

  void Request(std::int16_t nCID, const std::string&, const std::string& url) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(nCID, "Thread " + std::to_string(thread_) + " answers " + url + "\n");
    try {
      endpoint_.SendResponse(nCID, netlace::Variant(200));  // waits on this thread's loop
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "connection %d: %s\n", nCID, error.Description().c_str());
    }
  }

 private:
  netlace::Netlace& endpoint_;
  int thread_;
};

// The CPU numbers of a list such as "0,2,4,6"; nothing when the text is not such a list.
std::vector<int> ReadCpuList(const char* text) {
  std::vector<int> cpus;
  for (const char* at = text;; ++at) {
    char* end = nullptr;
    const long cpu = std::strtol(at, &end, 10);
    if (end == at || *at == '-' || *at == '+' || cpu >= CPU_SETSIZE) return {};
    cpus.push_back(static_cast<int>(cpu));
    at = end;
    if (*at == '\0') return cpus;
    if (*at != ',') return {};
  }
}

// Keeps the calling thread on one CPU, so that the system neither moves it nor puts two of
// the server's threads on one CPU.
void RunOnCpu(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (const int error = pthread_setaffinity_np(pthread_self(), sizeof one, &one); error != 0)
    throw std::system_error(error, std::generic_category(), "CPU " + std::to_string(cpu));
}

// One thread's server. Everything of an instance is made, used and destroyed on its own
// thread; the only thing another thread does with it is Post() to its loop. cpu < 0: no pin.
void Serve(int thread, int port, int cpu, std::promise<int>& listening,
           std::atomic<netlace::MessageLoop*>& running) {
  try {
    // Before the loop is made, so that its memory is first touched on its own CPU.
    if (cpu >= 0) RunOnCpu(cpu);
  } catch (...) {
    listening.set_exception(std::current_exception());
    return;
  }
  netlace::MessageLoop loop;
  {
    netlace::Netlace endpoint(loop);
    Hello hello(endpoint, thread);
    endpoint.SetEvents(&hello);
    try {
      endpoint.ReusePort(true);  // before LocalPort, which starts the listener
      endpoint.LocalPort(netlace::Variant(port));
    } catch (...) {
      listening.set_exception(std::current_exception());
      return;
    }
    running = &loop;
    listening.set_value(endpoint.LocalPort().ToLong());
    loop.Run();  // until the Quit that main posts
  }
  loop.DoEvents();  // the endpoint's last work leaves before the loop goes
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const unsigned cores = std::thread::hardware_concurrency();
  const int count = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(cores > 0 ? cores : 1);
  if (count < 1) {
    std::fprintf(stderr, "THREADS must be 1 or more\n");
    return 2;
  }
  const std::vector<int> cpus = argc > 3 ? ReadCpuList(argv[3]) : std::vector<int>{};
  if (argc > 3 && cpus.empty()) {
    std::fprintf(stderr, "CPUS must be CPU numbers separated by commas, such as 0,2,4,6\n");
    return 2;
  }

  // The signals are taken by sigwait below, never by a thread of a loop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The first thread binds the port (a free one for 0); the others then share that port.
  std::vector<std::unique_ptr<std::atomic<netlace::MessageLoop*>>> loops;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<std::atomic<netlace::MessageLoop*>>(nullptr));
    std::promise<int> listening;
    std::future<int> bound = listening.get_future();
    const int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    threads.emplace_back(
        [i, port, cpu, &running = *loops.back(), listening = std::move(listening)]() mutable {
          Serve(i, port, cpu, listening, running);
        });
    try {
      port = bound.get();
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "thread %d cannot listen: %s\n", i, error.Description().c_str());
      std::_Exit(1);
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "thread %d cannot run on its CPU: %s\n", i, error.what());
      std::_Exit(1);
    }
  }
  std::printf("listening on port %d with %d threads\n", port, count);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // Post() is the one call that may come from another thread.
  for (auto& running : loops) {
    netlace::MessageLoop* loop = running->load();
    loop->Post([loop] { loop->Quit(); });
  }
  for (std::thread& thread : threads)
    thread.join();
}
