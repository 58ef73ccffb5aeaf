// lumivor-engine-helper: the one part of Lumivor恢复 that runs as root. pkexec starts it for the
// user's window, with the window's packet socket as standard input; it has no window, loads no desktop
// library, reads no file of the user's, and starts nothing but the engine installed with it, for the
// verbs and options helper::refusal allows. The engine it starts knows her from PKEXEC_UID and works
// in her folders with her identity. When the window is gone (its end of the socket closes, kill -9
// included), every engine is ended at once and the helper ends too. An engine killed by a signal
// cannot remove the card node it lent PhotoRec nor give her what PhotoRec made with the run's group, so
// the helper clears the node and settles the run's folder, with her identity.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "base/exitcodes.h"
#include "helper/engineslots.h"
#include "helper/protocol.h"
#include "platform/elevation.h"
#include "platform/lifeline.h"
#include "platform/packets.h"
#include "platform/process.h"
#include "platform/programpart.h"
#include "platform/rootrights.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWindow = 0;

// What every engine creates for her is made under her own mask, as what she makes herself: 0664 files in
// 0775 folders under her 002, files only she may read under her 077. pkexec does not pass her mask on, so
// her window names it: "--umask" and the mask in octal, 0 to 0777. Whatever mask the program that asked
// named, nothing is made writable by every user (a mask of 000 would make 0777 folders): root makes files
// of its own too.
constexpr mode_t kOthersNeverWrite = 002;

std::optional<mode_t> her_umask(int argc, char** argv) {
    if (argc == 1) return mode_t(0);
    if (argc != 3 || std::string_view(argv[1]) != "--umask") return std::nullopt;
    const auto mask = lumivor::parse_digits(argv[2], 0777, 8);
    return mask ? std::optional<mode_t>(mode_t(*mask)) : std::nullopt;
}

// The engine installed with this helper: beside it as built, or where the install puts it. Never a
// path of the user's: she could put any program there.
std::string engine_path() { return platform::installed_or_built("salvor", {LUMIVOR_SALVOR_FROM_HELPER}, LUMIVOR_SALVOR_BUILT); }

// A program root runs must be root's, in a folder that is root's, neither writable by anyone else.
bool root_owns(const fs::path& program) {
    for (const fs::path& p : {program, program.parent_path()}) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    }
    return true;
}

struct Run {
    platform::ChildProcess child;
    std::mutex mutex;
    platform::Fd place;  // her place among the engines running for her (engineslots.h)
    platform::RunNotices notices;  // what the engine tells of its runs, to settle should it be killed
};

class Helper {
public:
    Helper(std::string engine, platform::FileOwner user) : engine_(std::move(engine)), user_(user) {}

    void say(const std::vector<std::string>& fields, const std::vector<int>& fds = {}) {
        std::lock_guard<std::mutex> lock(send_);
        // A window that is gone is noticed by the reader.
        (void)platform::send_packet(kWindow, fields, fds);
    }

    void start(const std::vector<std::string>& message) {
        const std::string& id = message[1];
        const std::vector<std::string> args(message.begin() + 2, message.end());
        if (std::string why = helper::refusal(args); !why.empty()) return say({std::string(helper::kRefused), id, why});
        platform::SpawnRequest req;
        req.argv.push_back(engine_);
        req.argv.insert(req.argv.end(), args.begin(), args.end());
        // Nothing of the user's environment: only what the engine needs to know whom it works for.
        req.own_env_only = true;
        req.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                   "PKEXEC_UID=" + std::to_string(user_.uid)};
        auto run = std::make_shared<Run>();
        if (int err = run->notices.make(); err != 0)
            return say({std::string(helper::kRefused), id, "启动引擎失败（errno=" + std::to_string(err) + "）"});
        const int lifeline = platform::lifeline_read_end();
        req.inherit_fds = {lifeline, run->notices.engine_end()};
        if (lifeline >= 0)
            req.env.push_back(std::string(platform::kLifelineVariable) + "=" +
                              std::to_string(platform::kLifelineDescriptor));
        req.env.push_back(std::string(platform::kRunNoticeVariable) + "=" + std::to_string(platform::kLifelineDescriptor + 1));
        {
            // The place is taken before the engine starts, so that runs asked for together, by this
            // helper or by any other of hers, cannot all pass the count.
            std::lock_guard<std::mutex> lock(runs_mutex_);
            if (runs_.count(id)) return say({std::string(helper::kRefused), id, "这个引擎编号正在使用"});
            if (int err = helper::take_engine_place(LUMIVOR_ENGINE_PLACES, user_.uid, run->place); err == EBUSY)
                return say({std::string(helper::kRefused), id, helper::too_many_engines_text()});
            else if (err != 0)
                return say({std::string(helper::kRefused), id,
                            "无法确认你同时运行了几个引擎（errno=" + std::to_string(err) + "），这次不启动"});
            runs_[id] = run;
        }
        // The engine holds the place too: if this helper dies first, the place stays taken until the
        // engine has ended as well.
        req.hold_fd = run->place.get();
        int spawned;
        {
            // A kill or the window's end meanwhile waits for the engine to be there to end.
            std::lock_guard<std::mutex> lock(run->mutex);
            spawned = platform::spawn(req, run->child);
        }
        run->notices.engine_started();
        if (int err = spawned; err != 0) {
            std::lock_guard<std::mutex> lock(runs_mutex_);
            runs_.erase(id);
            run->place.reset();
            return say({std::string(helper::kRefused), id, "启动引擎失败（errno=" + std::to_string(err) + "）"});
        }
        const platform::Fd out = run->child.take_output();
        const platform::Fd err = run->child.take_error();
        say({std::string(helper::kStarted), id, std::to_string(run->child.pid())}, {out.get(), err.get()});
        std::thread([this, id, run] {
            run->child.wait_for_end(-1);
            platform::ExitStatus st;
            bool collected;
            {
                std::lock_guard<std::mutex> lock(run->mutex);
                collected = run->child.wait(st);
            }
            // Killed (the window's stop, the out-of-memory killer): the card node it lent PhotoRec is left,
            // and its runs' folders were never settled. Settled before the run counts as over, so that a
            // helper whose window is gone waits for it.
            run->notices.engine_ended(collected && st.signal != 0, user_);
            if (collected && st.signal != 0) platform::clear_left_over_card_nodes();
            {
                std::lock_guard<std::mutex> lock(runs_mutex_);
                runs_.erase(id);
                run->place.reset();
            }
            if (!collected) st.code = 1;
            say({std::string(helper::kEnded), id, std::to_string(st.code), std::to_string(st.signal)});
        }).detach();
    }

    void kill(const std::string& id) {
        std::shared_ptr<Run> run;
        {
            std::lock_guard<std::mutex> lock(runs_mutex_);
            if (auto it = runs_.find(id); it != runs_.end()) run = it->second;
        }
        if (!run) return;
        std::lock_guard<std::mutex> lock(run->mutex);
        run->child.terminate();
    }

    // Waits up to `timeout_ms` for every engine to have been collected, so that none still holds what
    // its card node when the last sweep runs.
    void wait_for_all(int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            {
                std::lock_guard<std::mutex> lock(runs_mutex_);
                if (runs_.empty()) return;
            }
            ::usleep(20 * 1000);
        }
    }

    // The window is gone: nothing may go on for it.
    void kill_all() {
        std::map<std::string, std::shared_ptr<Run>> runs;
        {
            std::lock_guard<std::mutex> lock(runs_mutex_);
            runs = runs_;
        }
        for (auto& [id, run] : runs) {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->child.terminate();
        }
    }

private:
    std::string engine_;
    platform::FileOwner user_;
    std::mutex send_;
    std::mutex runs_mutex_;
    std::map<std::string, std::shared_ptr<Run>> runs_;
};

bool is_packet_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

int main(int argc, char** argv) {
    const auto hers = her_umask(argc, argv);
    if (!hers) {
        std::fprintf(stderr, "lumivor-engine-helper: 只接受 --umask <0 到 0777 的八进制数>\n");
        return lumivor::kExitHelperRefused;
    }
    ::umask(*hers | kOthersNeverWrite);
    const auto user = platform::invoking_user();
    if (!user) {
        std::fprintf(stderr, "lumivor-engine-helper: 只能由 pkexec 以管理员身份为某个用户启动\n");
        return lumivor::kExitHelperRefused;
    }
    if (!is_packet_socket(kWindow)) {
        std::fprintf(stderr, "lumivor-engine-helper: 只能由 Lumivor恢复 的窗口启动\n");
        return lumivor::kExitHelperRefused;
    }
    const std::string engine = engine_path();
    if (!root_owns(engine)) {
        std::fprintf(stderr, "lumivor-engine-helper: 引擎 %s 不归 root 所有或可被他人修改，不运行它\n", engine.c_str());
        return lumivor::kExitHelperRefused;
    }
    // The terminal's and the system's requests to end come to the loop below, not to a handler.
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const platform::Fd signals(::signalfd(-1, &ending, SFD_CLOEXEC));

    Helper helper(engine, *user);
    helper.say({std::string(helper::kReady)});
    for (;;) {
        pollfd fds[2] = {{kWindow, POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        platform::Packet message;
        const int err = platform::receive_packet(kWindow, message);
        if (err == EBADMSG) continue;
        if (err != 0) break;
        const auto& f = message.fields;
        if (f.size() >= 2 && f[0] == helper::kRun)
            helper.start(f);
        else if (f.size() == 2 && f[0] == helper::kKill)
            helper.kill(f[1]);
    }
    helper.kill_all();
    // Long enough for the runs of killed engines to be settled.
    helper.wait_for_all(60000);
    platform::clear_left_over_card_nodes();
    return lumivor::kExitDone;
}
