// Public header of the optional netlace::glib library: a MessageLoop driven by GLib's main
// loop.
#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <utility>

#include "netlace/export.hpp"
#include "netlace/message_loop.hpp"

namespace netlace {

/// Attaches a MessageLoop to a GMainContext for as long as it lives, so that a GLib or GTK
/// program runs the component on its own main loop with no thread of its own: a GSource
/// polls the loop's Descriptor() with the loop's Timeout() and calls DoEvents() when it is
/// readable. Inside the loop's waits (SendMessage, SendResponse, Connect, Disconnect) it
/// iterates the context, so that the host's timers, idle handlers and other sources keep
/// running while a wait lasts. The source may recurse: notices of the loop are delivered in
/// those nested iterations too. Everything runs on the thread that owns the context, which
/// must be the loop's thread.
///
/// An exception that a notice handler or posted task throws cannot pass through GLib; it goes
/// to the handler given to OnException(), or else is reported with g_critical().
class NETLACE_API GlibSource {
 public:
  /// Attaches loop to context (nullptr: GLib's default context) at priority.
  explicit GlibSource(MessageLoop& loop, GMainContext* context = nullptr,
                      int priority = G_PRIORITY_DEFAULT);
  /// Detaches the loop; its waits block inside the loop again.
  ~GlibSource();
  GlibSource(const GlibSource&) = delete;
  GlibSource& operator=(const GlibSource&) = delete;

  /// The GSource in the context (to give it a name, say); owned by this object.
  GSource* Source() const noexcept { return source_; }
  /// The context the loop is attached to.
  GMainContext* Context() const noexcept { return context_; }
  /// Sets what receives an exception that leaves the loop inside the GSource's dispatch.
  void OnException(std::function<void(std::exception_ptr)> handler) {
    onException_ = std::move(handler);
  }
  /// Hands an exception that left the loop to the OnException() handler, or reports it.
  void Report(std::exception_ptr error) const noexcept;

 private:
  MessageLoop& loop_;
  GMainContext* context_;
  GSource* source_;
  std::function<void(std::exception_ptr)> onException_;
};

}  // namespace netlace
