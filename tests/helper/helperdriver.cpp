#include "tests/helper/helperdriver.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "helper/protocol.h"
#include "platform/packets.h"
#include "tests/support.h"

namespace testsupport {

namespace fs = std::filesystem;

HelperDriver::HelperDriver(const fs::path& bin, mode_t umask, const fs::path& cwd) {
    // The stand-in is root's and set-uid, in a folder only root may change, as /usr/bin/pkexec is.
    fs::create_directories(bin);
    const fs::path pkexec = bin / "pkexec";
    if (!fs::exists(pkexec)) fs::copy_file(STAND_IN_PKEXEC, pkexec);
    // The mode is set even when the copy already existed, and chmod is not narrowed by the
    // process's umask.
    EXPECT_EQ(::chmod(pkexec.c_str(), 04755), 0);
    platform::Fd theirs;
    EXPECT_EQ(platform::packet_pair(socket_, theirs), 0);
    // These strings are built before the fork, so the child allocates no memory between fork and
    // exec, where another thread's lock on the heap could hang it.
    const std::string program = pkexec.string(), helper = ENGINE_HELPER, folder = cwd.string();
    // Her mask goes along as her window sends it, since pkexec does not pass it on.
    char mask[8];
    // Four octal digits: a mask of 022 is sent as "0022".
    std::snprintf(mask, sizeof mask, "%04o", unsigned(umask));
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(helper.c_str()),
                    const_cast<char*>("--umask"), mask, nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LANG=C"), nullptr};
    pid_ = ::fork();
    // Groups and group id go before the user id, because after setuid the child would no longer
    // have the right to change them.
    if (pid_ == 0) {
        // Her program: her ids, no other groups, her mask, the socket as standard input.
        if (::dup2(theirs.get(), 0) != 0 || ::chdir(folder.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
            ::_exit(127);
        ::umask(umask);
        ::execve(argv[0], argv, envp);
        ::_exit(127);
    }
    // While this process held a copy of the helper's end, the helper's death would not close the
    // connection and the reader would keep blocking.
    theirs.reset();
    reader_ = std::thread(&HelperDriver::read_loop, this);
    std::unique_lock lock(mutex_);
    // A helper that dies early sets gone_, so the failure shows at once instead of after 30
    // seconds.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ready_ || gone_; });
    EXPECT_TRUE(ready_) << "the helper never said it was ready";
}

// The shutdown ends the connection for both sides, which releases the reader. The reader is joined
// before the output threads because it is the one that adds to their vector.
HelperDriver::~HelperDriver() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    reader_.join();
    for (auto& t : output_readers_) t.join();
}

void HelperDriver::read_loop() {
    for (;;) {
        platform::Packet message;
        const int err = platform::receive_packet(socket_.get(), message);
        if (err == EBADMSG) continue;
        if (err != 0) break;
        const auto& f = message.fields;
        std::lock_guard lock(mutex_);
        if (f.size() == 1 && f[0] == helper::kReady) ready_ = true;
        if (f.size() >= 2 && runs_.count(f[1])) {
            auto state = runs_[f[1]];
            if (f[0] == helper::kStarted && message.fds.size() == 2) {
                state->run.answered = true;
                // The count is set before the threads exist and under the lock, so neither can
                // lower it too soon.
                state->readers = 2;
                // Each thread holds its own share of the state, which therefore outlives a later
                // run that reuses the id.
                output_readers_.emplace_back(&HelperDriver::read_output, this, state, std::move(message.fds[0]), false);
                output_readers_.emplace_back(&HelperDriver::read_output, this, state, std::move(message.fds[1]), true);
            } else if (f[0] == helper::kRefused && f.size() == 3) {
                state->run.answered = state->run.ended = true;
                state->run.refused = f[2];
            } else if (f[0] == helper::kEnded && f.size() == 4) {
                state->run.ended = true;
                state->run.code = std::stoi(f[2]);
                state->run.signal = std::stoi(f[3]);
            }
        }
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    gone_ = true;
    // No reply can arrive any more, so every run is released from waiting. Output still in the
    // pipes is read to its end by its own threads.
    for (auto& [id, state] : runs_) state->run.answered = state->run.ended = true;
    changed_.notify_all();
}

// The lock is taken only after read returns, so a quiet run does not block the others. The last of
// the two threads to finish lets finish() return.
void HelperDriver::read_output(std::shared_ptr<State> state, platform::Fd fd, bool error) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        (error ? state->run.err : state->run.out).append(buf, size_t(n));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    --state->readers;
    changed_.notify_all();
}

void HelperDriver::start(const std::string& id, const std::vector<std::string>& args) {
    {
        std::lock_guard lock(mutex_);
        // The entry must exist before the request is sent, or a quick reply would find no run and
        // be dropped.
        runs_[id] = std::make_shared<State>();
    }
    std::vector<std::string> message{std::string(helper::kRun), id};
    message.insert(message.end(), args.begin(), args.end());
    EXPECT_EQ(platform::send_packet(socket_.get(), message), 0);
}

std::string HelperDriver::start(const std::vector<std::string>& args) {
    const std::string id = "t" + std::to_string(next_id_++);
    start(id, args);
    return id;
}

HelperRun HelperDriver::wait(const std::string& id, int timeout_ms, bool to_end) {
    std::unique_lock lock(mutex_);
    const auto state = runs_.at(id);
    // The end notice can overtake the last output, so waiting for the end also requires both
    // output threads to be done.
    const bool done = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return to_end ? state->run.ended && state->readers == 0 : state->run.answered;
    });
    EXPECT_TRUE(done) << "run " << id << " did not " << (to_end ? "end" : "start") << " in time; so far:\n"
                      << state->run.out << state->run.err;
    // The copy is made with the lock still held. After a timeout it contains whatever had arrived
    // by then.
    return state->run;
}

HelperRun HelperDriver::answer(const std::string& id, int timeout_ms) { return wait(id, timeout_ms, false); }

HelperRun HelperDriver::finish(const std::string& id, int timeout_ms) { return wait(id, timeout_ms, true); }

HelperRun HelperDriver::run(const std::vector<std::string>& args, int timeout_ms) { return finish(start(args), timeout_ms); }

void HelperDriver::kill(const std::string& id) {
    EXPECT_EQ(platform::send_packet(socket_.get(), {std::string(helper::kKill), id}), 0);
}

void HelperDriver::kill_helper() {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is already reaped, so the destructor must not wait for this pid again.
    pid_ = -1;
}

bool HelperDriver::wait_for_output(const std::string& id, const std::string& text, int timeout_ms) {
    std::unique_lock lock(mutex_);
    const auto state = runs_.at(id);
    // Once the run has ended and its output is drained, the text can no longer appear, so the wait
    // stops early. Running out of time only returns false.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return state->run.out.find(text) != std::string::npos || (state->run.ended && state->readers == 0);
    });
    return state->run.out.find(text) != std::string::npos;
}

std::string HelperDriver::disk_of(const std::string& dev) {
    const HelperRun list = run({"list", "--json"});
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(list.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the list is no JSON: " << e.what() << "\n" << list.out << list.err << list.refused;
        return "";
    }
    // A disk numbered 2 comes back as \\.\PhysicalDrive2. An entry without "dev" reads as an empty
    // string and so does not match a real device name.
    for (const auto& d : doc["disks"])
        if (d.is_object() && d.value("dev", "") == dev)
            return "\\\\.\\PhysicalDrive" + std::to_string(d["number"].get<uint64_t>());
    ADD_FAILURE() << dev << " is not listed: " << list.out;
    return "";
}

}  // namespace testsupport
