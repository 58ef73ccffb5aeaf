// lumivor-invoke: the shell's command layer without a window. The same start-up, state, handler,
// thread pool and GLib main loop as lumivor-recovery; JSON lines in, JSON lines out:
//   in:  {"id":N,"cmd":"NAME","args":{...}}   {"close":true}   {"answer":"ok"|"cancel"} (after a question)
//   out: {"id":N,"ok":true,"value":V}  {"id":N,"ok":false,"error":"TEXT"}  {"event":"NAME","payload":P}
//        {"question":"TEXT"}  {"exit":CODE} (last)
// At the end of input it waits for the answers still due, then quits as the quit command does.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/exitcodes.h"
#include "shell/base/events.h"
#include "shell/base/jsontext.h"
#include "shell/commands/commands.h"
#include "shell/frame/closeflow.h"
#include "shell/frame/fatal.h"
#include "shell/frame/startup.h"

namespace shell {
namespace {

// Lines read from standard input, in order; nothing after the end of input.
class Input {
public:
    void push(std::optional<std::string> line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        ready_.notify_all();
    }
    // Blocks for the next line; nothing at the end of input.
    std::optional<std::string> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !lines_.empty(); });
        auto line = std::move(lines_.front());
        if (line) lines_.pop_front();  // the end stays, for every later reader
        return line;
    }
    bool has_line() {
        std::lock_guard lock(mutex_);
        return !lines_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::optional<std::string>> lines_;
};

void put_line(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(1, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

class Invoker : public Host {
public:
    Invoker(AppState& state, GMainLoop* loop) : state_(state), loop_(loop) {}

    void exit_app(int code) override {
        if (exited_) return;
        exited_ = true;
        put_line(dump_compact({{"exit", code}}));
        code_ = code;
        g_main_loop_quit(loop_);
    }
    int code() const { return code_; }

    // Main loop: takes the lines that have come, unless a question waits for its answer among them. Once
    // the program is quitting no command is taken any more, as a hidden window sends none.
    void take_line() {
        while (!exited_ && !asking_ && !at_end_ && !state_.quit_started.load() && input.has_line()) {
            if (auto line = input.next()) handle_line(*line);
            else at_end_ = true;
        }
        finish_if_idle();
    }

    void close_request() {
        const CloseOutcome outcome = on_close_requested(
            state_, CloseActions{[this](const std::string& q) { return ask(q); }, [this](int code) { quit(code); }});
        if (outcome == CloseOutcome::pass) quit(0);
    }

    void quit(int code) { quit_through(*this, state_, code); }

    Input input;

private:
    void handle_line(const std::string& text) {
        if (blank(text)) return;
        nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
        if (msg.is_object() && msg.value("close", false) == true) return close_request();
        nlohmann::json id = msg.is_object() && msg.contains("id") ? msg["id"] : nlohmann::json();
        if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
            put_line(dump_compact({{"id", id}, {"ok", false}, {"error", "输入行不是命令：" + text}}));
            return;
        }
        nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
        ++pending_;
        handle_call(command_table(), Call{msg["cmd"].get<std::string>(), std::move(args), state_, *this},
                    [this, id](const Answer& a) {
                        if (!exited_) put_line(answer_text(a, &id));
                        --pending_;
                        finish_if_idle();
                    });
    }

    static bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

    // The question goes out as a line; the next input line is the answer. The end of input is a no, and
    // so is a quit meanwhile: the main loop goes on while the question waits, so a signal still ends
    // the program.
    bool ask(const std::string& question) {
        put_line(dump_compact({{"question", question}}));
        asking_ = true;
        while (!input.has_line() && !state_.quit_started.load()) g_main_context_iteration(nullptr, TRUE);
        asking_ = false;
        on_main_loop([this] { take_line(); });
        if (state_.quit_started.load()) return false;
        auto line = input.next();
        if (!line) {
            at_end_ = true;
            return false;
        }
        nlohmann::json a = nlohmann::json::parse(*line, nullptr, false);
        return a.is_object() && a.value("answer", "") == "ok";
    }

    // After the end of input and the last answer: quit as the quit command does.
    void finish_if_idle() {
        if (!at_end_ || pending_ > 0 || exited_) return;
        quit(0);
    }

    AppState& state_;
    GMainLoop* loop_;
    int pending_ = 0;
    bool asking_ = false;
    bool at_end_ = false;
    bool exited_ = false;
    int code_ = 0;
};

Invoker* g_invoker = nullptr;

// A logout, `kill` or Ctrl+C: nobody is there to answer a question.
gboolean on_signal(gpointer) {
    g_invoker->quit(0);
    return G_SOURCE_CONTINUE;
}

int run(int argc, char** argv) {
    harden_process();
    if (auto code = refuse_root_for_another_user()) return *code;
    try {
        auto started = start_shell(std::vector<std::string>(argv, argv + argc));
        // Nothing here waits for a window, so the boot report is written in line.
        started.boot->wait();
        AppState* state = started.state.get();
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        Invoker invoker(*state, loop);
        g_invoker = &invoker;
        set_event_sink([](const std::string& name, const std::string& payload) {
            put_line("{\"event\":" + dump_compact(name) + ",\"payload\":" + payload + "}");
        });
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);
        std::thread([&invoker] {
            std::string line;
            while (std::getline(std::cin, line)) {
                invoker.input.push(line);
                on_main_loop([&invoker] { invoker.take_line(); });
            }
            invoker.input.push(std::nullopt);
            on_main_loop([&invoker] { invoker.take_line(); });
        }).detach();
        g_main_loop_run(loop);
        g_invoker = nullptr;
        std::fflush(stdout);
        // The reader thread may still sit in a read of standard input: leave without unwinding it.
        std::_Exit(invoker.code());
    } catch (const FatalError&) {
        return lumivor::kExitShellFailed;
    }
}

}  // namespace
}  // namespace shell

int main(int argc, char** argv) { return shell::run(argc, argv); }
