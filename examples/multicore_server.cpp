// One server on every core: N threads, each with a MessageLoop and a Netlace of its own, all
// listening on one port with ReusePort, so that the system spreads the connections over them.
//   multicore_server [PORT [THREADS]]   (PORT 0 or none: a free port; THREADS default: every
//                                         core)
// It prints the port once every thread listens, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <netlace/netlace.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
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

// One thread's server. Everything of an instance is made, used and destroyed on its own
// thread; the only thing another thread does with it is Post() to its loop.
void Serve(int thread, int port, std::promise<int>& listening,
           std::atomic<netlace::MessageLoop*>& running) {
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
    threads.emplace_back(
        [i, port, &running = *loops.back(), listening = std::move(listening)]() mutable {
          Serve(i, port, listening, running);
        });
    try {
      port = bound.get();
    } catch (const netlace::AutomationError& error) {
      std::fprintf(stderr, "thread %d cannot listen: %s\n", i, error.Description().c_str());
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
