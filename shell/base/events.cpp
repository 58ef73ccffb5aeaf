#include "shell/base/events.h"

#include <glib.h>

#include <memory>

#include "shell/base/jsontext.h"

namespace shell {
namespace {

EventSink g_sink;  // touched on the main loop only

gboolean run_queued(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_event_sink(EventSink sink) { g_sink = std::move(sink); }

void on_main_loop(std::function<void()> work) {
    // An idle source of the default context: thread-safe, and sources of one priority run in the order
    // they were added, so answers and events keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(work)), drop_queued);
}

void emit_event(const std::string& name, const nlohmann::json& payload) {
    on_main_loop([name, text = dump_compact(payload)] {
        if (g_sink) g_sink(name, text);
    });
}

}  // namespace shell
