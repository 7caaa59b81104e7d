// A GLib host: a real GMainLoop serves curl and Chromium through the adapter, a client call
// inside a Request handler, and the host's timer and idle handlers inside the waits.
#include "netlace/glib_source.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_checks.hpp"
#include "support/loopback_peer.hpp"

namespace netlace::peers {
namespace {

using namespace std::chrono_literals;

// Calls a function held on the heap from a GSource; the source owns it.
GSource* Attach(GSource* source, GMainContext* context, std::function<gboolean()> call) {
  auto* held = new std::function<gboolean()>(std::move(call));
  g_source_set_callback(
      source, [](gpointer data) { return (*static_cast<std::function<gboolean()>*>(data))(); },
      held, [](gpointer data) { delete static_cast<std::function<gboolean()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);  // the context holds it
  return source;
}

// A GMainLoop on a context of its own, pushed as the thread's default while the test runs.
class GlibHostLoop : public HostLoop {
 public:
  GlibHostLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_push_thread_default(context_);
  }
  ~GlibHostLoop() override {
    // Removes the sources that are left, and so the functions they hold.
    for (GSource* source : sources_) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* Context() const { return context_; }

  void Run() override { g_main_loop_run(loop_); }
  void Quit() override { g_main_loop_quit(loop_); }  // thread-safe: it wakes the context
  void Every(std::chrono::milliseconds period, std::function<void()> tick) override {
    Keep(Attach(g_timeout_source_new(static_cast<guint>(period.count())), context_,
                [tick = std::move(tick)] {
                  tick();
                  return G_SOURCE_CONTINUE;
                }));
  }
  void Soon(std::function<void()> task) override {
    Keep(Attach(g_idle_source_new(), context_, [task = std::move(task)] {
      task();
      return G_SOURCE_REMOVE;
    }));
  }
  /// An idle handler that runs until it returns false.
  void WhileIdle(std::function<bool()> step) {
    Keep(Attach(g_idle_source_new(), context_,
                [step = std::move(step)] { return step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }));
  }

 private:
  void Keep(GSource* source) { sources_.push_back(g_source_ref(source)); }

  GMainContext* context_;
  GMainLoop* loop_;
  std::vector<GSource*> sources_;
};

struct GlibHostServes : ::testing::Test {
  GlibHostLoop host;
  MessageLoop loop;
  GlibSource attached{loop, host.Context()};
  Netlace endpoint{loop};
  HostRoutes routes{endpoint};
};

TEST_F(GlibHostServes, Curl) {
  CheckCurl(host, routes);
}

TEST_F(GlibHostServes, Chromium) {
  CheckChromium(host, routes);
}

TEST_F(GlibHostServes, ItsTimerTicksThroughATwoSecondSendMessage) {
  CheckTicksDuringWait(host, loop);
}

TEST_F(GlibHostServes, AnIdleHandlerRunsInsideASendMessage) {
  testing::ScriptedServer late([](testing::RawConnection& c, int) {
    c.ReadResponse();
    std::this_thread::sleep_for(300ms);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  });
  Netlace caller(loop);
  caller.RemoteHost(Variant("127.0.0.1"));
  caller.RemotePort(Variant(late.Port()));
  bool waiting = false;
  int idleInside = 0;
  host.Soon([&] {
    host.WhileIdle([&] {
      if (waiting) ++idleInside;
      return idleInside < 50;
    });
    caller.AddHeader(0, "Host: 127.0.0.1");
    waiting = true;
    caller.SendMessage("GET /");
    waiting = false;
    host.Quit();
  });
  host.Run();
  EXPECT_EQ(caller.MessageBody(0), "late");
  EXPECT_EQ(idleInside, 50);
}

TEST_F(GlibHostServes, AnExceptionOfAHandlerGoesToOnException) {
  std::vector<std::string> caught;
  attached.OnException([&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error& thrown) {
      caught.push_back(thrown.what());
    }
    host.Quit();
  });
  loop.Post([] { throw std::runtime_error("from a task"); });
  host.Run();
  EXPECT_EQ(caught, (std::vector<std::string>{"from a task"}));
}

TEST(GlibSourceTest, DetachingHandsTheWaitsBackToTheLoop) {
  MessageLoop loop;
  GMainContext* context = g_main_context_new();
  auto attached = std::make_unique<GlibSource>(loop, context);
  bool ran = false;
  loop.Post([&] { ran = true; });
  EXPECT_TRUE(loop.WaitFor([&] { return ran; }, 5s));  // through the context
  attached.reset();
  ran = false;
  loop.Post([&] { ran = true; });
  EXPECT_TRUE(loop.WaitFor([&] { return ran; }, 5s));  // inside the loop
  EXPECT_FALSE(g_main_context_pending(context));
  g_main_context_unref(context);
}

}  // namespace
}  // namespace netlace::peers
