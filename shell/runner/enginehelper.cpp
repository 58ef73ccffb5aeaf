/*
 * Carries engine runs over a packet socket to the privileged helper and brings back their pid,
 * output descriptors and end. HelperLink::run() registers a RemoteEngine under a fresh id, sends
 * the request and sleeps until the link's reading thread has filled in the answer. That thread
 * matches each message to its run by id and, when the socket fails, gives the remaining runs an
 * end, so that no waiter is left behind. The link's mutex guards the table of runs, each run's own
 * mutex guards its state, and the two are not held together.
 */
#include "shell/runner/enginehelper.h"

#include <chrono>
#include <thread>

#include "base/decimal.h"
#include "helper/protocol.h"
#include "platform/elevation.h"
#include "platform/packets.h"

namespace shell {
namespace {

std::mutex g_helper_mutex;
std::shared_ptr<HelperLink> g_helper;

// A pid or a status of the helper's message: nine digits at most, so that it fits an int.
std::optional<int> number(const std::string& text) {
    // The largest text let through, 999999999, is below the int limit of 2147483647; ten digits
    // could exceed it.
    if (text.size() > 9) return std::nullopt;
    if (const auto n = lumivor::parse_digits(text)) return static_cast<int>(*n);
    return std::nullopt;
}

}  // namespace

pid_t RemoteEngine::pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

platform::Fd RemoteEngine::take_output() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ownership of the descriptor moves to the caller; it is there once run() has returned the
    // engine, as read_loop() stores it before it marks the run answered.
    return std::move(out_);
}

platform::Fd RemoteEngine::take_error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(err_);
}

bool RemoteEngine::wait_for_end(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ended = [&] { return status_.has_value(); };
    if (timeout_ms < 0) {
        // This wait also ends when the helper is lost, since lost() sets a status.
        changed_.wait(lock, ended);
        return true;
    }
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended);
}

std::optional<platform::ExitStatus> RemoteEngine::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void RemoteEngine::kill_tree() {
    // The link's table owns its runs, so a run refers back weakly; with the link gone there is
    // nobody to ask and the call does nothing.
    if (auto link = link_.lock()) link->kill(id_);
}

std::shared_ptr<HelperLink> HelperLink::open(platform::Fd socket) {
    std::shared_ptr<HelperLink> link(new HelperLink(std::move(socket)));
    // The thread's own reference keeps the link alive until read_loop() has returned, even if
    // every other holder lets go.
    std::thread([link] { link->read_loop(); }).detach();
    return link;
}

HelperLink::~HelperLink() = default;

bool HelperLink::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::shared_ptr<RemoteEngine> HelperLink::run(const std::vector<std::string>& args, std::string& error) {
    std::shared_ptr<RemoteEngine> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connected_) {
            error = "管理员权限的引擎助手已经结束";
            return nullptr;
        }
        run = std::make_shared<RemoteEngine>(weak_from_this(), std::to_string(next_id_++));
        // Registered before the request is sent: an answer may arrive at once, and read_loop()
        // drops messages whose id it does not find.
        runs_[run->id_] = run;
    }
    std::vector<std::string> message{std::string(helper::kRun), run->id_};
    message.insert(message.end(), args.begin(), args.end());
    if (const int err = platform::send_packet(socket_.get(), message); err != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.erase(run->id_);
        error = "联系不上管理员权限的引擎助手（errno=" + std::to_string(err) + "）";
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(run->mutex_);
    // No time limit is needed against a broken connection: lost() marks the run answered too.
    run->changed_.wait(lock, [&] { return run->answered_; });
    if (run->pid_ > 0) return run;
    error = run->refused_;
    return nullptr;
}

void HelperLink::kill(const std::string& id) {
    // The helper ends only engines it still runs; a message it no longer reads is lost with it.
    (void)platform::send_packet(socket_.get(), {std::string(helper::kKill), id});
}

void HelperLink::read_loop() {
    for (;;) {
        platform::Packet message;
        const int err = platform::receive_packet(socket_.get(), message);
        if (err == EBADMSG) continue;
        if (err != 0) break;
        const auto& f = message.fields;
        if (f.size() < 2) continue;
        std::shared_ptr<RemoteEngine> run;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = runs_.find(f[1]);
            if (it == runs_.end()) continue;
            run = it->second;
            // Ended and refused are the last messages of a run, so it leaves the table; `run`
            // keeps the object alive for the update below.
            if (f[0] == helper::kEnded || f[0] == helper::kRefused) runs_.erase(it);
        }
        std::lock_guard<std::mutex> lock(run->mutex_);
        // A start counts only with a readable pid and exactly two descriptors, output first and
        // error second.
        if (f[0] == helper::kStarted && f.size() == 3 && message.fds.size() == 2 && number(f[2])) {
            run->pid_ = *number(f[2]);
            run->out_ = std::move(message.fds[0]);
            run->err_ = std::move(message.fds[1]);
            run->answered_ = true;
        } else if (f[0] == helper::kStarted || (f[0] == helper::kRefused && f.size() == 3)) {
            // A start message lacking any of these is recorded like a refusal, so run() returns
            // null with this text.
            run->refused_ = f[0] == helper::kRefused ? f[2] : "管理员权限的引擎助手的回答不完整";
            run->answered_ = true;
        } else if (f[0] == helper::kEnded && f.size() == 4) {
            run->status_ = platform::ExitStatus{number(f[2]).value_or(1), number(f[3]).value_or(0)};
            run->answered_ = true;
        }
        run->changed_.notify_all();
    }
    lost();
}

// The helper is gone (it ended, or was ended): what it ran has ended with it, as a tree kill reports.
void HelperLink::lost() {
    std::map<std::string, std::shared_ptr<RemoteEngine>> runs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = false;
        // Emptied in the same locked step that clears connected_: a concurrent run() either is in
        // the table and gets its answer here, or finds the link closed.
        runs.swap(runs_);
    }
    for (auto& [id, run] : runs) {
        std::lock_guard<std::mutex> lock(run->mutex_);
        if (!run->answered_) run->refused_ = "管理员权限的引擎助手已经结束";
        run->answered_ = true;
        // An end already reported is kept; the others get exit code 1.
        if (!run->status_) run->status_ = platform::ExitStatus{1, 0};
        run->changed_.notify_all();
    }
}

std::shared_ptr<HelperLink> engine_helper() {
    std::lock_guard<std::mutex> lock(g_helper_mutex);
    // A dead link is dropped at the next question, after which engines are started directly.
    if (g_helper && !g_helper->connected()) g_helper.reset();
    return g_helper;
}

void set_engine_helper(std::shared_ptr<HelperLink> link) {
    std::lock_guard<std::mutex> lock(g_helper_mutex);
    g_helper = std::move(link);
}

bool engines_elevated() { return platform::is_elevated() || engine_helper() != nullptr; }

}  // namespace shell
