/*
 * Carries a page call from its name to its answer. handle_call finds the command and either runs
 * its body at once or queues a Job; both ways pass through run_body, which turns exceptions into
 * failed answers. A job posts its answer back through on_main_loop, so responders need no locking
 * of their own. answer_now_or_later sits on top and parts the answers given during the call from
 * later ones.
 */
#include "shell/commands/commands.h"

#include <glib.h>

#include <memory>

#include "shell/base/events.h"
#include "shell/base/jsontext.h"
#include "shell/commands/targetplan.h"
#include "shell/frame/applog.h"
#include "shell/frame/fatal.h"

namespace shell {
namespace {

// A missing key, a null and arguments that are no object all give nullptr, so each reader decides
// whether absence is an error. The pointer reaches into call.args and is good only as long as that
// is.
const nlohmann::json* arg_value(const Call& call, const char* key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return nullptr;
    return &*it;
}

// Never returns, which is what lets the readers dereference a value right after their check.
[[noreturn]] void bad_argument(const Call& call, const char* key, const char* what) {
    throw ArgumentError("命令 " + call.name + " 的参数 " + key + " 无效：" + what);
}

// An empty array is valid and gives an empty list; one element that is not text refuses the whole
// list.
std::vector<std::string> texts_of(const Call& call, const char* key, const nlohmann::json& v) {
    if (!v.is_array()) bad_argument(call, key, "应为文本列表");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) bad_argument(call, key, "列表里有不是文本的元素");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Runs a body, turning what escapes it into the answer the page gets.
Answer run_body(const Command& cmd, const Call& call) {
    // The order of the handlers matters: ArgumentError is a std::exception too, and below that
    // handler a mere wrong argument would be reported through panic_hook. An exception leaving a
    // pool thread would end the program.
    try {
        return cmd.body(call);
    } catch (const ArgumentError& e) {
        return Answer::fail(e.what());
    } catch (const FatalError& e) {
        return Answer::fail(std::string("后台任务异常：") + e.what());
    } catch (const std::exception& e) {
        panic_hook(e.what(), "", 0);
        return Answer::fail(std::string("后台任务异常：") + e.what());
    } catch (...) {
        panic_hook("(非字符串 panic)", "", 0);
        return Answer::fail("后台任务异常：(非字符串 panic)");
    }
}

// The command pointer looks into the table given to handle_call, and the call holds references to
// the state and the host; all three must outlive the job.
struct Job {
    const Command* command;
    Call call;
    Responder respond;
};

void run_job(gpointer data, gpointer) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    Answer answer = run_body(*job->command, job->call);
    // Both are moved into the closure because the job is freed when this function returns, whether
    // or not the main loop has run the closure by then.
    on_main_loop([respond = std::move(job->respond), answer = std::move(answer)]() mutable { respond(std::move(answer)); });
}

// Unbounded: exports and the folder picker take minutes, and quick jobs must not wait behind them.
GThreadPool* pool() {
    static GThreadPool* p = g_thread_pool_new(run_job, nullptr, -1, FALSE, nullptr);
    return p;
}

}  // namespace

std::string arg_text(const Call& call, const char* key) {
    const nlohmann::json* v = arg_value(call, key);
    if (v == nullptr) bad_argument(call, key, "缺少");
    if (!v->is_string()) bad_argument(call, key, "应为文本");
    return v->get<std::string>();
}

std::optional<std::string> arg_opt_text(const Call& call, const char* key) {
    const nlohmann::json* v = arg_value(call, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) bad_argument(call, key, "应为文本");
    return v->get<std::string>();
}

std::vector<std::string> arg_texts(const Call& call, const char* key) {
    const nlohmann::json* v = arg_value(call, key);
    if (v == nullptr) bad_argument(call, key, "缺少");
    return texts_of(call, key, *v);
}

std::optional<std::vector<std::string>> arg_opt_texts(const Call& call, const char* key) {
    const nlohmann::json* v = arg_value(call, key);
    if (v == nullptr) return std::nullopt;
    return texts_of(call, key, *v);
}

std::optional<ChosenCard> arg_opt_card(const Call& call, const char* key) {
    const nlohmann::json* v = arg_value(call, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_object()) bad_argument(call, key, "应为对象");
    const auto fingerprint = v->find("fingerprint");
    const auto size = v->find("size");
    // A size of 32 passes, while -1 and 32.0 are refused, so the conversion to uint64_t can
    // neither wrap nor round.
    if (fingerprint == v->end() || !fingerprint->is_string() || size == v->end() || !size->is_number_unsigned())
        bad_argument(call, key, "应有 fingerprint 文本和 size 数");
    return ChosenCard{fingerprint->get<std::string>(), size->get<uint64_t>()};
}

namespace {

// The log's category for a command's refusal.
std::string_view category_of(const std::string& command) {
    if (command == "export_files" || command == "check_recover") return "export";
    if (command == "run_preview") return "organize";
    if (command == "plan_target" || command == "pick_folder") return "target";
    // A name not listed above lands here, that of an unknown command included.
    return "scan";
}

}  // namespace

void handle_call(std::span<const Command> table, Call call, Responder given) {
    // A refusal goes to the log whole: the page shows its words without the system's error numbers,
    // which stay here for whoever reads the problem log.
    Responder respond = [name = call.name, given = std::move(given)](Answer a) {
        // The name is the closure's own copy, since call has been moved into a job by the time a
        // late answer arrives.
        if (!a.ok) app_log(category_of(name), name + " 未完成：" + a.error);
        given(std::move(a));
    };
    const Command* cmd = nullptr;
    // The search runs to the end, so of two entries with one name the later would win.
    for (const auto& c : table) {
        if (c.name == call.name) cmd = &c;
    }
    if (cmd == nullptr) {
        respond(Answer::fail("未知命令：" + call.name));
        return;
    }
    if (cmd->runs == Runs::window) {
        respond(run_body(*cmd, call));
        return;
    }
    // run_job takes over the raw pointer and deletes it.
    g_thread_pool_push(pool(), new Job{cmd, std::move(call), std::move(respond)}, nullptr);
}

std::optional<Answer> answer_now_or_later(std::span<const Command> table, Call call, Responder later) {
    struct Route {
        bool handling = true;
        std::optional<Answer> now;
        Responder later;
    };
    // Shared between this frame and the responder, because a task's answer comes after this
    // function has returned. The flag is touched on the main loop alone.
    auto route = std::make_shared<Route>();
    route->later = std::move(later);
    handle_call(table, std::move(call), [route](Answer&& a) {
        if (route->handling)
            route->now = std::move(a);
        else
            route->later(std::move(a));
    });
    // A window command or an unknown name has filled now by this point; an answer from here on
    // goes to later.
    route->handling = false;
    return std::move(route->now);
}

// With id 7, a null value gives {"id":7,"ok":true,"value":null} and a failure gives
// {"error":"x","id":7,"ok":false}.
std::string answer_text(const Answer& a, const nlohmann::json* id) {
    // Members in the order the JSON writer puts them.
    const std::string id_member = id ? "\"id\":" + dump_compact(*id) + "," : "";
    auto failed = [&](const std::string& error) {
        return "{\"error\":" + dump_compact(error) + "," + id_member + "\"ok\":false}";
    };
    if (!a.ok) return failed(a.error);
    std::string out = "{" + id_member + "\"ok\":true,\"value\":";
    if (!a.value_writer) {
        out += dump_compact(a.value);
    } else if (std::string error = a.value_writer([&](std::string_view piece) { out += piece; }); !error.empty()) {
        // By now out may hold half a value; it is dropped and an error answer built afresh, so the
        // page never gets JSON that breaks off.
        return failed(error);
    }
    out += '}';
    return out;
}

// The callback keeps a reference to host, which must therefore live until quit_app has called it.
void quit_through(Host& host, AppState& state, int code) {
    host.hide();
    // Once every engine has ended: a work folder a plan made and no scan used goes with the program.
    quit_app(
        state,
        [&host](int c) {
            planned_places().drop_unused();
            host.exit_app(c);
        },
        code);
}

}  // namespace shell
