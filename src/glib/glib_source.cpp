// A MessageLoop on GLib's main loop: a GSource over the loop's descriptor, and a wait hook
// that iterates the host's GMainContext.
#include "netlace/glib_source.hpp"

#include <exception>

namespace netlace {

namespace {

// GLib allocates the source with room for this behind its own fields.
struct LoopSource {
  GSource source;
  GlibSource* owner;
  MessageLoop* loop;
  gpointer tag;  // the descriptor's entry in the source
};

LoopSource& Of(GSource* source) {
  return *reinterpret_cast<LoopSource*>(source);
}

gboolean Prepare(GSource* source, gint* timeout) {
  *timeout = Of(source).loop->Timeout();
  return *timeout == 0;
}

gboolean Check(GSource* source) {
  return (g_source_query_unix_fd(source, Of(source).tag) & G_IO_IN) != 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  LoopSource& self = Of(source);
  try {
    self.loop->DoEvents();
  } catch (...) {
    self.owner->Report(std::current_exception());
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kLoopSourceFuncs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

GlibSource::GlibSource(MessageLoop& loop, GMainContext* context, int priority)
    : loop_(loop),
      context_(g_main_context_ref(context ? context : g_main_context_default())),
      source_(g_source_new(&kLoopSourceFuncs, sizeof(LoopSource))) {
  LoopSource& self = Of(source_);
  self.owner = this;
  self.loop = &loop;
  try {
    self.tag = g_source_add_unix_fd(source_, loop.Descriptor(), G_IO_IN);
  } catch (...) {
    g_source_unref(source_);
    g_main_context_unref(context_);
    throw;
  }
  g_source_set_priority(source_, priority);
  // A wait inside a notice handler runs inside this source's dispatch. A source that may not
  // recurse is left out of the nested iterations, and the wait would never see its progress.
  g_source_set_can_recurse(source_, TRUE);
  g_source_set_name(source_, "netlace");
  g_source_attach(source_, context_);
  GMainContext* waitContext = context_;
  loop.SetWaitHook([waitContext](MessageLoop::Clock::time_point) {
    // The source's prepare() keeps the block within the wait's deadline.
    g_main_context_iteration(waitContext, TRUE);
  });
}

GlibSource::~GlibSource() {
  loop_.SetWaitHook({});
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_context_unref(context_);
}

void GlibSource::Report(std::exception_ptr error) const noexcept {
  if (onException_) {
    try {
      onException_(error);
      return;
    } catch (...) {
      error = std::current_exception();  // reported below instead
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    g_critical("netlace: a handler threw: %s", thrown.what());
  } catch (...) {
    g_critical("netlace: a handler threw an exception that is no std::exception");
  }
}

}  // namespace netlace
