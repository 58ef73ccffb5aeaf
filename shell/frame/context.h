#pragma once
// The fixed description of the program that the window needs before it opens: identity, the window
// "main", the embedded page and the host's script API put into the page. Nothing in it comes from the
// configuration, the command line or the environment.
#include <optional>
#include <string>

#include "shell/frame/assets.h"

namespace shell {

struct WindowSpec {
    const char* label = "main";
    const char* title = "Lumivor·恢复";
    int width = 960, height = 640;          // also the minimum size, where the screen holds it
    const char* start_uri = "lumivor://app/index.html";
};

struct AppContext {
    const char* identifier = "com.lumivor.recovery";
    const char* version = "0.8.7";
    WindowSpec window;
    FrontendAssets assets;
    // The script that puts window.__LUMIVOR__ and the functions events and late answers arrive by into
    // the page: a function of the answer to the page's first bootstrap call (page_script calls it).
    std::string host_script;
};

// Page function that every event is delivered to, with the event's name and JSON payload as arguments.
inline constexpr const char* kEventDispatchCall = "window.__LUMIVOR_EVENT__(name, JSON.parse(payload))";

// Page function that several events are delivered to at once, in order: a JSON array of [name, payload].
inline constexpr const char* kEventListDispatchCall =
    "for (const [name, payload] of JSON.parse(events)) window.__LUMIVOR_EVENT__(name, payload)";

// Page function that an answer coming after its call's message was handled is delivered to, with the
// call's id and the answer's text.
inline constexpr const char* kAnswerDispatchCall = "window.__LUMIVOR_ANSWER__(id, answer)";

// The script-message handler that carries command calls.
inline constexpr const char* kMessageHandlerName = "lumivor";

AppContext generate_context(FrontendAssets assets);

// What runs in the page before its own scripts: the host script, with the JSON text of the answer to the
// page's first bootstrap call when there is one (without, that call goes to the window thread like any).
std::string page_script(const AppContext& context, const std::optional<std::string>& first_bootstrap);

// generate_context on a thread of its own with an 8 MiB stack, waited for at once. A failure there ends
// the program with exit code 101 after one line on standard error.
AppContext build_context(FrontendAssets assets);

}  // namespace shell
