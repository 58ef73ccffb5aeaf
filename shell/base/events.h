#pragma once
// How news reaches the page: an event is a name and a JSON payload. Whoever produces one (the engine
// runner's threads included) calls emit_event from any thread; the event travels to the main loop and
// there to the one sink the front door installed (the window's page function, or lumivor-invoke's
// {"event":...} line). Events and command answers reach the sink in the order they were produced.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// Installs the sink; called on the main thread before the main loop runs.
void set_event_sink(EventSink sink);

// Any thread: delivers the event to the sink from the main loop.
void emit_event(const std::string& name, const nlohmann::json& payload);

// Any thread: runs `work` on the main loop, after everything queued before it.
void on_main_loop(std::function<void()> work);

}  // namespace shell
