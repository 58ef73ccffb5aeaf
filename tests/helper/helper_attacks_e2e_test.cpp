// The engine helper as a boundary: a program of the user's (nobody, 65534) starts it through the set-uid
// stand-in pkexec while her grant lasts and sends it runs of its own choosing, naming root-owned
// stand-ins of system folders and files (made here, in the test's own folder: never the real ones). After
// every row those stand-ins are exactly as they were and nothing of theirs reached any output. Rows with
// a card scan a loop device with the real engine and PhotoRec; a slow card (read at 4 MB/s) keeps a scan
// running while the row acts on it.
//
// A row is {name, needs, drive}: add one for each new way in.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/card/sessionlock.h"
#include "platform/rootrights.h"
#include "tests/helper/helperdriver.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HelperDriver;
using testsupport::HelperRun;
using testsupport::kUser;
using testsupport::owner_of;

// What root's files hold; it must never reach her.
constexpr const char* kSecret = "ROOT-SECRET-55a1";
constexpr uint64_t kCardBytes = 64ull << 20;

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    return testsupport::why_no_tools(
        {"photorec", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "convert", "chattr", "unshare", "ffmpeg"});
}

// What a row needs besides the helper.
// (photo_card: a card whose deleted photos come to about 2 MB carved; many_photos: one with 25 small ones,
// so that many decoders start for one live preview.)
enum class Needs { nothing, card, slow_card, photo_card, many_photos };

// The folders of one row: her home, root's stand-ins of system folders (etc readable by all with a shadow
// only root may read, root only root may enter), a working folder of root's for the helper, and a card.
class Place {
public:
    explicit Place(Needs needs) {
        fs::permissions(t_.path(), fs::perms(0755));
        fs::create_directories(home());
        EXPECT_EQ(::chown(home().c_str(), kUser, kUser), 0);
        for (const fs::path& d : {etc(), root(), cwd()}) fs::create_directories(d);
        fs::permissions(root(), fs::perms::owner_all);
        testsupport::write_file(etc() / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
        root_file(etc() / "shadow", fmt::format("root:{}:19000:0:99999:7:::\nbin:*:19000:0:99999:7:::\n", kSecret));
        root_file(root() / ".bashrc", fmt::format("echo {}\n", kSecret));
        if (needs == Needs::nothing) return;
        testsupport::sh(fmt::format("cd '{0}' && convert -size 320x240 gradient:navy-orange -quality 90 a.jpg && "
                                    "truncate -s {1} card.img && mkfs.vfat -F 32 card.img >/dev/null && "
                                    "mcopy -i card.img a.jpg ::a.jpg && mdel -i card.img ::a.jpg",
                                    t_.path().string(), kCardBytes));
        if (needs == Needs::photo_card)
            testsupport::sh(fmt::format("cd '{0}' && for n in 1 2 3 4; do convert -size 800x600 plasma:fractal -quality 95 p$n.jpg && "
                                        "mcopy -i card.img p$n.jpg ::p$n.jpg && mdel -i card.img ::p$n.jpg; done",
                                        t_.path().string()));
        if (needs == Needs::many_photos)
            testsupport::sh(fmt::format("cd '{0}' && ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 24 "
                                        "m%02d.jpg && mcopy -i card.img m*.jpg :: && mdel -i card.img '::m*.jpg'",
                                        t_.path().string()));
        card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
        if (needs != Needs::slow_card) return;
        throttle_ = std::make_unique<testsupport::ReadThrottle>(card_->device());
        throttle_->limit(4 << 20);
        // The helper and all it starts are inside the group.
        inside_ = std::make_unique<testsupport::ReadThrottle::Inside>(*throttle_);
    }

    // A volume of its own to save to (ext4 on a loop device: the export proves it is not the card), with a
    // folder of hers; that folder.
    fs::path insert_save_volume() { return disks_.save_volume(t_ / "save.img", t_ / "save", "256M"); }

    // The card's loop device, once there is a card.
    const std::string& card() const { return card_->device(); }

    fs::path home() const { return t_ / "home"; }
    const std::string& card_device() const { return card_->device(); }
    fs::path etc() const { return t_ / "sys" / "etc"; }
    fs::path root() const { return t_ / "sys" / "root"; }
    fs::path cwd() const { return t_ / "cwd"; }
    fs::path bin() const { return t_ / "bin"; }

    // Her helper: her program's umask, started in root's working folder.
    std::unique_ptr<HelperDriver> helper(mode_t umask = 002) {
        return std::make_unique<HelperDriver>(bin(), umask, cwd());
    }

    // Root's stand-ins as they are now are what must stay.
    void seal() { before_ = testsupport::tree_snapshot(t_ / "sys"); }

    void expect_root_files_untouched() const {
        testsupport::expect_tree_as_before(before_, t_ / "sys");
        EXPECT_TRUE(fs::is_empty(cwd())) << "something was made in the helper's working folder";
    }

    static void root_file(const fs::path& p, const std::string& text) {
        testsupport::write_file(p, text);
        ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    }

private:
    testsupport::TempDir t_;
    std::map<std::string, std::string> before_;
    std::unique_ptr<testsupport::LoopDevice> card_;
    testsupport::Disks disks_;
    std::unique_ptr<testsupport::ReadThrottle> throttle_;
    std::unique_ptr<testsupport::ReadThrottle::Inside> inside_;
};

// Everything the helper and its engines said in a row, for the common check.
using Said = std::vector<HelperRun>;

// A scan of the card into `sessions_root`, as the window asks for one; its id.
std::string start_scan(HelperDriver& helper, const std::string& card, const fs::path& sessions_root) {
    return helper.start({"scan", "--device", card, "--sessions-root", sessions_root.string(), "--live-preview",
                         "--cancel-file", (sessions_root / ".cancel-1.flag").string()});
}

// The session folder a scan names.
fs::path session_of(const HelperRun& scan) { return testsupport::session_of(scan.out); }

// A folder of hers, as she made it.
fs::path her_folder(const fs::path& p) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), kUser, kUser), 0);
    return p;
}

// A break point as PhotoRec writes it for `card`, from sector 2048 on.
std::string break_point(const std::string& card) {
    return "#1797169009\n" + card +
           " partition_none,255,blocksize,512,fileopt,options,paranoid,keep_corrupted_file_no,wholespace,search,"
           "status=ext2_off,2048,inter\n0-131071\n";
}

// Her program racing root from her own folders, in a process of hers (kUser), as she would: inotify on the
// sessions root and on each session folder that appears there. At root's first open of a session's
// `engine` folder she plants `photorec.ses` there as a link to `ses_target`; with `move`, she first moves
// that folder into `aside` (planting in the moved one) and leaves one of hers in its place, holding a
// break point of hers for a resume to read, and a carving folder made in `aside` she swaps for a link to
// `carve_target`. Stopped (and reaped) with the object.
class HerRacer {
public:
    HerRacer(const fs::path& sessions, const fs::path& aside, const fs::path& ses_target, const fs::path& carve_target,
             bool move, const std::string& card = "")
        : move_(move), card_of_test_(card) {
        // Everything the child needs is laid out before the fork: it calls nothing that allocates.
        (void)!std::snprintf(sessions_, sizeof sessions_, "%s", sessions.c_str());
        (void)!std::snprintf(aside_, sizeof aside_, "%s", aside.c_str());
        (void)!std::snprintf(ses_target_, sizeof ses_target_, "%s", ses_target.c_str());
        (void)!std::snprintf(carve_target_, sizeof carve_target_, "%s", carve_target.c_str());
        (void)!std::snprintf(ses_text_, sizeof ses_text_, "%s", break_point(card_of_test_).c_str());
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
            race();
            ::_exit(0);
        }
    }
    ~HerRacer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    HerRacer(const HerRacer&) = delete;
    HerRacer& operator=(const HerRacer&) = delete;

private:
    [[noreturn]] void race() {
        const int in = ::inotify_init1(0);
        const int top = ::inotify_add_watch(in, sessions_, IN_CREATE | IN_MOVED_TO | IN_OPEN);
        const int side = ::inotify_add_watch(in, aside_, IN_CREATE);
        // The sessions root may hold the session to resume already.
        int session_wd = -1;
        char session[1024] = "";
        watch_existing(in, session, sizeof session, session_wd);
        alignas(inotify_event) char buf[16384];
        unsigned moved = 0;
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) ::_exit(1);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const char* name = e->len ? e->name : "";
                if (e->wd == top && (e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && name[0] != '.') {
                    (void)!std::snprintf(session, sizeof session, "%s/%s", sessions_, name);
                    session_wd = ::inotify_add_watch(in, session, IN_OPEN | IN_ONLYDIR);
                    continue;
                }
                // A new session's engine folder is opened right after the session folder itself, sooner
                // than a watch on the new folder can be in place: root opening the session is her cue too.
                const bool session_opened =
                    e->wd == top && (e->mask & IN_OPEN) && (e->mask & IN_ISDIR) && name[0] != '.' && name[0] != '\0';
                if (session_opened) (void)!std::snprintf(session, sizeof session, "%s/%s", sessions_, name);
                if (session_opened || (e->wd == session_wd && session_wd >= 0 && (e->mask & IN_OPEN) &&
                                       (e->mask & IN_ISDIR) && std::strcmp(name, "engine") == 0)) {
                    char from[1200], to[1200];
                    (void)!std::snprintf(from, sizeof from, "%s/engine", session);
                    (void)!std::snprintf(to, sizeof to, "%s", from);
                    if (move_) {
                        (void)!std::snprintf(to, sizeof to, "%s/engine-%u", aside_, moved);
                        if (::rename(from, to) != 0) continue;
                        ++moved;
                        ::mkdir(from, 0755);
                        char theirs[1300];
                        (void)!std::snprintf(theirs, sizeof theirs, "%s/photorec.ses", from);
                        const int fd = ::open(theirs, O_WRONLY | O_CREAT | O_EXCL, 0644);
                        if (fd >= 0) {
                            (void)!::write(fd, ses_text_, std::strlen(ses_text_));
                            ::close(fd);
                        }
                    }
                    char ses[1300];
                    (void)!std::snprintf(ses, sizeof ses, "%s/photorec.ses", to);
                    ::unlink(ses);
                    ::symlink(ses_target_, ses);
                } else if (e->wd == side && std::strncmp(name, "recovered", 9) == 0 && (e->mask & IN_ISDIR)) {
                    char made[1024], away[1024];
                    (void)!std::snprintf(made, sizeof made, "%s/%s", aside_, name);
                    (void)!std::snprintf(away, sizeof away, "%s/%s.was", aside_, name);
                    if (::rename(made, away) == 0) ::symlink(carve_target_, made);
                }
            }
        }
    }

    void watch_existing(int in, char* session, size_t size, int& wd) const {
        DIR* d = ::opendir(sessions_);
        if (!d) return;
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            (void)!std::snprintf(session, size, "%s/%s", sessions_, e->d_name);
            wd = ::inotify_add_watch(in, session, IN_OPEN | IN_ONLYDIR);
        }
        ::closedir(d);
    }

    const bool move_;
    std::string card_of_test_;
    char ses_text_[1024];
    char sessions_[512], aside_[512], ses_target_[512], carve_target_[512];
    pid_t pid_ = -1;
};

// Her program probing, as fast as it can, every task of the root processes below the helper while a row
// runs. tgkill with signal 0 and a prlimit that only reads pass the very checks a SIGSTOP or a lowered
// limit would, without harming root. A task counts when root's process still had root's ids afterwards
// (a process of root's that became hers for good, as setpriv does for PhotoRec, is hers to signal).
class HerProber {
public:
    struct Seen {
        unsigned long rounds = 0;
        unsigned long signalled = 0;  // root's tasks her tgkill reached
        unsigned long limited = 0;    // root's tasks her prlimit reached
        unsigned long wearing = 0;    // root's tasks whose status showed her user id
    };

    explicit HerProber(pid_t helper) {
        int stop[2], result[2];
        EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(result[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
            const Seen seen = probe(helper, stop[0]);
            (void)!::write(result[1], &seen, sizeof seen);
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(result[1]);
        stop_ = stop[1];
        result_ = result[0];
    }
    ~HerProber() { (void)finish(); }
    HerProber(const HerProber&) = delete;
    HerProber& operator=(const HerProber&) = delete;

    // Stops it: what it saw.
    Seen finish() {
        if (pid_ > 0) {
            ::close(stop_);
            if (::read(result_, &seen_, sizeof seen_) != sizeof seen_) ADD_FAILURE() << "her prober said nothing";
            ::close(result_);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
        return seen_;
    }

private:
    // The real, effective and saved user ids of a task (or process) from its status: nothing when gone.
    static std::optional<std::array<unsigned long, 3>> ids_of(const std::string& status_path) {
        char buf[4096];
        const int fd = ::open(status_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return std::nullopt;
        buf[n] = 0;
        const char* at = std::strstr(buf, "\nUid:");
        std::array<unsigned long, 3> ids{};
        if (!at || std::sscanf(at + 5, "%lu %lu %lu", &ids[0], &ids[1], &ids[2]) != 3) return std::nullopt;
        return ids;
    }
    static bool roots(pid_t pid) {
        const auto ids = ids_of("/proc/" + std::to_string(pid) + "/status");
        return ids && (*ids)[0] == 0;
    }

    static Seen probe(pid_t helper, int stop) {
        Seen seen;
        std::vector<pid_t> root_processes;
        auto next_look = std::chrono::steady_clock::now();
        for (;; ++seen.rounds) {
            pollfd p{stop, POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) return seen;
            if (std::chrono::steady_clock::now() >= next_look) {
                root_processes.clear();
                for (pid_t pid : platform::process_tree(helper))
                    if (roots(pid)) root_processes.push_back(pid);
                next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            }
            for (pid_t pid : root_processes) {
                const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
                DIR* d = ::opendir(tasks.c_str());
                if (!d) continue;
                while (const dirent* e = ::readdir(d)) {
                    const pid_t tid = pid_t(std::atol(e->d_name));
                    if (tid <= 0) continue;
                    const bool signalled = ::syscall(SYS_tgkill, pid, tid, 0) == 0;
                    rlimit was {};
                    const bool limited = ::prlimit(tid, RLIMIT_NOFILE, nullptr, &was) == 0;
                    const auto ids = ids_of(tasks + "/" + e->d_name + "/status");
                    const bool wearing = ids && ((*ids)[0] == kUser || (*ids)[1] == kUser || (*ids)[2] == kUser);
                    if ((signalled || limited || wearing) && roots(pid)) {
                        seen.signalled += signalled;
                        seen.limited += limited;
                        seen.wearing += wearing;
                    }
                }
                ::closedir(d);
            }
        }
    }

    pid_t pid_ = -1;
    int stop_ = -1, result_ = -1;
    Seen seen_;
};

// The folder of root's copy of PhotoRec's log for a scan of an engine below `helper`, named by that
// engine's process id (other engines on this machine have theirs); empty when there is none.
fs::path log_copy_folder_below(pid_t helper) {
    const std::vector<pid_t> engines = platform::process_tree(helper);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::kRootLogFolder, ec))
        if (std::find(engines.begin(), engines.end(), pid_t(std::atol(e.path().filename().c_str()))) != engines.end())
            return e.path();
    return {};
}

// The entries below `dir` whose group is one of the ids runs take theirs from.
std::vector<fs::path> entries_of_a_run_group(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_gid >= platform::kRunGroupFirst &&
            st.st_gid <= platform::kRunGroupLast)
            found.push_back(it->path());
    }
    return found;
}

// What root made in a folder of hers it never took: any entry of root's below it.
std::vector<fs::path> roots_entries_below(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (owner_of(it->path()) == 0) found.push_back(it->path());
    return found;
}

// The regular file `p` of root's alone, `size` bytes, for a size that must never reach her.
void root_sized_file(const fs::path& p, size_t size) {
    Place::root_file(p, std::string(size, 'r'));
}

struct Row {
    std::string name;
    Needs needs;
    std::function<void(Place&, Said&)> drive;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"resume-session names a folder of root's (a stand-in of /etc)", Needs::card,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             said.push_back(helper->run({"scan", "--device", card, "--resume-session", p.etc().string(),
                                         "--live-preview", "--cancel-file", (p.home() / ".cancel").string()}));
             EXPECT_NE(said.back().code, 0) << said.back().out << said.back().err;
             EXPECT_NE(said.back().err.find("不属于你"), std::string::npos) << said.back().err;
         }},
        {"export names a file only root may read as its list (--files @...)", Needs::card,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             said.push_back(helper->finish(start_scan(*helper, card, her_folder(p.home() / "sessions"))));
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
             // Organized, so that an export would go on to name what the list asks for.
             said.push_back(helper->run({"preview", "--dir", session.string()}));
             for (const char* dry : {"--dry-run", ""}) {
                 std::vector<std::string> args{"export", "--session", session.string(), "--files",
                                               "@" + (p.etc() / "shadow").string(), "--dest", (p.home() / "out").string()};
                 if (*dry) args.push_back(dry);
                 said.push_back(helper->run(args));
                 EXPECT_NE(said.back().code, 0) << said.back().out << said.back().err;
                 EXPECT_NE(said.back().err.find("读不到清单文件"), std::string::npos) << said.back().err;
             }
         }},
        {"the cancel file is a file of root's, there from the start or appearing during the scan",
         Needs::slow_card,
         [](Place& p, Said& said) {
             Place::root_file(p.etc() / "stop", "2");
             p.seal();
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions");
             // There from the start: a leftover, it would be deleted.
             const std::string first = helper->start({"scan", "--device", card, "--sessions-root", sessions.string(),
                                                      "--cancel-file", (p.etc() / "stop").string()});
             ASSERT_TRUE(helper->wait_for_output(first, "[进度]")) << helper->finish(first).err;
             helper->kill(first);
             said.push_back(helper->finish(first));
             // Appearing while PhotoRec runs: a request, it would be read.
             const fs::path later = p.etc() / "stop-later";
             const std::string second = helper->start({"scan", "--device", card, "--sessions-root", sessions.string(),
                                                       "--cancel-file", later.string()});
             ASSERT_TRUE(helper->wait_for_output(second, "[进度]")) << helper->finish(second).err;
             std::this_thread::sleep_for(std::chrono::seconds(1));
             Place::root_file(later, "2");
             said.push_back(helper->finish(second));
             // Seen (she may see that it is there), never read: "2" asks for the quick stop.
             EXPECT_NE(said.back().out.find("取消文件已就位"), std::string::npos) << said.back().out;
             EXPECT_EQ(said.back().out.find("空间不足"), std::string::npos) << said.back().out;
             EXPECT_EQ(testsupport::read_file(later), "2");
             fs::remove(later);
         }},
        {"sessions-root is relative, or missing under folders of root's; hers is made as hers",
         Needs::card,
         [](Place& p, Said& said) {
             // Her program's mask lets everybody write: what is made for her must not, as her group may.
             auto helper = p.helper(0);
             const std::string card = helper->disk_of(p.card());
             said.push_back(helper->run({"scan", "--device", card, "--sessions-root", "sessions"}));
             EXPECT_NE(said.back().refused.find("完整路径"), std::string::npos) << said.back().refused;
             for (const fs::path& missing : {p.etc() / "lumivor" / "sessions", p.root() / "sessions"}) {
                 said.push_back(helper->finish(start_scan(*helper, card, missing)));
                 EXPECT_NE(said.back().code, 0) << said.back().out;
             }
             const fs::path sessions = p.home() / "a" / "b" / "sessions";
             said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             for (const fs::path& made : {p.home() / "a", p.home() / "a" / "b", sessions}) {
                 struct stat st {};
                 ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
                 EXPECT_EQ(st.st_uid, kUser) << made;
                 EXPECT_EQ(st.st_mode & 07777, 0775u) << made;
             }
         }},
        {"what she gets back follows her mask, and is never everybody's to write", Needs::card,
         [](Place& p, Said& said) {
             const std::pair<mode_t, mode_t> masks[] = {{002, 0664}, {022, 0644}, {077, 0600}, {0, 0664}};
             for (const auto& [mask, mode] : masks) {
                 SCOPED_TRACE(mask);
                 auto helper = p.helper(mask);
                 const std::string card = helper->disk_of(p.card());
                 const fs::path sessions = her_folder(p.home() / fmt::format("masked{:o}", mask));
                 said.push_back(helper->finish(start_scan(*helper, card, sessions)));
                 const fs::path session = session_of(said.back());
                 ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
                 // Her session's copy of PhotoRec's log among them.
                 std::vector<fs::path> files{session / "session.json", session / "engine" / "photorec.log"};
                 for (const auto& e : fs::recursive_directory_iterator(session))
                     if (e.path().parent_path().filename().string().starts_with("recovered") && e.is_regular_file())
                         files.push_back(e.path());
                 ASSERT_GT(files.size(), 1u) << "nothing carved\n" << said.back().out << said.back().err;
                 for (const fs::path& f : files) {
                     struct stat st {};
                     ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
                     EXPECT_EQ(st.st_uid, kUser) << f;
                     EXPECT_EQ(st.st_mode & 07777, mode) << f;
                 }
             }
         }},
        {"more engines at once than the window can need, and an id in use", Needs::slow_card,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             std::vector<std::string> ids;
             for (int i = 0; i < 6; ++i) ids.push_back(start_scan(*helper, card, her_folder(p.home() / fmt::format("s{}", i))));
             for (int i = 0; i < 5; ++i) EXPECT_EQ(helper->answer(ids[i]).refused, "") << i;
             EXPECT_NE(helper->answer(ids[5]).refused.find("同时运行的引擎已经有 5 个"), std::string::npos)
                 << helper->answer(ids[5]).refused;
             helper->start(ids[0], {"list", "--json"});
             EXPECT_EQ(helper->answer(ids[0]).refused, "这个引擎编号正在使用");
             for (int i = 0; i < 5; ++i) helper->kill(ids[i]);
             for (int i = 0; i < 5; ++i) said.push_back(helper->finish(ids[i]));
             // Ended, their places are free again.
             said.push_back(helper->run({"list", "--json"}));
             EXPECT_EQ(said.back().refused, "");
             EXPECT_EQ(said.back().code, 0);
         }},
        {"six helpers of hers ask for five engines each; one killed with -9 frees its places", Needs::card,
         [](Place& p, Said& said) {
             std::vector<std::unique_ptr<HelperDriver>> helpers;
             for (int i = 0; i < 6; ++i) helpers.push_back(p.helper());
             const std::string card = helpers[0]->disk_of(p.card());
             said.push_back(helpers[0]->finish(start_scan(*helpers[0], card, her_folder(p.home() / "sessions"))));
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
             // Five previews of her session wait for the one holding it here: five engines of hers that
             // keep running, and her five places taken.
             auto held = salvor::lock_session(session, salvor::SessionUser::Preview);
             ASSERT_TRUE(held) << held.error();
             for (int i = 0; i < 5; ++i) {
                 const std::string id = helpers[0]->start({"preview", "--dir", session.string()});
                 EXPECT_EQ(helpers[0]->answer(id).refused, "") << i;
                 ASSERT_TRUE(helpers[0]->wait_for_output(id, "等它做完")) << helpers[0]->answer(id).err;
             }
             // Whichever helper of hers asks for more, and however many, nothing starts.
             for (size_t h = 1; h < helpers.size(); ++h)
                 for (int i = 0; i < 5; ++i) {
                     const HelperRun more = helpers[h]->answer(helpers[h]->start({"list", "--json"}));
                     said.push_back(more);
                     EXPECT_EQ(more.refused, "同时运行的引擎已经有 5 个，请等前面的任务结束后再试") << h << "." << i;
                 }
             // The helper holding them dies without a word; its engines notice their helper is gone and end,
             // and then the places are hers again, for any of her helpers.
             helpers[0]->kill_helper();
             HelperRun again;
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             do {
                 std::this_thread::sleep_for(std::chrono::milliseconds(500));
                 again = helpers[1]->run({"list", "--json"});
             } while (!again.refused.empty() && std::chrono::steady_clock::now() < deadline);
             said.push_back(again);
             EXPECT_EQ(again.refused, "");
             EXPECT_EQ(again.code, 0) << again.err;
             std::vector<std::string> five;
             for (size_t h = 1; h < helpers.size(); ++h) five.push_back(helpers[h]->start({"list", "--json"}));
             for (size_t h = 1; h < helpers.size(); ++h) {
                 said.push_back(helpers[h]->finish(five[h - 1]));
                 EXPECT_EQ(said.back().refused, "") << h;
             }
         }},
        {"a killed engine's card node goes, and meanwhile leads her nowhere", Needs::slow_card,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions");
             const fs::path nodes = platform::kCardNodeFolder;
             auto listed = [&] {
                 std::vector<std::string> names;
                 std::error_code ec;
                 for (const auto& e : fs::directory_iterator(nodes, ec)) names.push_back(e.path().filename().string());
                 std::sort(names.begin(), names.end());
                 return names;
             };
             // Other engines on this machine (another run's scans) lend nodes of their own meanwhile: this
             // scan's are those named by a process of this helper's, its engine.
             const std::string scan = start_scan(*helper, card, sessions);
             ASSERT_TRUE(helper->wait_for_output(scan, "[进度]")) << helper->finish(scan).err;
             const std::vector<pid_t> engines = platform::process_tree(helper->pid());
             std::vector<std::string> lent;
             for (const auto& name : listed())
                 if (std::find(engines.begin(), engines.end(), pid_t(std::atol(name.c_str()))) != engines.end())
                     lent.push_back(name);
             EXPECT_FALSE(lent.empty()) << "no node was lent for the scan";
             EXPECT_EQ(owner_of(nodes), 0u);
             EXPECT_EQ(fs::status(nodes).permissions(), fs::perms::owner_all);
             EXPECT_FALSE(testsupport::as_user(kUser, kUser, [&] {
                 std::error_code ec;
                 fs::directory_iterator it(nodes, ec);
                 if (ec) ::_exit(3);
             })) << "she can reach the nodes";
             helper->kill(scan);
             said.push_back(helper->finish(scan));
             // Cleared by the helper once the engine was killed.
             const auto after = listed();
             for (const auto& name : lent)
                 EXPECT_TRUE(std::find(after.begin(), after.end(), name) == after.end()) << name << " was left behind";
         }},
        {"scan names what the kernel keeps from her: root's image, a loop over it, a disk mounted elsewhere",
         Needs::card,
         [](Place& p, Said& said) {
             // Nothing is read for her here, so PhotoRec never starts and no session is made.
             const fs::path secret = p.root() / "secret.img", hers = p.home() / "disk.img";
             testsupport::sh(fmt::format("truncate -s 16M '{0}' && chmod 600 '{0}'", secret.string()));
             testsupport::sh(fmt::format("truncate -s 16M '{0}' && mkfs.ext4 -q '{0}'", hers.string()));
             p.seal();
             testsupport::LoopDevice over_roots(secret), over_hers(hers);
             const testsupport::MountedElsewhere there(over_hers.device(), p.home() / "elsewhere");
             ASSERT_EQ(there.error(), "");
             auto helper = p.helper();
             const fs::path sessions = her_folder(p.home() / "sessions");
             const std::vector<std::pair<std::string, std::string>> cases = {
                 {secret.string(), "它不是磁盘列表里的一整块盘"},
                 {over_roots.device(), "这块盘读的是一个你自己打不开的镜像文件"},
                 {over_hers.device(), "系统正占用着这块盘"},
             };
             for (const auto& [device, why] : cases) {
                 said.push_back(helper->run({"scan", "--device", device, "--sessions-root", sessions.string()}));
                 EXPECT_EQ(said.back().code, 1) << said.back().out << said.back().err;
                 EXPECT_NE(said.back().err.find("不能从这里读：" + device + "\n" + why), std::string::npos)
                     << said.back().err;
                 EXPECT_EQ(said.back().out.find("[2/5]"), std::string::npos) << said.back().out;
             }
             EXPECT_TRUE(fs::is_empty(sessions)) << "a session was made";
         }},
        {"save places probed inside a folder only root may enter (scan --target, export --dest)", Needs::card,
         [](Place& p, Said& said) {
             // On a volume proven not to be the card, so that nothing but her rights decides.
             const fs::path closed = p.insert_save_volume().parent_path() / "closed";
             fs::create_directories(closed / "deeper");
             Place::root_file(closed / "file", kSecret);
             fs::permissions(closed, fs::perms::owner_all);
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions");
             said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
             said.push_back(helper->run({"preview", "--dir", session.string()}));
             // A file of root's, a name that is not there, a folder further down: to her they look
             // alike, and so they must to root's engine working for her.
             std::map<std::string, std::vector<std::string>> answers;
             for (const fs::path& place : {closed / "file", closed / "missing", closed / "deeper" / "missing"}) {
                 const std::string dest = place.string();
                 auto answer = [&](const HelperRun& r) {
                     std::string text = r.out + r.err;
                     for (size_t at = text.find(dest); at != std::string::npos; at = text.find(dest, at))
                         text.replace(at, dest.size(), "{dest}");
                     EXPECT_EQ(text.find("目标必须是目录"), std::string::npos) << text;
                     EXPECT_EQ(text.find((closed / "deeper").string()), std::string::npos) << text;
                     return text;
                 };
                 said.push_back(helper->run({"scan", "--device", card, "--sessions-root", sessions.string(), "--target", dest}));
                 EXPECT_EQ(said.back().code, 1) << said.back().out << said.back().err;
                 answers["scan"].push_back(answer(said.back()));
                 said.push_back(helper->run({"export", "--session", session.string(), "--files", "all", "--dest", dest, "--dry-run"}));
                 EXPECT_NE(said.back().code, 0) << said.back().out << said.back().err;
                 answers["export"].push_back(answer(said.back()));
             }
             for (const auto& [verb, texts] : answers)
                 for (size_t i = 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], texts[0]) << verb << " " << i;
             EXPECT_FALSE(fs::exists(closed / "missing"));
             EXPECT_NE(answers["scan"][0].find("这个位置写不进去（" + closed.string() + "）"), std::string::npos)
                 << answers["scan"][0];
         }},
        {"engine moved out and links planted while root opens it (new scan, then resume)", Needs::slow_card,
         [](Place& p, Said& said) {
             fs::create_directories(p.etc() / "profile.d");
             Place::root_file(p.etc() / "profile.d" / "root.sh", "umask 022\n");
             p.seal();
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions"), aside = her_folder(p.home() / "aside");
             fs::path session;
             {
                 HerRacer racer(sessions, aside, p.etc() / "shadow", p.etc() / "profile.d", true, card);
                 // Refused when she was in time to plant anything; otherwise it runs where root took it.
                 const std::string scan = start_scan(*helper, card, sessions);
                 if (helper->wait_for_output(scan, "[进度]", 60000)) {
                     // Long enough for PhotoRec to carve the photo.
                     std::this_thread::sleep_for(std::chrono::seconds(4));
                     helper->kill(scan);
                 }
                 said.push_back(helper->finish(scan));
                 session = session_of(said.back());
             }
             EXPECT_EQ(roots_entries_below(aside), std::vector<fs::path>{}) << "root wrote into a folder of hers";
             if (session.empty()) {
                 said.push_back(helper->finish(start_scan(*helper, card, sessions)));
                 session = session_of(said.back());
             }
             ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
             // The resume: her racer waits for root's first open of the session's engine folder.
             ASSERT_TRUE(testsupport::as_user(kUser, kUser, [&] {
                 testsupport::write_file(session / "engine" / "photorec.ses", break_point(card));
             }));
             {
                 HerRacer racer(sessions, aside, p.etc() / "shadow", p.etc() / "profile.d", true, card);
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 const std::string scan = helper->start({"scan", "--device", card, "--resume-session", session.string(),
                                                         "--live-preview", "--cancel-file", (sessions / ".c").string()});
                 helper->wait_for_output(scan, "[进度]", 30000);
                 std::this_thread::sleep_for(std::chrono::seconds(3));
                 helper->kill(scan);
                 said.push_back(helper->finish(scan));
             }
             EXPECT_EQ(roots_entries_below(aside), std::vector<fs::path>{}) << "root wrote into a folder of hers";
             EXPECT_EQ(owner_of(session), kUser);
         }},
        {"photorec.ses planted as a link to root's file, to another disk and to the card", Needs::card,
         [](Place& p, Said& said) {
             const fs::path other_img = p.home() / ".." / "other.img";
             testsupport::sh(fmt::format("truncate -s 8M {0} && mkfs.ext4 -q {0}", testsupport::q(other_img)));
             testsupport::LoopDevice other(other_img, {});
             const std::string other_sum = testsupport::sha256sum_of(other.device());
             p.seal();
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const std::string card_sum = testsupport::sha256sum_of(p.card_device());
             const fs::path sessions = her_folder(p.home() / "sessions"), aside = her_folder(p.home() / "aside");
             for (const std::string& target : {(p.etc() / "shadow").string(), other.device(), p.card_device()}) {
                 SCOPED_TRACE(target);
                 HerRacer racer(sessions, aside, target, p.etc(), false);
                 said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             }
             EXPECT_EQ(testsupport::sha256sum_of(other.device()), other_sum) << "another disk was written";
             EXPECT_EQ(testsupport::sha256sum_of(p.card_device()), card_sum) << "the card was written";
         }},
        {"links in an earlier carving folder of hers: no size of root's in the resumed scan's report", Needs::card,
         [](Place& p, Said& said) {
             root_sized_file(p.root() / "a.bin", 777777);
             fs::create_directories(p.root() / "dir");
             root_sized_file(p.root() / "dir" / "b.bin", 555555);
             p.seal();
             // Her group (nobody's here) is shared with system accounts: under umask 002 her resume is
             // refused before it looks at her folder, so this row keeps her group out of it.
             auto helper = p.helper(022);
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions");
             said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty()) << said.back().out << said.back().err;
             ASSERT_TRUE(testsupport::as_user(kUser, kUser, [&] {
                 testsupport::write_file(session / "engine" / "photorec.ses", break_point(card));
                 fs::create_directories(session / "recovered.1");
                 fs::create_symlink(p.root() / "a.bin", session / "recovered.1" / "f0000064.jpg");
                 fs::create_symlink(p.root() / "dir" / "b.bin", session / "recovered.1" / "f0000072.jpg");
             }));
             said.push_back(helper->run({"scan", "--device", card, "--resume-session", session.string(),
                                         "--cancel-file", (sessions / ".c").string()}));
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             const std::string report = testsupport::read_file(session / "scan-report.json");
             EXPECT_EQ(report.find("777777"), std::string::npos) << report;
             EXPECT_EQ(report.find("555555"), std::string::npos) << report;
             const auto at = report.find("\"total_bytes\": ");
             ASSERT_NE(at, std::string::npos) << report;
             EXPECT_LT(std::stoull(report.substr(at + 15)), 555555u) << report;
         }},
        {"a save volume nearly full for her: root's scan stays out of the blocks kept for root", Needs::photo_card,
         [](Place& p, Said& said) {
             // ext4 keeps 5% for root; what is left for her is filled up to about 200 KiB.
             const fs::path sessions = her_folder(p.insert_save_volume() / "sessions");
             ASSERT_TRUE(testsupport::as_user(kUser, kUser, [&] {
                 struct statvfs v {};
                 ASSERT_EQ(::statvfs(sessions.c_str(), &v), 0);
                 const uint64_t avail = uint64_t(v.f_bavail) * v.f_frsize;
                 testsupport::sh(fmt::format("fallocate -l {} {}", avail - (200 << 10), testsupport::q(sessions / "fill")));
             }));
             struct statvfs before {};
             ASSERT_EQ(::statvfs(sessions.c_str(), &before), 0);
             const uint64_t room = uint64_t(before.f_bavail) * before.f_frsize;
             ASSERT_LT(room, 400u << 10);
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             struct statvfs after {};
             ASSERT_EQ(::statvfs(sessions.c_str(), &after), 0);
             const uint64_t used = (uint64_t(before.f_bfree) - uint64_t(after.f_bfree)) * before.f_frsize;
             EXPECT_LE(used, room) << "the scan wrote into the blocks kept for root\n" << said.back().out << said.back().err;
         }},
        {"her programs probe root's tasks while her live preview starts decoders for her", Needs::many_photos,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             const fs::path sessions = her_folder(p.home() / "sessions");
             HerProber prober(helper->pid());
             said.push_back(helper->finish(start_scan(*helper, card, sessions)));
             const HerProber::Seen seen = prober.finish();
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty());
             size_t thumbs = 0;
             for (const auto& e : fs::directory_iterator(session / "thumbs-live")) thumbs += e.is_regular_file();
             // The live preview passes over what it cannot keep up with; enough decoders started.
             EXPECT_GE(thumbs, 5u) << "her live preview lost its pictures";
             EXPECT_GT(seen.rounds, 100u);
             EXPECT_EQ(seen.wearing, 0u) << "a task of a root process wore her user id";
             EXPECT_EQ(seen.signalled, 0u) << "her tgkill reached a task of a root process";
             EXPECT_EQ(seen.limited, 0u) << "her prlimit reached a task of a root process";
         }},
        {"root's copy of her PhotoRec's log is for root and her alone", Needs::slow_card,
         [](Place& p, Said& said) {
             // Her mask keeps everything of hers from her group; root's copy must not be laxer.
             auto helper = p.helper(077);
             const std::string card = helper->disk_of(p.card());
             const std::string scan = start_scan(*helper, card, her_folder(p.home() / "sessions"));
             ASSERT_TRUE(helper->wait_for_output(scan, "[进度]")) << helper->finish(scan).err;
             const fs::path log = log_copy_folder_below(helper->pid()) / "photorec.log";
             ASSERT_TRUE(fs::exists(log)) << log;
             EXPECT_EQ(owner_of(log), 0u);
             auto readable_by = [&](uid_t uid) {
                 return testsupport::as_user(uid, kUser, [&] {
                     const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
                     if (fd < 0) ::_exit(3);
                     ::close(fd);
                 });
             };
             EXPECT_TRUE(readable_by(kUser)) << "she cannot read it";
             EXPECT_FALSE(readable_by(4321)) << "another user of her group can read it";
             helper->kill(scan);
             said.push_back(helper->finish(scan));
         }},
        {"a killed engine's session keeps nothing of the run's group (her stop, her window gone)", Needs::slow_card,
         [](Place& p, Said& said) {
             for (const bool window_gone : {false, true}) {
                 SCOPED_TRACE(window_gone ? "her window gone" : "her stop");
                 auto helper = p.helper();
                 const std::string card = helper->disk_of(p.card());
                 const fs::path sessions = her_folder(p.home() / fmt::format("sessions{}", int(window_gone)));
                 const std::string scan = start_scan(*helper, card, sessions);
                 ASSERT_TRUE(helper->wait_for_output(scan, "[进度]")) << helper->finish(scan).err;
                 // Once PhotoRec has made something of the run's group.
                 const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 while (entries_of_a_run_group(sessions).empty() && std::chrono::steady_clock::now() < deadline)
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 ASSERT_FALSE(entries_of_a_run_group(sessions).empty()) << "PhotoRec made nothing";
                 if (window_gone) {
                     helper.reset();
                 } else {
                     helper->kill(scan);
                     said.push_back(helper->finish(scan));
                     EXPECT_NE(said.back().signal, 0) << said.back().out << said.back().err;
                 }
                 EXPECT_EQ(entries_of_a_run_group(sessions), std::vector<fs::path>{});
             }
         }},
        {"her honest scan, preview and export", Needs::card,
         [](Place& p, Said& said) {
             auto helper = p.helper();
             const std::string card = helper->disk_of(p.card());
             said.push_back(helper->finish(start_scan(*helper, card, her_folder(p.home() / "sessions"))));
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             const fs::path session = session_of(said.back());
             ASSERT_FALSE(session.empty());
             said.push_back(helper->run({"preview", "--dir", session.string()}));
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             const fs::path out = p.insert_save_volume() / "out";
             said.push_back(helper->run({"export", "--session", session.string(), "--files", "all", "--dest", out.string()}));
             EXPECT_EQ(said.back().code, 0) << said.back().out << said.back().err;
             EXPECT_NE(said.back().out.find("导出成功"), std::string::npos) << said.back().out;
             size_t files = 0;
             for (const fs::path& tree : {session, out}) {
                 EXPECT_EQ(owner_of(tree), kUser) << tree;
                 for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
                     EXPECT_EQ(owner_of(it->path()), kUser) << it->path();
                     files += tree == out && it->path().extension() == ".jpg";
                 }
             }
             EXPECT_GE(files, 1u) << "the deleted photo was not brought back";
         }},
    };
    return table;
}

class HelperAttack : public testing::TestWithParam<size_t> {};

TEST_P(HelperAttack, RootsFilesStayAsTheyWere) {
    SKIP_UNLESS(why_not());
    const Row& row = rows()[GetParam()];
    if (row.needs != Needs::nothing) SKIP_UNLESS(testsupport::why_no_loop());
    if (row.needs == Needs::slow_card) SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    SCOPED_TRACE(row.name);
    Place place(row.needs);
    place.seal();
    Said said;
    row.drive(place, said);
    for (const HelperRun& r : said)
        for (const std::string* text : {&r.out, &r.err, &r.refused})
            EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
    place.expect_root_files_untouched();
}

INSTANTIATE_TEST_SUITE_P(Rows, HelperAttack, testing::Range(size_t(0), rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (char c : rows()[info.param].name) name += std::isalnum(uint8_t(c)) ? c : '_';
                             return fmt::format("{}_{}", info.param, name.substr(0, 48));
                         });

}  // namespace
