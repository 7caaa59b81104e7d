// Netlace on GLib's main loop (netlace::glib), beside a GLib timer that ticks every second.
// Usage: example_loop_glib [PORT]
#include <netlace/glib_source.hpp>
#include <netlace/netlace.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

// Answers each HTTP request with the number of seconds a GLib timer has counted, to show both
// served by one main loop. The timer callback raises a counter in main, and the request handler
// reads it through a reference; both are dispatched from GLib's default context, so the counter
// needs no lock.
class Hello : public netlace::NetlaceEvents {
 public:
  Hello(netlace::Netlace& endpoint, const int& ticks) : endpoint_(endpoint), ticks_(ticks) {}
  void Request(std::int16_t nCID, const std::string&, const std::string&) override {
    endpoint_.AddHeader(nCID, "Content-Type: text/plain");
    endpoint_.AddMessage(
        nCID, "Hello from GLib's main loop; it has ticked " + std::to_string(ticks_) + " times\n");
    endpoint_.SendResponse(nCID, netlace::Variant(200));  // GLib's sources run meanwhile
  }

 private:
  netlace::Netlace& endpoint_;
  const int& ticks_;
};

}  // namespace

int main(int argc, char** argv) {
  netlace::MessageLoop loop;
  netlace::GlibSource attached(loop);  // on GLib's default context
  int ticks = 0;
  // The timer holds a bare pointer to ticks, so ticks must outlive every run of the default
  // context.
  g_timeout_add_seconds(
      1,
      [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  netlace::Netlace endpoint(loop);
  Hello hello(endpoint, ticks);
  endpoint.SetEvents(&hello);
  // Without an argument the port is 0 and the system picks one, so the line printed below reads
  // the real port back.
  endpoint.LocalPort(netlace::Variant(argc > 1 ? std::atoi(argv[1]) : 0));
  std::printf("http://127.0.0.1:%d/\n", static_cast<int>(endpoint.LocalPort().ToLong()));
  std::fflush(stdout);
  // nullptr selects the default context, the one the timer and the attached loop are on; a loop on
  // another context would dispatch neither.
  GMainLoop* main = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(main);
  g_main_loop_unref(main);
}
