#pragma once
// lumivor-invoke as a page would use it: commands written one at a time on its standard input, answers
// and events read as they come, so a test can wait for "scan-done" before it sends the next command.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace testsupport {

class Invoker {
public:
    // Starts `program` with the caller's environment plus `env` ("NAME=value"; "NAME=" removes NAME).
    Invoker(const std::string& program, const std::vector<std::string>& env) {
        // The environment is built before the fork: the child only rewires and executes.
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            bool replaced = false;
            for (const auto& o : env) replaced |= v.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
            if (!replaced) vars.push_back(v);
        }
        for (const auto& o : env)
            if (o.find('=') + 1 < o.size()) vars.push_back(o);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_lines(); });
    }
    ~Invoker() {
        close_input();
        if (reader_.joinable()) {
            // A program that does not end on its own within a minute is ended.
            if (!wait_until([this] { return ended_; }, 60000)) ::kill(pid_, SIGKILL);
            reader_.join();
        }
        ::close(from_);
        if (!status_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Invoker(const Invoker&) = delete;
    Invoker& operator=(const Invoker&) = delete;

    // Sends one command and waits for its answer: {"id", "ok", "value"} or {"id", "ok", "error"}.
    nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                        int timeout_ms = 120000) {
        const int id = ++next_id_;
        send({{"id", id}, {"cmd", name}, {"args", args}});
        return answer(id, timeout_ms);
    }

    // Writes one input line as it is, without waiting.
    void send(const nlohmann::json& line) {
        const std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The answer to command `id`, waiting for it; null when it did not come in time.
    nlohmann::json answer(const nlohmann::json& id, int timeout_ms = 120000) {
        nlohmann::json found;
        const bool got = wait_until(
            [&] {
                for (const auto& l : lines_)
                    if (l.contains("id") && l["id"] == id) return found = l, true;
                return false;
            },
            timeout_ms);
        if (!got) ADD_FAILURE() << "command " << id << " did not answer within " << timeout_ms << " ms";
        return found;
    }

    // The n-th (from 0) payload of event `name`, waiting for it; null when it did not come in time.
    nlohmann::json event(const std::string& name, size_t n = 0, int timeout_ms = 120000) {
        nlohmann::json payload;
        wait_until(
            [&] {
                size_t seen = 0;
                for (const auto& l : lines_)
                    if (l.value("event", "") == name && seen++ == n) return payload = l["payload"], true;
                return false;
            },
            timeout_ms);
        return payload;
    }

    // Every line the program wrote, once it has ended (after close_input); what came so far when it
    // has not ended within a minute.
    std::vector<nlohmann::json> lines_when_ended() {
        wait_until([this] { return ended_; }, 60000);
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The n-th (from 0) output line that has `key` ("question", "exit"), waiting for it; null when it
    // did not come in time.
    nlohmann::json line_with(const std::string& key, size_t n = 0, int timeout_ms = 60000) {
        nlohmann::json found;
        wait_until(
            [&] {
                size_t seen = 0;
                for (const auto& l : lines_)
                    if (l.contains(key) && seen++ == n) return found = l, true;
                return false;
            },
            timeout_ms);
        return found;
    }

    pid_t pid() const { return pid_; }

    // Waits at most timeout_ms for the program to end: its wait status, or nothing while it runs. The
    // lines it wrote last may still sit in the pipe when it is reaped: they are read before this returns.
    std::optional<int> wait_exit(int timeout_ms) {
        int waited = 0;
        for (; !status_; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            else if (waited >= timeout_ms) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status_) wait_until([this] { return ended_; }, std::max(timeout_ms - waited, 1000));
        return status_;
    }

    // The lines so far that hold `key` ("question", "exit", ...).
    std::vector<nlohmann::json> lines_with(const std::string& key) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& l : lines_)
            if (l.is_object() && l.contains(key)) out.push_back(l);
        return out;
    }

    // Ends the input; the program then quits as the quit command does.
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

private:
    template <typename Pred>
    bool wait_until(Pred pred, int timeout_ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
    }

    void read_lines() {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                auto parsed = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
                pending.erase(0, nl + 1);
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(parsed));
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int next_id_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    bool ended_ = false;
    std::optional<int> status_;
};

}  // namespace testsupport
