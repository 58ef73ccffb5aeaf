// The command handler: names, argument reading, window and task commands, failures of a body; events
// and answers delivered on the main loop in order.
#include <glib.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "shell/base/events.h"
#include "shell/base/jsontext.h"
#include "shell/commands/commands.h"
#include "tests/shell/fake.h"

using shell::Answer;
using shell::Call;
using shell::Runs;
using nlohmann::json;

namespace {

class NoHost : public shell::Host {
public:
    void exit_app(int) override {}
};

std::thread::id g_main_thread;

Answer echo_path(const Call& c) { return Answer::of(shell::arg_text(c, "path")); }
Answer opt_args(const Call& c) {
    json out;
    out["parent"] = c.args.is_object() ? json(shell::arg_opt_text(c, "parent").value_or("<none>")) : json();
    auto files = shell::arg_opt_texts(c, "files");
    out["files"] = files ? json(*files) : json("<none>");
    return Answer::of(out);
}
Answer need_list(const Call& c) { return Answer::of(shell::arg_texts(c, "files").size()); }
Answer where_am_i(const Call&) {
    shell::emit_event("scan-live", {{"name", "a\xff.jpg"}});
    return Answer::of(std::this_thread::get_id() == g_main_thread ? "main" : "pool");
}
Answer throws(const Call&) { throw std::runtime_error("boom"); }
Answer refuses(const Call&) { return Answer::fail("不行"); }

const shell::Command kTable[] = {
    {"open_path", Runs::window, echo_path}, {"plan_target", Runs::task, opt_args},
    {"check_recover", Runs::task, need_list}, {"list_devices", Runs::task, where_am_i},
    {"quit", Runs::window, where_am_i},      {"export_files", Runs::task, throws},
    {"relaunch", Runs::window, refuses},
};

struct Harness {
    shell::AppState state{shell::AppConfig{}};
    NoHost host;
    std::vector<std::string> seen;  // answers and events, in arrival order

    Harness() {
        g_main_thread = std::this_thread::get_id();
        shell::set_event_sink([this](const std::string& name, const std::string& payload) {
            seen.push_back("event " + name + " " + payload);
        });
    }
    ~Harness() { shell::set_event_sink(nullptr); }

    // Calls and runs the main loop until every answer is in.
    std::vector<std::string> run(const std::vector<std::pair<std::string, json>>& calls) {
        size_t pending = calls.size();
        for (const auto& [name, args] : calls) {
            shell::handle_call(kTable, Call{name, args, state, host}, [this, &pending, name](const Answer& a) {
                seen.push_back(name + (a.ok ? " ok " + shell::dump_compact(a.value) : " error " + a.error));
                --pending;
            });
        }
        while (pending > 0) g_main_context_iteration(nullptr, TRUE);
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return seen;
    }
};

}  // namespace

TEST(CommandHandler, NamesAreExact) {
    Harness h;
    auto out = h.run({{"Open_path", {{"path", "/x"}}}, {"open_path ", {{"path", "/x"}}}, {"nosuch", {}}});
    EXPECT_EQ(out, (std::vector<std::string>{"Open_path error 未知命令：Open_path", "open_path  error 未知命令：open_path ",
                                             "nosuch error 未知命令：nosuch"}));
}

TEST(CommandHandler, ArgumentTypes) {
    Harness h;
    auto out = h.run({
        {"open_path", {{"path", "/a b"}, {"extra", 1}}},
        {"open_path", json::object()},
        {"open_path", {{"path", 5}}},
        {"open_path", {{"path", nullptr}}},
        {"check_recover", json::object()},
        {"check_recover", {{"files", {"a", 1}}}},
    });
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "open_path ok \"/a b\"");
    EXPECT_EQ(out[1], "open_path error 命令 open_path 的参数 path 无效：缺少");
    EXPECT_EQ(out[2], "open_path error 命令 open_path 的参数 path 无效：应为文本");
    EXPECT_EQ(out[3], "open_path error 命令 open_path 的参数 path 无效：缺少");
    // Task answers come from the pool in any order.
    std::set<std::string> tasks(out.begin() + 4, out.end());
    EXPECT_TRUE(tasks.count("check_recover error 命令 check_recover 的参数 files 无效：缺少"));
    EXPECT_TRUE(tasks.count("check_recover error 命令 check_recover 的参数 files 无效：列表里有不是文本的元素"));
}

TEST(CommandHandler, OptionalArguments) {
    Harness h;
    auto out = h.run({{"plan_target", {{"parent", nullptr}}}});
    EXPECT_EQ(out[0], R"(plan_target ok {"files":"<none>","parent":"<none>"})");
    h.seen.clear();
    out = h.run({{"plan_target", {{"parent", "/p"}, {"files", json::array()}}}});
    EXPECT_EQ(out[0], R"(plan_target ok {"files":[],"parent":"/p"})");
}

TEST(CommandHandler, WhereBodiesRunAndHowTheyFail) {
    Harness h;
    auto out = h.run({{"quit", {}}, {"relaunch", {}}, {"export_files", {}}, {"list_devices", {}}});
    // The window command answers at once, before its own event reaches the page; a task answers after
    // the event it emitted. A broken file name in a payload is replaced, not thrown.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "quit ok \"main\"");
    EXPECT_EQ(out[1], "relaunch error 不行");
    std::vector<std::string> rest(out.begin() + 2, out.end());
    auto at = [&](const std::string& s) { return std::find(rest.begin(), rest.end(), s) - rest.begin(); };
    EXPECT_LT(at("event scan-live {\"name\":\"a\xEF\xBF\xBD.jpg\"}"), 4);
    EXPECT_LT(at("event scan-live {\"name\":\"a\xEF\xBF\xBD.jpg\"}"), at("list_devices ok \"pool\"")) << testing::PrintToString(rest);
    EXPECT_LT(at("export_files error 后台任务异常：boom"), 4);
}

TEST(CommandHandler, ManyTasksInFlight) {
    Harness h;
    std::vector<std::pair<std::string, json>> calls(40, {"list_devices", json::object()});
    auto out = h.run(calls);
    EXPECT_EQ(std::count(out.begin(), out.end(), "list_devices ok \"pool\""), 40);
}

// A page's message gets its answer at once when a window command gives it while the message is
// handled; a task's answer, however late, comes afterwards the other way, once. A device list that ran
// past its limit (the fake engine stands for a card reader that never answers) is such a late answer.
Answer list_with_limit(const Call&) {
    static shell::DeviceLister lister(300);
    auto list = lister.list(fake::engine);
    return list ? Answer::of(*list) : Answer::fail(list.error());
}

TEST(CommandHandler, AnswersNowOrLater) {
    testsupport::TempDir dir;
    fake::Scenario scenario(dir, json::array({{{"sleep_ms", 20000}}}));
    const shell::Command table[] = {
        {"open_path", Runs::window, echo_path}, {"list_devices", Runs::task, where_am_i},
        {"plan_target", Runs::task, list_with_limit},
    };
    struct Row {
        const char* name;
        json args;
        std::string now, later;  // the answer at once, and the one that comes afterwards
    } rows[] = {
        {"open_path", {{"path", "/x"}}, "ok \"/x\"", ""},
        {"open_path", json::object(), "error 命令 open_path 的参数 path 无效：缺少", ""},
        {"no_such", json::object(), "error 未知命令：no_such", ""},
        {"list_devices", json::object(), "", "ok \"pool\""},
        {"plan_target", json::object(), "", std::string("error ") + shell::kDeviceListTimedOut},
    };
    const auto text = [](const Answer& a) { return a.ok ? "ok " + shell::dump_compact(a.value) : "error " + a.error; };
    shell::AppState state{shell::AppConfig{}};
    NoHost host;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> later;
        std::optional<Answer> now = shell::answer_now_or_later(
            table, Call{row.name, row.args, state, host}, [&](Answer&& a) { later.push_back(text(a)); });
        EXPECT_EQ(now ? text(*now) : "", row.now);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!row.later.empty() && later.empty() && std::chrono::steady_clock::now() < until)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (g_main_context_iteration(nullptr, FALSE)) {}
        EXPECT_EQ(later, row.later.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.later});
    }
}

// The answer line keeps the form the page and lumivor-invoke have always read, without a copy of the value.
TEST(CommandHandler, AnswerLines) {
    const json id = 7;
    const Answer answers[] = {
        Answer::of(json{{"files", {{{"name", "a\xff.jpg"}, {"size", 1}}}}, {"indexed", true}}),
        Answer::of(nullptr),
        Answer::fail("预览失败：\xfe"),
    };
    for (const Answer& a : answers) {
        json out = {{"ok", a.ok}};
        if (a.ok) out["value"] = a.value;
        else out["error"] = a.error;
        EXPECT_EQ(shell::answer_text(a), shell::dump_compact(out));
        out["id"] = id;
        EXPECT_EQ(shell::answer_text(a, &id), shell::dump_compact(out));
    }
}

TEST(CommandTable, TheProgramsCommandsAndWhereTheyRun) {
    // The quick commands answer at once on the main loop; those that wait for an engine, a dialog, the
    // network or a password run as tasks, so the window keeps drawing meanwhile.
    const std::map<std::string, std::string> expected = {
        {"quit", "window"},        {"bootstrap", "window"},     {"accept_agreement", "window"},
        {"open_path", "window"},   {"free_space", "window"},    {"path_check", "window"},
        {"resume_info", "task"},   {"cancel_scan", "window"},   {"list_export_records", "task"},
        {"relaunch", "task"},      {"list_devices", "task"},    {"watch_card", "task"},    {"plan_target", "task"},
        {"pick_folder", "task"},   {"start_scan", "task"},      {"resume_scan", "task"},
        {"run_preview", "task"},   {"check_recover", "task"},   {"export_files", "task"},
        {"check_version", "task"}, {"report_event", "task"},    {"export_problem_log", "task"},
    };
    std::map<std::string, std::string> table;
    for (const shell::Command& c : shell::command_table()) {
        EXPECT_TRUE(table.emplace(std::string(c.name), c.runs == Runs::window ? "window" : "task").second)
            << "listed twice: " << c.name;
        EXPECT_NE(c.body, nullptr) << c.name;
    }
    EXPECT_EQ(table, expected);
}
