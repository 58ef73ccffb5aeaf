/*
 * Logs fatal errors and shapes how an uncaught exception ends the process. fatal_error logs and
 * throws; if nothing catches an exception, on_terminate logs those not yet logged, runs the last
 * step within a time limit and passes on to the earlier handler. install_panic_hook must have run
 * for that path to exist.
 */
#include "shell/frame/fatal.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/frame/applog.h"

namespace shell {
namespace {

std::terminate_handler g_previous = nullptr;
std::function<void()> g_last_step;  // set at start-up, before any engine can start

void take_last_step() {
    if (!g_last_step) return;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Owned by both threads: when the wait gives up after two seconds, the detached thread may
    // still lock this mutex, and by then a plain local would be gone.
    auto done = std::make_shared<Done>();
    std::thread([done] {
        g_last_step();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    // The predicate reads done under the lock, so a step that finished before the wait began is
    // not missed.
    done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
}

[[noreturn]] void on_terminate() {
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const FatalError&) {
            // logged where it was raised
        } catch (const std::exception& ex) {
            panic_hook(ex.what(), "", 0);
        } catch (...) {
            panic_hook("(非字符串 panic)", "", 0);
        }
    }
    take_last_step();
    if (g_previous != nullptr) g_previous();
    // A terminate handler must not return, so abort follows in case there was no earlier handler.
    std::abort();
}

}  // namespace

std::string project_relative(std::string_view file) {
    std::string_view root = LUMIVOR_SOURCE_ROOT;
    if (file.starts_with(root)) file.remove_prefix(root.size());
    // A compiler cache that shares objects between checkouts hands the compiler paths relative to the
    // build folder ("../../shell/main.cpp"); the place is the same.
    while (file.starts_with("../")) file.remove_prefix(3);
    return std::string(file);
}

void panic_hook(std::string_view message, std::string_view file, unsigned line) {
    std::string text(message);
    text += " @ ";
    text += file.empty() ? std::string("未知位置") : project_relative(file) + ":" + std::to_string(line);
    app_log("panic", text);
}

void fatal_error(const std::string& message, std::source_location where) {
    panic_hook(message, where.file_name(), where.line());
    throw FatalError(message);
}

void install_panic_hook() { g_previous = std::set_terminate(on_terminate); }

void set_last_step(std::function<void()> step) { g_last_step = std::move(step); }

}  // namespace shell
