// The smallest GLib host: attaches a loop to the default GMainContext and lets one posted
// task end the GMainLoop.
#include <netlace/glib_source.hpp>
#include <netlace/netlace.hpp>

#include <iostream>

int main() {
  netlace::MessageLoop loop;
  netlace::GlibSource attached(loop);
  GMainLoop* main = g_main_loop_new(nullptr, FALSE);
  loop.Post([main] { g_main_loop_quit(main); });
  g_main_loop_run(main);
  g_main_loop_unref(main);
  std::cout << "glib host ran\n";
  return 0;
}
