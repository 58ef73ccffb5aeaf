// lumivor-recovery: one GTK window "main" hosting the embedded page in a WebKitWebView, with the
// command handler behind it. `--automation` hands the window to a WebDriver session.
#include <glib-unix.h>
#include <sys/socket.h>
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/exitcodes.h"
#include "platform/fd.h"
#include "platform/softwaregl.h"
#include "platform/sysinfo.h"
#include "shell/base/events.h"
#include "shell/base/jsontext.h"
#include "shell/commands/answershelf.h"
#include "shell/commands/commands.h"
#include "shell/commands/windowcommands.h"
#include "shell/frame/appstate.h"
#include "shell/frame/assetscheme.h"
#include "shell/frame/closedialog.h"
#include "shell/frame/closeflow.h"
#include "shell/frame/context.h"
#include "shell/frame/eventgate.h"
#include "shell/frame/fatal.h"
#include "shell/frame/startup.h"
#include "shell/frame/windowicon.h"

namespace shell {
namespace {

struct Window;

class WindowHost : public Host {
public:
    void exit_app(int code) override {
        exit_code = code;
        gtk_main_quit();
    }
    void hide() override;
    int exit_code = 0;
};

struct Window {
    AppState* state = nullptr;
    BootReport* boot = nullptr;
    AppContext context;
    WindowHost host;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

Window* g_window = nullptr;       // main loop only
EventGate g_gate;                 // main loop only
AnswerShelf g_answers;            // main loop only
GtkWidget* g_question = nullptr;  // the close question while it is open; main loop only

// The program is ending: the window goes at once, while the engines stop behind it, and a close
// question still open (a signal came while it was asked) is answered no, or its own loop would keep the
// program alive.
void WindowHost::hide() {
    if (g_question != nullptr) gtk_dialog_response(GTK_DIALOG(g_question), GTK_RESPONSE_CANCEL);
    if (g_window != nullptr && g_window->window != nullptr) gtk_widget_hide(g_window->window);
}

void quit_window(int code) { quit_through(g_window->host, *g_window->state, code); }

// Everything that logs or runs a command comes after the boot report's lines.
void after_boot_report() { g_window->boot->wait(); }

// ---- serving the two schemes --------------------------------------------------------------------------

void finish_refused(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_with(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& type,
                 bool page) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (page) soup_message_headers_append(headers, "Content-Security-Policy", kPageContentPolicy);
    // Headers given to the response replace its own, the content type too; without it nosniff refuses
    // every style sheet and script.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A stream over the text itself, which it then owns: no copy of it is made.
GInputStream* stream_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

// The value as it is written, on a thread of its own, into a socket whose other end is the stream: it
// goes to the page piece by piece and is never held whole. Should the page stop reading, the rest of it
// goes nowhere.
GInputStream* stream_of(ValueWriter writer) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
    std::thread([writer = std::move(writer), out = platform::Fd(ends[1])] {
        bool open = true;
        writer([&](std::string_view piece) {
            while (open && !piece.empty()) {
                const ssize_t n = ::send(out.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                open = n > 0;
                if (open) piece.remove_prefix(static_cast<size_t>(n));
            }
        });
    }).detach();
    return g_unix_input_stream_new(ends[0], TRUE);
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (AnswerShelf::is_answer_address(uri)) {
        auto answer = g_answers.take(uri);
        if (!answer) return finish_refused(request);
        constexpr const char* json = "application/json; charset=utf-8";
        if (auto* text = std::get_if<std::string>(&*answer)) {
            const gint64 size = static_cast<gint64>(text->size());
            return finish_with(request, stream_of(std::move(*text)), size, json, false);
        }
        GInputStream* stream = stream_of(std::get<ValueWriter>(std::move(*answer)));
        if (stream == nullptr) return finish_refused(request);
        return finish_with(request, stream, -1, json, false);
    }
    auto file = page_file(g_window->context.assets, uri);
    if (!file) return finish_refused(request);
    const bool text = file->content_type.starts_with("text/");
    const std::string type = text ? file->content_type + "; charset=utf-8" : file->content_type;
    const gint64 size = static_cast<gint64>(file->body.size());
    finish_with(request, stream_of(std::move(file->body)), size, type, true);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto file = open_asset(g_window->state->asset_roots, webkit_uri_scheme_request_get_uri(request));
    if (!file) return finish_refused(request);
    GInputStream* stream = g_unix_input_stream_new(file->fd.release(), TRUE);
    finish_with(request, stream, static_cast<gint64>(file->size), file->content_type, false);
}

// ---- the bridge ---------------------------------------------------------------------------------------

void flush_held_events();
void send_answer(const std::string& call_id, const std::string& text);

// A window command is answered at once, through the message's reply. A task command's answer comes
// later: the message is left to be answered empty (the page then waits for the answer by the call's id)
// and the answer goes to the page function, as events do, to whatever page is loaded by then.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    after_boot_report();
    nlohmann::json call;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        call = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string call_id;
    if (call.is_object() && call.contains("cmd") && call["cmd"].is_string()) name = call["cmd"].get<std::string>();
    if (call.is_object() && call.contains("id") && call["id"].is_string()) call_id = call["id"].get<std::string>();
    // Taken, not copied: at a recovery they list every picked file of the card.
    if (call.is_object() && call.contains("args")) args = std::move(call["args"]);

    std::optional<Answer> now = answer_now_or_later(
        command_table(), Call{name, std::move(args), *g_window->state, g_window->host}, [call_id](Answer&& a) {
            if (!call_id.empty()) send_answer(call_id, g_answers.hand_over(std::move(a)));
        });
    if (now) {
        flush_held_events();
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), g_answers.hand_over(std::move(*now)).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
    return TRUE;
}

void send_to_page(const GatedEvent& e);

void page_took(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> name(static_cast<std::string*>(data));
    if (g_window == nullptr || g_window->view == nullptr) return;
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(g_window->view, result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    for (const GatedEvent& e : g_gate.taken(*name)) send_to_page(e);
}

// A scan's records of found files wait in the gate as one batch and go at most 250 ms after the first of
// them (the wall that shows them is drawn once a second), or sooner, before any other event or answer.
constexpr guint kBatchEveryMs = 250;
guint g_batch_timer = 0;

gboolean batch_due(gpointer) {
    g_batch_timer = 0;
    if (g_window != nullptr && g_window->view != nullptr)
        for (const GatedEvent& e : g_gate.take_batch()) send_to_page(e);
    return G_SOURCE_REMOVE;
}

void send_to_page(const GatedEvent& e) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    if (e.list) {
        // The batch goes before its time: the next one gets a timer of its own.
        if (g_batch_timer != 0) g_source_remove(g_batch_timer);
        g_batch_timer = 0;
        g_variant_dict_insert(&dict, "events", "s", e.payload.c_str());
    } else {
        g_variant_dict_insert(&dict, "name", "s", e.name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", e.payload.c_str());
    }
    const char* call = e.list ? kEventListDispatchCall : kEventDispatchCall;
    const bool gated = EventGate::replaceable(e.name);
    webkit_web_view_call_async_javascript_function(g_window->view, call, -1, g_variant_dict_end(&dict), nullptr,
                                                   nullptr, nullptr, gated ? page_took : nullptr,
                                                   gated ? new std::string(e.name) : nullptr);
}

void deliver_event(const std::string& name, const std::string& payload) {
    if (g_window == nullptr || g_window->view == nullptr) return;
    bool batch_started = false;
    for (const GatedEvent& e : g_gate.offer(name, payload, batch_started)) send_to_page(e);
    if (batch_started) g_batch_timer = g_timeout_add(kBatchEveryMs, batch_due, nullptr);
}

// An answer must not overtake an event produced before it (the last progress before an export's result).
void flush_held_events() {
    if (g_window == nullptr || g_window->view == nullptr) return;
    for (const GatedEvent& e : g_gate.flush()) send_to_page(e);
}

// A page loaded since the call was made has no use for the answer, and drops it.
void send_answer(const std::string& call_id, const std::string& text) {
    if (g_window == nullptr || g_window->view == nullptr) return;
    flush_held_events();
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "id", "s", call_id.c_str());
    g_variant_dict_insert(&dict, "answer", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(g_window->view, kAnswerDispatchCall, -1, g_variant_dict_end(&dict),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- what the page may not do -------------------------------------------------------------------------

bool own_page(const char* uri) {
    std::string_view u = uri ? uri : "";
    return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (own_page(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A reload would wipe the page during a running scan; going back or forward has nowhere to go.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr;) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        l = l->next;
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            case WEBKIT_CONTEXT_MENU_ACTION_STOP:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                webkit_context_menu_remove(menu, item);
                break;
            default:
                break;
        }
    }
    return FALSE;
}

// Ctrl with the wheel, plus, minus or 0 never zooms.
gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) { return (event->state & GDK_CONTROL_MASK) != 0; }

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    switch (event->keyval) {
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
        case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
        case GDK_KEY_r: case GDK_KEY_R: case GDK_KEY_F5:
            return TRUE;
        default:
            return FALSE;
    }
}

gboolean on_plain_key(GtkWidget*, GdkEventKey* event, gpointer) { return event->keyval == GDK_KEY_F5; }

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    after_boot_report();
    try {
        fatal_error("网页进程意外结束（reason=" + std::to_string(static_cast<int>(reason)) + "）");
    } catch (const FatalError&) {
        quit_window(lumivor::kExitShellFailed);
    }
}

// ---- closing ------------------------------------------------------------------------------------------

bool confirm_dialog(const std::string& question) {
    GtkWidget* dialog = close_dialog_new(GTK_WINDOW(g_window->window), question, g_window->context.window.title);
    gtk_window_present(GTK_WINDOW(g_window->window));
    g_question = dialog;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    g_question = nullptr;
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    after_boot_report();
    // While a quit stops the engines, the window stays (hidden) until it ends the program.
    if (g_window->state->quit_started.load()) return TRUE;
    return on_close_requested(*g_window->state, CloseActions{confirm_dialog, quit_window}) != CloseOutcome::pass;
}

// A logout, `kill` or Ctrl+C: nobody is there to answer a question.
gboolean on_signal(gpointer) {
    after_boot_report();
    quit_window(0);
    return G_SOURCE_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

// ---- building the window ------------------------------------------------------------------------------

GtkWidget* hand_to_automation(WebKitAutomationSession*, gpointer) { return GTK_WIDGET(g_window->view); }

// The WebDriver session closing its browsing context ends the program; nobody is there to answer.
void on_automation_close(WebKitWebView*, gpointer) {
    after_boot_report();
    quit_window(0);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_window->context.window.title);
    webkit_application_info_set_version(info, 0, 8, 7);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_to_automation), nullptr);
}

// The window icon waits until the page is on its way: finding and decoding it is no reason to open the
// window later.
gboolean set_icon_when_idle(gpointer) {
    if (g_window != nullptr) set_window_icons(GTK_WINDOW(g_window->window), embedded_icons());
    return G_SOURCE_REMOVE;
}

// The window's usual and smallest size, within what the screen shows. A work area that cannot hold
// 960 × 640 and the window's frame (a 960 × 640 display, a small laptop under a panel) left the lower
// edge off-screen, and with it the page's main buttons, and the window could not be made smaller. There
// the window opens maximized, and its minimum is what the work area holds once the frame is drawn.
void fit_to_screen(GtkWindow* window, int width, int height) {
    constexpr int kFrameWidth = 16, kFrameHeight = 48;  // borders and a title bar, as desktops draw them
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, width + kFrameWidth, height + kFrameHeight};
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry min{};
    min.min_width = std::max(1, std::min(width, area.width - kFrameWidth));
    min.min_height = std::max(1, std::min(height, area.height - kFrameHeight));
    gtk_window_set_default_size(window, min.min_width, min.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &min, GDK_HINT_MIN_SIZE);
    if (min.min_width < width || min.min_height < height) gtk_window_maximize(window);
}

// The answer to the page's first call, handed over with its script, so that the first screen waits for
// no round trip and not for the boot report either. The command writes nothing to the log, so the log
// keeps its order; should it fail here, the page's call goes to the window thread and fails there.
std::optional<std::string> first_bootstrap(Window& w) {
    try {
        Answer a = cmd_bootstrap(Call{"bootstrap", nlohmann::json::object(), *w.state, w.host});
        if (a.ok) return dump_compact(a.value);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void add_page_script(WebKitUserContentManager* content, const std::string& text) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// The answer given with the script is the start's: a page loaded later asks the window thread.
void on_first_load_finished(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_load_finished), nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_remove_all_scripts(content);
    add_page_script(content, page_script(g_window->context, std::nullopt));
}

// The web process's own memory (beyond WebKit's libraries and fonts, some 175 MB) that it is asked to keep
// under. Left to itself it let go of nothing between the scan of a card of 20,000 photos and its preview,
// 65 MB more than it started with, and the preview's answer came on top. Asked every 5 s, it frees its
// caches past 60 MB and collects its garbage past 80 MB; at 20,000 photos the window idle on its grid then
// spends 0.6 % of a core instead of 0.2 %.
WebKitWebContext* new_web_context() {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, 200);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.3);
    webkit_memory_pressure_settings_set_strict_threshold(memory, 0.4);
    webkit_memory_pressure_settings_set_poll_interval(memory, 5);
    auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    return web;
}

void build_window(Window& w, bool automation, bool software_gl) {
    WebKitWebContext* web = new_web_context();
    // One page that never navigates: nothing is worth keeping for a page to come, and a picture no longer
    // on the page (a grid block scrolled far away, the wall of a finished scan) is let go at once instead
    // of staying decoded in the cache for a return that a reload from the disk serves as well.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, "lumivor", serve_app, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(web, "lumivor-asset", serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "lumivor");
    webkit_security_manager_register_uri_scheme_as_secure(security, "lumivor-asset");
    if (automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandlerName, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandlerName).c_str(),
                     G_CALLBACK(on_message), nullptr);
    add_page_script(content, page_script(w.context, first_bootstrap(w)));

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a graphics processor WebKit's OpenGL runs on Mesa's software rasterizer, and composing the
    // page through it kept every layer twice in the web process, painted and as a texture: some 70 MB
    // more through a scan and a look at the grid, and before the first frame LLVM compiled a shader program
    // for each kind of drawing on the page. There the page is painted on the processor into one picture of
    // the view, and this process, which only shows that picture, had Mesa kept out from the start (run). A
    // WebDriver screenshot is the next frame drawn, which an idle page then never draws: the window tests
    // give it one to draw.
    if (software_gl)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                          "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(w.view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    g_signal_connect(w.view, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(w.view, "key-press-event", G_CALLBACK(on_plain_key), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_first_load_finished), nullptr);
    if (automation) g_signal_connect(w.view, "close", G_CALLBACK(on_automation_close), nullptr);
    // Dropped files are taken by nobody: neither the page nor a navigation to the file.
    gtk_drag_dest_unset(GTK_WIDGET(w.view));

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w.window, w.context.window.label);
    gtk_window_set_title(GTK_WINDOW(w.window), w.context.window.title);
    fit_to_screen(GTK_WINDOW(w.window), w.context.window.width, w.context.window.height);
    gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_window_set_role(GTK_WINDOW(w.window), w.context.window.label);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), nullptr);

    set_event_sink(deliver_event);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);

    webkit_web_view_load_uri(w.view, w.context.window.start_uri);
    gtk_widget_show_all(w.window);
    gtk_window_present(GTK_WINDOW(w.window));
    g_idle_add_full(G_PRIORITY_LOW, set_icon_when_idle, nullptr, nullptr);
}

// ---- one window per user -------------------------------------------------------------------------------

// A second start brings the running window to the front: two windows could scan one card and save into
// one folder at the same time. The name is claimed on the user's session bus before anything else
// starts (the start-up takes over what an earlier run left, such as its scan lock). Without a session bus
// every start is its own.
void on_activate(GApplication*, gpointer) {
    if (g_window != nullptr && g_window->window != nullptr) gtk_window_present(GTK_WINDOW(g_window->window));
}

struct Instance {
    GApplication* app = nullptr;
    bool handed_over = false;
    ~Instance() {
        if (app) g_object_unref(app);
    }
};

void claim_instance(Instance& instance, char* program) {
    instance.app = g_application_new(AppContext().identifier, G_APPLICATION_DEFAULT_FLAGS);
    if (!g_application_register(instance.app, nullptr, nullptr)) return;
    if (g_application_get_is_remote(instance.app)) {
        // Asks the running window to come forward and waits until the message is on its way.
        char* only_program[] = {program, nullptr};
        g_application_run(instance.app, 1, only_program);
        instance.handed_over = true;
        return;
    }
    g_signal_connect(instance.app, "activate", G_CALLBACK(on_activate), nullptr);
}

int run(int argc, char** argv) {
    harden_process();
    if (auto code = refuse_root_for_another_user()) return *code;
    // Without a graphics processor the page is painted on the processor and this process needs no OpenGL.
    const bool software_gl = !platform::gpu_render_node_present();
    if (software_gl) platform::keep_software_gl_out_of_the_window();
    const std::vector<std::string> args(argv, argv + argc);
    bool automation = false;
    for (size_t i = 1; i < args.size(); ++i) automation = automation || args[i] == "--automation";
    Instance instance;
    claim_instance(instance, argv[0]);
    if (instance.handed_over) return 0;
    try {
        auto started = start_shell(args);
        Window w;
        w.state = started.state.get();
        w.boot = started.boot.get();
        w.context = build_context(embedded_ui());
        g_window = &w;
        // The program's own arguments are not GTK's.
        if (!gtk_init_check(nullptr, nullptr)) {
            after_boot_report();
            const char* display = std::getenv("DISPLAY");
            fatal_error(std::string("启动失败：Lumivor·恢复: 无法打开显示（DISPLAY=") + (display ? display : "") + "）");
        }
        build_window(w, automation, software_gl);
        gtk_main();
        g_window = nullptr;
        return w.host.exit_code;
    } catch (const FatalError&) {
        return lumivor::kExitShellFailed;
    }
}

}  // namespace
}  // namespace shell

int main(int argc, char** argv) { return shell::run(argc, argv); }
