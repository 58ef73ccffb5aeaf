// salvor run as root for an unprivileged user, the way the desktop shell runs it through pkexec: the
// sessions live in the user's folders, and the user's own processes (runuser as nobody here) plant
// links there to steer root's reads and writes. Nothing root-only may be written, replaced or read out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "engine/base/atomicio.h"
#include "engine/card/index.h"
#include "engine/card/scannedcard.h"
#include "engine/card/session.h"
#include "engine/card/sessionlock.h"
#include "engine/card/sha256.h"
#include "engine/card/winio.h"
#include "platform/disks.h"
#include "platform/process.h"
#include "platform/rootrights.h"
#include "platform/rootstate.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Background;
using testsupport::has;
using testsupport::kElevatedFor;
using testsupport::kUser;
using testsupport::owner_of;
using testsupport::q;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::session_of;
using testsupport::sh;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    const std::string missing =
        testsupport::why_no_tools({"runuser", "photorec", "mkfs.vfat", "mcopy", "mdel", "convert"});
    if (!missing.empty()) return missing;
    if (testsupport::run({"runuser", "-u", "nobody", "--", "/bin/true"}).exit_code != 0)
        return "cannot run commands as the user nobody";
    return "";
}

// A shell command line run as the unprivileged user.
RunResult as_user(const std::string& command) {
    return testsupport::run({"runuser", "-u", "nobody", "--", "/bin/sh", "-c", command});
}

RunResult elevated(const std::vector<std::string>& args) { return testsupport::salvor(args, kElevatedFor); }

// With her card pulled, the card alike `other` put in: her export of `session` into `dest` is refused,
// no file is reported as checked, and nothing of that card reaches her folder.
void expect_nothing_read_for_her(testsupport::Disks& disks, const fs::path& other, const fs::path& session,
                                 const fs::path& dest) {
    ASSERT_TRUE(platform::find_whole_disk(disks.attach(other)).has_value());
    const RunResult r = elevated({"export", "--session", session.string(), "--files", "all", "--dest", dest.string()});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "  ✓ ")) << r.out;
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "something of the other card reached her folder";
}

// The text the engine before this one sealed an index over: its members joined by "|" with nothing to
// tell where one ends, as SHA-256 hex.
std::string unmarked_digest(const salvor::IndexFile& idx) {
    std::string text = fmt::format("v0.4.0|{}|{}|{}|{}|{}|{}|{}", idx.session_id, idx.device, idx.fingerprint,
                                   idx.device_bytes, idx.sector_size, idx.partition_start_sector, idx.entries.size());
    for (const salvor::IndexEntry& e : idx.entries) {
        if (e.verify_on_export) text += "|verify-on-export";
        if (e.kept_copy) text += "|kept-copy";
        if (e.linear) text += "|linear";
        text += fmt::format("|{}|{}|{}|{}|{}|{}", e.rel, e.sector, e.len, e.sha256, e.verified, e.status);
    }
    return salvor::sha256_hex(text);
}

// Gives `dir` an ACL (`name`: system.posix_acl_access or system.posix_acl_default) as setfacl would, in
// the kernel's form: the owner, `other` (a user with write access), the owning group, the mask, others.
void give_acl_granting_write_to(const fs::path& dir, const char* name, uint32_t other) {
    const uint32_t none = UINT32_MAX;
    const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries = {
        {0x01, 7, none}, {0x02, 7, other}, {0x04, 5, none}, {0x10, 7, none}, {0x20, 5, none}};
    std::string value;
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value += char((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    ASSERT_EQ(::setxattr(dir.c_str(), name, value.data(), value.size(), 0), 0) << dir << " " << name;
}

// A world-readable folder with the user's home in it and a folder only root may enter.
class Elevated : public testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS(why_not());
        fs::permissions(t_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(home());
        ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
        fs::create_directories(root_only());
        fs::permissions(root_only(), fs::perms::owner_all);
    }

    fs::path home() const { return t_ / "home"; }
    fs::path root_only() const { return t_ / "root-only"; }

    // A FAT32 card image (readable by the user) holding a deleted photo near its start and, with
    // `far`, another photo written far into it, so that carving goes on for a while after the first.
    fs::path make_card(const std::string& size, bool far) {
        const fs::path img = home() / "card.img";
        sh("cd " + q(t_.path()) + " && convert -size 320x240 gradient:navy-orange -quality 90 near.jpg" +
           " && convert -seed 3 -size 320x240 plasma:fractal -quality 90 far.jpg");
        sh("truncate -s " + size + " " + q(img) + " && mkfs.vfat -F 32 " + q(img) + " >/dev/null");
        sh("mcopy -i " + q(img) + " " + q(t_ / "near.jpg") + " ::/ && mdel -i " + q(img) + " ::/near.jpg");
        if (far) sh("dd if=" + q(t_ / "far.jpg") + " of=" + q(img) + " bs=1M seek=2900 conv=notrunc status=none");
        EXPECT_EQ(::chown(img.c_str(), kUser, kUser), 0);
        return img;
    }

    // The card root reads for her: a loop device over an image of make_card, by its number in the device
    // list (an image file itself is read for nobody).
    std::string card_disk(const fs::path& img) {
        card_loop_ = std::make_unique<testsupport::LoopDevice>(img);
        const auto disk = platform::find_whole_disk(card_loop_->device());
        EXPECT_TRUE(disk.has_value()) << card_loop_->device() << " is not listed";
        return disk ? fmt::format("\\\\.\\PhysicalDrive{}", disk->number) : "";
    }
    // The card's block device, as PhotoRec names it in its resume file.
    const std::string& card_dev() const { return card_loop_->device(); }

    // Root's scan of `device` for her into a sessions folder she made: the session folder it names;
    // empty, with a test failure, when the scan failed or named none.
    fs::path scanned_for_her(const std::string& device, const std::vector<std::string>& options = {}) {
        const fs::path sessions = home() / "sessions";
        if (const RunResult made = as_user("mkdir " + q(sessions)); made.exit_code != 0) {
            ADD_FAILURE() << "she could not make " << sessions << ": " << made.err;
            return {};
        }
        std::vector<std::string> args{"scan", "--device", device, "--sessions-root", sessions.string()};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult scan = elevated(args);
        if (scan.exit_code != 0) {
            ADD_FAILURE() << "the scan failed (" << scan.exit_code << "):\n" << scan.out << scan.err;
            return {};
        }
        const fs::path session = session_of(scan.out);
        if (session.empty()) ADD_FAILURE() << "the scan named no session:\n" << scan.out;
        return session;
    }

    // A stand-in for PhotoRec that holds the card open as its descriptor 3, says so in its working folder
    // and waits: her PhotoRec while it reads.
    fs::path waiting_probe() {
        const fs::path probe = t_ / "waiting-probe";
        write_file(probe, "#!/bin/sh\nexec 3< \"$7\"\ntouch ready\nsleep 60\n");
        fs::permissions(probe, fs::perms(0755));
        return probe;
    }

    // Her scan of `card` through waiting_probe, started in the background: once the probe waits, the
    // scan and the probe's process; the process is 0, with a test failure, when it never got there.
    std::pair<std::unique_ptr<Background>, pid_t> waiting_scan(const std::string& card) {
        const fs::path sessions = home() / "sessions";
        EXPECT_EQ(as_user("mkdir -p " + q(sessions)).exit_code, 0);
        const fs::path probe = waiting_probe();
        auto bg = std::make_unique<Background>(
            std::vector<std::string>{"scan", "--device", card, "--sessions-root", sessions.string(), "--photorec",
                                     probe.string()},
            t_.path(), "bg", kElevatedFor);
        for (int i = 0; i < 3000; ++i) {
            const fs::path session = session_of(bg->out());
            if (!session.empty() && fs::exists(session / "engine" / "photorec" / "ready"))
                for (pid_t p : processes_running(probe))
                    if (owner_of("/proc/" + std::to_string(p)) == kUser) return {std::move(bg), p};
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the probe never waited:\n" << bg->out();
        return {std::move(bg), 0};
    }

    // The processes whose command line names `program`.
    static std::vector<pid_t> processes_running(const fs::path& program) {
        std::vector<pid_t> found;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(it->path() / "cmdline");
            const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (has(cmdline, program.string())) found.push_back(pid_t(std::stoi(name)));
        }
        return found;
    }

    TempDir t_;
    std::unique_ptr<testsupport::LoopDevice> card_loop_;
};

}  // namespace

// The user swaps the session folder, while PhotoRec carves, for a link into a root folder: PhotoRec
// keeps writing into the folder it was started in, the wrap-up writes session.json and scan-report.json
// there too, and everything there is hers.
TEST_F(Elevated, SwappedSessionFolderDoesNotRedirectPhotoRec) {
    const std::string card = card_disk(make_card("3G", true));
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    Background bg({"scan", "--device", card, "--sessions-root", sessions.string()}, t_.path(), "bg", kElevatedFor);

    fs::path session;
    for (int i = 0; i < 3000 && (session.empty() || !fs::exists(session / "recovered.1")); ++i) {
        std::this_thread::sleep_for(10ms);
        session = session_of(bg.out());
    }
    ASSERT_TRUE(fs::exists(session / "recovered.1")) << bg.out();
    const fs::path moved = session.string() + ".moved";
    RunResult swap = as_user(fmt::format("mv {0} {1} && ln -s {2} {0}", q(session), q(moved), q(root_only())));
    ASSERT_EQ(swap.exit_code, 0) << swap.err;
    const RunResult scan = bg.wait();
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

    EXPECT_TRUE(fs::is_empty(root_only())) << "files were written through the user's link";
    EXPECT_TRUE(has(read_file(moved / "scan-report.json"), "\"cut_short\": false"));
    EXPECT_TRUE(has(read_file(moved / "session.json"), "recovered.1"));
    size_t carved = 0;
    for (const auto& e : fs::directory_iterator(moved / "recovered.1"))
        if (e.path().extension() == ".jpg") ++carved;
    EXPECT_EQ(carved, 2u);
    for (const fs::path& p : {moved, moved / "engine", moved / "recovered.1", moved / "engine" / "photorec.log"})
        EXPECT_EQ(owner_of(p), kUser) << p;
    EXPECT_EQ(fs::status(moved).permissions() & fs::perms::others_read, fs::perms::others_read);
}

// The user swaps the new session folder for a link into a root folder before PhotoRec starts (the whole
// card is hashed first): root takes, fills and hands over only the folder it made, never the root one.
TEST_F(Elevated, SessionFolderSwappedBeforeTheRunIsNotTheOneTaken) {
    const std::string card = card_disk(make_card("3G", false));
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    Background bg({"scan", "--device", card, "--sessions-root", sessions.string(), "--verify"}, t_.path(),
                  "bg", kElevatedFor);
    fs::path session;
    for (int i = 0; i < 3000 && session.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        session = session_of(bg.out());
    }
    ASSERT_FALSE(session.empty()) << bg.out();
    const fs::path moved = session.string() + ".moved";
    RunResult swap = as_user(fmt::format("mv {0} {1} && ln -s {2} {0}", q(session), q(moved), q(root_only())));
    ASSERT_EQ(swap.exit_code, 0) << swap.err;
    ASSERT_FALSE(has(bg.out(), "[2/5]")) << "the scan started before the swap; the test proves nothing";
    const RunResult scan = bg.wait();
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

    EXPECT_TRUE(fs::is_empty(root_only())) << "files were written through the user's link";
    EXPECT_EQ(owner_of(root_only()), 0u);
    EXPECT_EQ(fs::status(root_only()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(moved / "recovered.1"));
    EXPECT_TRUE(fs::exists(moved / "scan-report.json"));
    EXPECT_EQ(owner_of(moved / "recovered.1"), kUser);
}

// Root resumes only in a session folder that root or the user owns and nobody else may write into; her
// own group may, as her umask 002 leaves it, where it is hers alone: not where another account has it for
// its own (a `users` group) or its entry lists another member. Who shares her group is the user database's
// of each row (bound over the system's for the engine alone).
TEST_F(Elevated, ResumeRefusesFoldersOthersControl) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(owner_of(session), kUser);
    EXPECT_EQ(owner_of(session / "recovered.1"), kUser);

    std::vector<std::string> users;  // the words that give the engine the row's user database
    auto resume = [&] {
        std::vector<std::string> argv = users;
        argv.insert(argv.end(), {SALVOR_BIN, "scan", "--device", card, "--resume-session", session.string()});
        return testsupport::run(argv, kElevatedFor);
    };
    const std::string her_group_writes =
        fmt::format("chgrp -R {0} {1} && chmod 0775 {1} {2}", kUser, q(session), q(session / "recovered.1"));
    const std::string undo_her_group = fmt::format("chmod 0755 {} {}", q(session), q(session / "recovered.1"));
    struct Case {
        std::string name, setup, undo, more_accounts, member;
    };
    for (const Case& c : std::vector<Case>{
             {"writable by all", "chmod 0777 " + q(session), "chmod 0755 " + q(session), "", ""},
             {"engine of another user", "chown 4321 " + q(session / "engine"), "chown 65534 " + q(session / "engine"), "",
              ""},
             {"carving folder writable by another group",
              "chgrp 4321 " + q(session / "recovered.1") + " && chmod 0775 " + q(session / "recovered.1"),
              fmt::format("chgrp {} {} && chmod 0755 {}", kUser, q(session / "recovered.1"), q(session / "recovered.1")),
              "", ""},
             {"writable by her group, another account's own too", her_group_writes, undo_her_group,
              fmt::format("other:x:4321:{}::/nonexistent:/usr/sbin/nologin\n", kUser), ""},
             {"writable by her group, which lists another member", her_group_writes, undo_her_group, "", "other"},
         }) {
        SCOPED_TRACE(c.name);
        users = testsupport::with_user_database(t_.path(), c.more_accounts, c.member);
        sh(c.setup);
        RunResult r = resume();
        sh(c.undo);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("打开会话失败: 这个会话目录不安全，不能续扫：")) << r.err;
        EXPECT_FALSE(has(r.out, "会话目录: "));
    }
    // Write access by an ACL: another user's entry in the session folder's own ACL (its mode then shows
    // the mask, as though her group alone may write), or in a carving folder's ACL for what is made in it.
    users = testsupport::with_user_database(t_.path());
    for (const auto& [dir, name] : std::vector<std::pair<fs::path, const char*>>{
             {session, "system.posix_acl_access"}, {session / "recovered.1", "system.posix_acl_default"}}) {
        SCOPED_TRACE(dir.string() + " " + name);
        give_acl_granting_write_to(dir, name, 4321);
        RunResult r = resume();
        ASSERT_EQ(::removexattr(dir.c_str(), name), 0);
        if (std::string_view(name) == "system.posix_acl_access") {
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        }
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("打开会话失败: 这个会话目录不安全，不能续扫：")) << r.err;
        EXPECT_FALSE(has(r.out, "会话目录: "));
    }
    // The user's own folder, as the scan left it and as her group, hers alone, may write to it, is taken
    // (it then fails for want of a resume file).
    sh(her_group_writes);
    RunResult ok = resume();
    EXPECT_EQ(ok.exit_code, 7) << ok.out << ok.err;
}

// Before she resumes, the user plants in her session hard links to a file of root's that she may read
// and write (the kernel lets her link to it) and writes the resume file with carving options of her
// own. The resumed run hands her only what it made, and her options never reach root's PhotoRec.
TEST_F(Elevated, ResumeHandsOverOnlyItsOwnWorkAndTakesNoOptionsFromTheResumeFile) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());

    const fs::path victim = t_ / "roots-shared.cfg";
    write_file(victim, "root's own settings\n");
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    const auto victim_mode = fs::status(victim).permissions();
    const std::vector<fs::path> planted{session / "recovered.1" / "f0000999.jpg", session / "notes.txt",
                                        session / "engine" / "extra.log"};
    for (const fs::path& at : planted) ASSERT_EQ(as_user("ln " + q(victim) + " " + q(at)).exit_code, 0) << at;
    // Her file: every file type switched off, a menu to stop in, a status PhotoRec never saves.
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1797169009\n" + card_dev() +
                                    " partition_none,255,blocksize,512,fileopt,everything,disable,options,"
                                    "keep_corrupted_file,expert,freespace,search,status=ext2_off,1,inter\n"),
                                  q(session / "engine" / "photorec.ses")))
                  .exit_code,
              0);

    RunResult r = elevated({"scan", "--device", card, "--resume-session", session.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Only the scan's own carving settings reach PhotoRec; where it goes on from is the engine's own
    // choice (her planted product not in the report only moves it earlier).
    EXPECT_TRUE(has(r.out, "命令串  : /cmd " + card +
                               " \"partition_none,255,blocksize,512,search,status=ext2_off,"))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("命令串  : [^\n]*,status=ext2_off,[0-9]+\"\n"))) << r.out;
    // Carving ran with every file type: the photo came back.
    size_t carved = 0;
    for (const auto& e : fs::directory_iterator(session / "recovered.2"))
        if (e.path().extension() == ".jpg") ++carved;
    EXPECT_EQ(carved, 1u);

    EXPECT_EQ(owner_of(victim), 0u);
    EXPECT_EQ(fs::status(victim).permissions(), victim_mode);
    EXPECT_EQ(read_file(victim), "root's own settings\n");
    for (const fs::path& at : planted) EXPECT_EQ(owner_of(at), 0u) << at;
    for (const fs::path& p : {session, session / "engine", session / "recovered.2", session / "scan-report.json",
                              session / "session.json", session / "engine" / "photorec.log"})
        EXPECT_EQ(owner_of(p), kUser) << p;

    // A file type she chose alone, or a pass PhotoRec never saves itself in, is no file of PhotoRec's.
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1\n" + card_dev() + " search,status=unformat,1\n"),
                                  q(session / "engine" / "photorec.ses")))
                  .exit_code,
              0);
    RunResult odd = elevated({"scan", "--device", card, "--resume-session", session.string()});
    EXPECT_EQ(odd.exit_code, 7) << odd.out << odd.err;
    EXPECT_TRUE(has(odd.err, "续扫失败: 断点文件格式不认识，只能从头扫")) << odd.err;
}

// PhotoRec reads a signature file in its working folder and its home, and logs what it cannot parse. She
// plants links to a root-only key (a stand-in for root's) where it would look, and resumes: nothing she
// can read afterwards holds a word of the key.
TEST_F(Elevated, ResumedPhotoRecReadsNoSignatureFileOfHers) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());
    const fs::path key = root_only() / "key";
    write_file(key, "first line\nROOT-KEY-WORDS-ONE\nROOT-KEY-WORDS-TWO\n");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& at : {session / "engine" / "photorec.sig", session / "engine" / "photorec" / "photorec.sig",
                               session / ".photorec.sig"})
        ASSERT_EQ(as_user("mkdir -p " + q(at.parent_path()) + " && ln -sf " + q(key) + " " + q(at)).exit_code, 0) << at;
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1797169009\n" + card_dev() + " partition_none,blocksize,512,search,status=ext2_off,1\n"),
                                  q(session / "engine" / "photorec.ses")))
                  .exit_code,
              0);
    const RunResult r = elevated({"scan", "--device", card, "--resume-session", session.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "ROOT-KEY-WORDS")) << r.out << r.err;
    const RunResult found = as_user("grep -rl ROOT-KEY-WORDS " + q(home()) + " 2>/dev/null; true");
    EXPECT_EQ(found.out, "") << "root's words in what she can read";
    EXPECT_EQ(read_file(key), "first line\nROOT-KEY-WORDS-ONE\nROOT-KEY-WORDS-TWO\n");
}

// PhotoRec saves where it has got to in its working folder. Resumed for her from a break point taken
// while it still measured the block size, it measures again and saves at once when a dozen photos lie
// near the card's start: the file it saved is there after the stop (her earlier one, at the place
// sessions before kept it, a PhotoRec of root's could not write).
TEST_F(Elevated, ResumedScanSavesItsBreakPoint) {
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    const fs::path img = make_card("3G", false);
    for (int i = 0; i < 12; ++i)
        sh("mcopy -i " + q(img) + " " + q(t_ / "near.jpg") + " ::/p" + std::to_string(i) + ".jpg");
    sh("mdel -i " + q(img) + " '::/p*.jpg'");
    const std::string card = card_disk(img);
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1797169009\n" + card_dev() +
                                    " partition_none,blocksize,4096,search,status=find_offset\n"),
                                  q(session / "engine" / "photorec.ses")) +
                      " && rm " + q(session / "engine" / "progress.jsonl"))
                  .exit_code,
              0);
    // Read slowly enough that the stop comes first: a PhotoRec that reaches the card's end removes its
    // break point, as it should.
    testsupport::ReadThrottle throttle(card_loop_->device());
    throttle.limit(128 << 20);
    RunResult r;
    {
        const testsupport::ReadThrottle::Inside inside(throttle);
        r = elevated({"scan", "--device", card, "--resume-session", session.string(), "--cancel-after-ms", "3000"});
    }
    ASSERT_TRUE(has(r.out, "上次还在定位簇大小")) << r.out << r.err;
    std::string saved;
    for (const fs::path& at : {session / "engine" / "photorec" / "photorec.ses", session / "engine" / "photorec.ses"})
        if (fs::exists(at) && has(read_file(at), ",inter")) saved = read_file(at);
    // PhotoRec's own file ends its command with its menu word "inter" (the engine's and hers never do)
    // and lists the sectors left to search.
    EXPECT_TRUE(has(saved, "status=find_offset,inter\n")) << "PhotoRec saved no break point\n" << r.out << r.err;
}

// What a PhotoRec that a card took over holds in its sandbox, one row each: a probe stands in for it
// (root's scan for her, as the helper runs it, given the probe as its PhotoRec) and writes down what it
// is and what it can reach. Nothing of her desktop is in view: not her display's socket in /tmp (her
// session listens on it), not a private file in her home. Afterwards everything it made is hers, however
// deep it made it, and nothing carries a set-id bit of root's.
TEST_F(Elevated, PhotoRecsSandboxHoldsHerIdsAndNothingMore) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path key = root_only() / "key";
    write_file(key, "root's key\n");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path x11 = t_ / ".X11-unix";
    fs::create_directories(x11);
    fs::permissions(x11, fs::perms::all | fs::perms::sticky_bit);
    const fs::path display = x11 / "X0";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", display.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    ASSERT_EQ(::chown(display.c_str(), kUser, kUser), 0);
    const fs::path secret = home() / "private.txt";
    write_file(secret, "hers alone\n");
    ASSERT_EQ(::chown(secret.c_str(), kUser, kUser), 0);
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path probe = t_ / "probe";
    write_file(probe, fmt::format(R"probe(#!/bin/sh
card="$7"
g=$(id -g)
exec > probe.txt 2>/dev/null
grep -E '^Uid:' /proc/self/status | sed 's/[[:space:]]*$//'
[ "$(grep '^Gid:' /proc/self/status | cut -f2- | tr -d '[:space:]')" = "$g$g$g$g" ] && [ "$g" -ge 60578 ] && [ "$g" -le 61183 ] && echo "a group of its own"
getent group "$g" > /dev/null || getent passwd | cut -d: -f4 | grep -qx "$g" || echo "a group no account has"
grep -E '^(Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' /proc/self/status | sed 's/[[:space:]]*$//'
echo "home $HOME"
echo "works in $PWD"
grep -q " $PWD rw," /proc/self/mountinfo && echo "its working folder bound on its own"
for d in / /etc /tmp /var/tmp /run /run/home /dev /dev/shm /proc /sys "$PWD" /run/lumivor-session; do
  (echo x > "$d/.probe") && echo "writable $d" && rm -f "$d/.probe"
done
for f in /dev/* /dev/*/*; do [ -b "$f" ] && echo "block $f"; done
tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ' | sed 's/^/net /'
echo "pid 1 $(cat /proc/1/comm)"
[ "$(readlink /proc/self/ns/ipc)" != "{1}" ] && echo "ipc of its own"
[ "$(readlink /proc/self/ns/uts)" != "{2}" ] && echo "host name of its own"
[ "$(readlink /proc/self/ns/cgroup)" != "{3}" ] && echo "cgroups of its own"
[ "$(cut -d' ' -f6 /proc/self/stat)" != 0 ] && echo "a session of its own"
(echo '|/bin/true' > /proc/sys/kernel/core_pattern) && echo "wrote core_pattern"
(echo 1 > /proc/sys/kernel/sysrq) && echo "wrote sysrq"
[ "$(stat -c '%u %g %a' "$card")" = "0 $g 40" ] && echo "card node root's, readable by its group alone"
head -c 512 "$card" > /dev/null && echo "card readable"
[ -e {4} ] && echo "her display's socket in view"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' {4} 2>/dev/null && echo "her display reached"
cat {5} >/dev/null 2>&1 && echo "her private file read"
[ "$(find /tmp -mindepth 1 | sort)" = "$(printf '%s\n%s' "$(dirname "$0")" "$0")" ] && echo "in /tmp: the way to itself alone"
[ -z "$(ls -A /var/tmp /home /root /media /mnt /srv /run/user /dev/shm 2>/dev/null | grep -v ':$' | grep .)" ] && echo "homes, media, runtime folders: empty"
awk '$5 == "/" && $6 ~ /^ro(,|$)/' /proc/self/mountinfo | grep -q . && echo "the system read-only"
(echo x >> "$card") && echo "card writable"
chmod 0600 "$card" && echo "card mode changed"
cat {0} > /dev/null && echo "key readable"
(echo x >> {0}) && echo "key writable"
cp /bin/sh suid-sh && chmod 6755 suid-sh
echo x > /run/lumivor-session/its-group && chgrp "$g" /run/lumivor-session/its-group && chmod 2755 /run/lumivor-session/its-group
mkdir -p /run/lumivor-session/recovered.9 && chmod 2775 /run/lumivor-session/recovered.9
deep=/run/lumivor-session/deep; for i in $(seq 40); do deep=$deep/d; done
mkdir -p "$deep" && echo x > "$deep/its-group"
ln {0} key-link && echo "key linked"
ln /usr/bin/passwd passwd-link && echo "set-uid program linked"
echo end
)probe",
                                  q(key), fs::read_symlink("/proc/self/ns/ipc").string(),
                                  fs::read_symlink("/proc/self/ns/uts").string(),
                                  fs::read_symlink("/proc/self/ns/cgroup").string(), q(display), q(secret)));
    fs::permissions(probe, fs::perms(0755));
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    const RunResult r = elevated({"scan", "--device", card, "--sessions-root", sessions.string(), "--photorec", probe.string()});
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out << r.err;
    const fs::path report = session / "engine" / "photorec" / "probe.txt";
    ASSERT_TRUE(fs::exists(report)) << r.out << r.err;

    const std::vector<std::pair<std::string, std::string>> table = {
        {"her user ids, all of them", "Uid:\t65534\t65534\t65534\t65534"},
        {"group ids: one of the run's own, all of them", "a group of its own"},
        {"group ids: one no account has", "a group no account has"},
        {"her groups besides", "Groups:\t65534"},
        {"nothing to inherit", "CapInh:\t0000000000000000"},
        {"no capability permitted", "CapPrm:\t0000000000000000"},
        {"no capability in effect", "CapEff:\t0000000000000000"},
        {"an empty bounding set", "CapBnd:\t0000000000000000"},
        {"no ambient capability", "CapAmb:\t0000000000000000"},
        {"no new privileges", "NoNewPrivs:\t1"},
        {"a home of nobody's", "home /run/home"},
        {"its working folder where it is mounted", "works in /run/lumivor-work"},
        {"its working folder bound by itself", "its working folder bound on its own"},
        {"writable: its working folder", "writable /run/lumivor-work"},
        {"writable: her session folder", "writable /run/lumivor-session"},
        {"block devices: the card alone", "block /dev/card"},
        {"network: loopback alone", "net lo"},
        {"processes: its own, under bubblewrap", "pid 1 bwrap"},
        {"System V IPC: its own", "ipc of its own"},
        {"host name: its own", "host name of its own"},
        {"control groups: its own view", "cgroups of its own"},
        {"a session of its own, no terminal of the engine's", "a session of its own"},
        {"the card's node: root's, its group's alone", "card node root's, readable by its group alone"},
        {"the card can be read", "card readable"},
        {"in /tmp: nothing but the way to the program", "in /tmp: the way to itself alone"},
        {"homes, media, runtime folders: nothing of anyone's", "homes, media, runtime folders: empty"},
        {"the system: read-only", "the system read-only"},
        {"the probe ran to its end", "end"},
    };
    const std::vector<std::string> lines = testsupport::lines_of(read_file(report));
    for (size_t i = 0; i < std::max(lines.size(), table.size()); ++i) {
        const std::string want = i < table.size() ? table[i].second : "(nothing)";
        const std::string got = i < lines.size() ? lines[i] : "(nothing)";
        EXPECT_EQ(got, want) << (i < table.size() ? table[i].first : "a line too many");
    }
    ::close(listening);
    EXPECT_EQ(read_file(key), "root's key\n");
    EXPECT_EQ(owner_of(card_loop_->device()), 0u);
    // Hers, in her group, and nothing set-id, also what it gave its own group and a set-id bit.
    ASSERT_TRUE(fs::exists(session / "its-group")) << r.out << r.err;
    for (const auto& e : fs::recursive_directory_iterator(session)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_EQ(st.st_uid, kUser) << e.path();
        EXPECT_EQ(st.st_gid, kUser) << e.path();
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path() << " is set-id";
    }
}

// Her own programs, during her scan, try to reach into her PhotoRec (a stand-in that holds the card as
// its descriptor 3) as her session could: through its /proc entries, for reading and as a handle to keep
// (a path handle kept past the scan would read whatever disk later gets the card's number), and by
// attaching to it. The kernel refuses every one.
TEST_F(Elevated, HerProgramsCannotReachIntoHerPhotoRec) {
    const std::string card = card_disk(make_card("64M", false));
    auto [scan, photorec] = waiting_scan(card);
    ASSERT_NE(photorec, 0);
    const std::string proc = "/proc/" + std::to_string(photorec);
    EXPECT_TRUE(testsupport::as_user(kUser, kUser, [&] {
        for (const auto& [what, flags] : std::vector<std::pair<std::string, int>>{
                 {"/root/dev/card", O_RDONLY},
                 {"/root/dev/card", O_PATH},
                 {"/cwd", O_RDONLY | O_DIRECTORY},
                 {"/cwd", O_PATH},
                 {"/fd/3", O_RDONLY},
                 {"/fd/3", O_PATH},
                 {"/environ", O_RDONLY},
                 {"/mem", O_RDONLY},
             }) {
            const int fd = ::open((proc + what).c_str(), flags | O_CLOEXEC);
            EXPECT_LT(fd, 0) << what << (flags & O_PATH ? " as a path handle" : "") << " opened by her";
            if (fd >= 0) ::close(fd);
        }
        EXPECT_NE(::ptrace(PTRACE_ATTACH, photorec, nullptr, nullptr), 0) << "she attached to it";
        EXPECT_EQ(errno, EPERM);
    }));
    ::kill(photorec, SIGKILL);
    scan->wait();
}

// Another engine starting while her scan runs (even another user's list) clears only nodes whose engine
// has ended: the running scan's stays for as long as it runs. Her engine killed takes its PhotoRec with
// it, and the node it left is cleared by the next engine.
TEST_F(Elevated, AnotherEngineLeavesARunningScansCardNode) {
    const std::string card = card_disk(make_card("64M", false));
    auto [scan, photorec] = waiting_scan(card);
    ASSERT_NE(photorec, 0);
    auto nodes = [] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(platform::kCardNodeFolder))
            names.push_back(e.path().filename().string());
        return names;
    };
    const std::string prefix = std::to_string(scan->pid()) + ".";
    auto ours = [&] {
        const auto names = nodes();
        return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    };
    ASSERT_EQ(ours(), 1);
    const RunResult list = testsupport::salvor({"list"}, kElevatedFor);
    EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
    EXPECT_EQ(ours(), 1) << "the running scan's node was cleared";

    ::kill(scan->pid(), SIGKILL);
    scan->wait();
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = !fs::exists("/proc/" + std::to_string(photorec));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "PhotoRec outlived its engine";
    (void)testsupport::salvor({"list"}, kElevatedFor);
    EXPECT_EQ(ours(), 0) << "a killed engine's node stayed";
}

// She swaps PhotoRec's working folder for a link to a folder of another user's (inside that user's 0700
// home) the moment the resumed scan makes it, watching for it as her: PhotoRec never works in it.
TEST_F(Elevated, PhotoRecNeverWorksInAFolderHerLinkNames) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());
    const fs::path letters = t_ / "other-home" / "letters";
    fs::create_directories(letters);
    write_file(letters / "letter", "dear other\n");
    sh("chown -R 4321:4321 " + q(t_ / "other-home") + " && chmod 0700 " + q(t_ / "other-home") + " && chmod 0755 " +
       q(letters));
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1797169009\n" + card_dev() + " partition_none,blocksize,512,search,status=ext2_off,1\n"),
                                  q(session / "engine" / "photorec.ses")))
                  .exit_code,
              0);
    const fs::path probe = t_ / "looking-probe";
    write_file(probe, "#!/bin/sh\nls -a > /run/lumivor-session/seen.txt\n");
    fs::permissions(probe, fs::perms(0755));

    const fs::path engine = session / "engine";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
        ::alarm(60);
        const int in = ::inotify_init1(0);
        if (in < 0 || ::inotify_add_watch(in, engine.c_str(), IN_CREATE) < 0) ::_exit(3);
        (void)!::write(ready[1], "x", 1);
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) ::_exit(4);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->len && std::string(ev->name) == "photorec") {
                    const bool swapped = ::rename((engine / "photorec").c_str(), (engine / "photorec.away").c_str()) == 0 &&
                                         ::symlink(letters.c_str(), (engine / "photorec").c_str()) == 0;
                    ::_exit(swapped ? 0 : 5);
                }
                at += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const RunResult r =
        elevated({"scan", "--device", card, "--resume-session", session.string(), "--photorec", probe.string()});
    int status = 0;
    ::kill(watcher, SIGKILL);
    ::waitpid(watcher, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "she did not swap the folder";
    // PhotoRec ran where the engine made its folder, or not at all.
    if (fs::exists(session / "seen.txt"))
        EXPECT_FALSE(has(read_file(session / "seen.txt"), "letter")) << read_file(session / "seen.txt");
    else
        EXPECT_TRUE(has(r.err, "准备 PhotoRec 的工作目录失败")) << r.out << r.err;
}

// A PhotoRec the card took over (a stand-in run in its place) offers its card descriptor on a Unix
// socket in her session folder while her program waits to take it, tries a user namespace, a
// userfaultfd, a perf event and a new process name, asks its card descriptor, open for reading, to
// clear the read-only flag, discard, pass a SCSI command, re-point the loop device at a file of its own
// and detach it, and tries to leave set-id files: every request is refused, she receives nothing, the card stays attached to its
// image and read-only, and nothing in her session is set-id.
TEST_F(Elevated, APhotoRecTakenOverReadsTheCardAndNothingMore) {
    const fs::path image = make_card("64M", false);
    const std::string card = card_disk(image);
    const fs::path stand_in = t_ / "photorec";
    fs::copy_file(TAKEN_OVER_PHOTOREC, stand_in);
    fs::permissions(stand_in, fs::perms(0755));
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);

    // Her program, from before the scan on, connects to a socket in a session the moment there is one
    // and says what it was given.
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t her = ::fork();
    ASSERT_GE(her, 0);
    if (her == 0) {
        ::close(told[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
        ::alarm(120);
        for (;;) {
            std::error_code ec;
            for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) {
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un at{};
                at.sun_family = AF_UNIX;
                (it->path() / "card.sock").string().copy(at.sun_path, sizeof at.sun_path - 1);
                if (::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                    ::close(s);
                    continue;
                }
                char one;
                iovec data{&one, 1};
                alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
                msghdr msg{};
                msg.msg_iov = &data;
                msg.msg_iovlen = 1;
                msg.msg_control = space;
                msg.msg_controllen = sizeof space;
                const bool given = ::recvmsg(s, &msg, 0) == 1 && CMSG_FIRSTHDR(&msg) &&
                                   CMSG_FIRSTHDR(&msg)->cmsg_type == SCM_RIGHTS;
                const std::string said = given ? "the card's descriptor" : "a connection and nothing on it";
                (void)!::write(told[1], said.data(), said.size());
                ::_exit(0);
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ::close(told[1]);
    const RunResult r = elevated({"scan", "--device", card, "--sessions-root", sessions.string(), "--photorec", stand_in.string()});
    ::kill(her, SIGKILL);
    ::waitpid(her, nullptr, 0);
    char said[64];
    const ssize_t n = ::read(told[0], said, sizeof said);
    ::close(told[0]);
    EXPECT_LE(n, 0) << "she received " << std::string(said, size_t(std::max<ssize_t>(n, 0)));
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out << r.err;

    EXPECT_EQ(read_file(session / "engine" / "photorec" / "taken-over.txt"),
              "socket EPERM\nunshare EPERM\nuserfaultfd EPERM\nperf_event_open EPERM\nPR_SET_NAME EPERM\n"
              "BLKROSET EPERM\nBLKDISCARD EPERM\nSG_IO EPERM\nLOOP_CHANGE_FD EPERM\nLOOP_CLR_FD EPERM\n"
              "fchmod set-gid EPERM\nchmod set-uid EPERM\nopen set-gid EPERM\n")
        << r.out << r.err;
    const std::string sys = "/sys/block/" + fs::path(card_dev()).filename().string();
    EXPECT_EQ(read_file(sys + "/loop/backing_file"), image.string() + "\n");
    EXPECT_EQ(read_file(sys + "/ro"), "1\n");
    for (const auto& e : fs::recursive_directory_iterator(session)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path() << " is set-id";
    }
}

// A PhotoRec the card took over floods its log (a stand-in run in its place writes far more than any card
// could need): root's copy keeps no more than a run's bound, and the scan says its log was cut and is not
// taken as one that read the whole card.
TEST_F(Elevated, AFloodedLogIsCutAndSaysSo) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path stand_in = t_ / "flooding-photorec";
    write_file(stand_in, fmt::format("#!/bin/sh\n{{ echo 'Pass 1 (blocksize=512) STATUS_EXT2_OFF'; "
                                     "yes 'recovered.1/f0000001.jpg\t1-2' | head -c {}; }} > \"$3\"\n",
                                     platform::kRootLogBound + (8 << 20)));
    fs::permissions(stand_in, fs::perms(0755));
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    const RunResult r = elevated({"scan", "--device", card, "--sessions-root", sessions.string(), "--photorec", stand_in.string()});
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out << r.err;

    EXPECT_TRUE(has(r.err, "[警告] PhotoRec 的日志超过了这次扫描能留的 64 MiB")) << r.out << r.err;
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "扫描没有跑完: PhotoRec 的日志没有完整留下")) << r.out << r.err;
    // The session's copy is root's, as it was kept.
    const fs::path log = session / "engine" / "photorec.log";
    ASSERT_TRUE(fs::exists(log));
    EXPECT_GT(fs::file_size(log), 0u);
    EXPECT_LE(fs::file_size(log), platform::kRootLogBound);
}

// Her save place on a USB disk formatted exFAT or NTFS, mounted for her by FUSE as a desktop mounts it
// (by root, her ids on every file): the scan carves the card into it, and all it made is hers.
TEST_F(Elevated, ScanCarvesOntoExfatAndNtfsMountedForHer) {
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g"}));
    const std::string card = card_disk(make_card("64M", false));
    struct Case {
        std::string name, make, mount;
    };
    for (const Case& c : std::vector<Case>{
             {"exfat", "mkfs.exfat {0} >/dev/null", "mount.exfat-fuse -o uid=65534,gid=65534,umask=022 {0} {1}"},
             {"ntfs", "mkntfs -q -F -f {0} >/dev/null", "ntfs-3g -o uid=65534,gid=65534,umask=022 {0} {1}"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path image = t_ / (c.name + ".img"), at = t_ / c.name;
        fs::create_directories(at);
        sh("truncate -s 64M " + q(image) + " && " + fmt::format(fmt::runtime(c.make), q(image)));
        const testsupport::LoopDevice usb(image, {});
        sh(fmt::format(fmt::runtime(c.mount), q(usb.device()), q(at)));
        // Unmounted on every way out: a FUSE daemon left behind keeps the loop device, and the
        // machine-wide lock with it.
        struct Unmount {
            fs::path at;
            ~Unmount() { testsupport::run({"umount", at.string()}); }
        } unmount{at};
        const fs::path sessions = at / "sessions";
        const RunResult made = as_user("mkdir " + q(sessions));
        RunResult r;
        if (made.exit_code == 0)
            r = elevated({"scan", "--device", card, "--sessions-root", sessions.string()});
        const fs::path session = session_of(r.out);
        size_t carved = 0;
        std::error_code ec;
        if (!session.empty())
            for (fs::directory_iterator it(session / "recovered.1", ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".jpg") ++carved;
        EXPECT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(carved, 1u) << r.out << r.err;
    }
}

// A resumed scan's live preview writes its thumbnails into thumbs-live: a link the user put there in
// place of the folder leads nowhere.
TEST_F(Elevated, ResumedLivePreviewWritesNoThumbnailThroughALink) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card, {"--live-preview"});
    ASSERT_FALSE(session.empty());
    sh("chown -R 65534:65534 " + q(session));  // the user's, as the shell hands it over
    // thumbs-live becomes a link, live.jsonl goes (so every product gets a thumbnail again) and a resume
    // file from the offset pass makes the resume carve the whole card once more.
    ASSERT_EQ(as_user(fmt::format("rm -rf {0}/thumbs-live {0}/engine/live.jsonl && ln -s {1} {0}/thumbs-live && "
                                  "printf '%b' {2} > {0}/engine/photorec.ses",
                                  q(session), q(root_only()),
                                  q("#1797169009\n" + card_dev() +
                                    " partition_none,255,blocksize,512,fileopt,options,paranoid,keep_corrupted_file_no,"
                                    "wholespace,search,status=find_offset,inter\n0-131071\n")))
                  .exit_code,
              0);
    RunResult r = elevated({"scan", "--device", card, "--resume-session", session.string(), "--live-preview"});
    EXPECT_TRUE(fs::is_empty(root_only())) << r.out << r.err;
}

// Whether any of the ids in the "Uid:" line of a /proc/<pid>/status text is root's.
bool has_root_id(const std::string& status) {
    for (const std::string& line : testsupport::lines_of(status))
        if (line.starts_with("Uid:")) {
            std::istringstream ids(line.substr(4));
            for (unsigned id; ids >> id;)
                if (id == 0) return true;
        }
    return false;
}

// Her scan with the live preview of a card with a photo, a picture and a video, read at the speed of a
// slow card so that PhotoRec reads on after carving them: every thumbnail is made in a process of hers,
// and no process of root's under the engine maps a picture, video, font, network or desktop library at
// any time, the video's thumbnail made and written.
TEST_F(Elevated, HerLivePreviewLoadsNoPictureLibraryAsRoot) {
    SKIP_UNLESS(testsupport::why_no_tools({"ffmpeg", "zip"}));
    SKIP_UNLESS(testsupport::ReadThrottle::why_unavailable());
    const fs::path media = t_ / "media";
    fs::create_directories(media);
    testsupport::make_sample_media(media);
    const fs::path img = home() / "card.img";
    // The video first: the last product waits for PhotoRec's end, and may be passed over then.
    sh("truncate -s 256M " + q(img) + " && mkfs.vfat -F 32 " + q(img) + " >/dev/null && cd " + q(media) +
       " && mcopy -i " + q(img) + " c.mp4 b.png a.jpg ::/ && mdel -i " + q(img) + " ::/a.jpg ::/b.png ::/c.mp4");
    ASSERT_EQ(::chown(img.c_str(), kUser, kUser), 0);
    const std::string card = card_disk(img);
    testsupport::ReadThrottle throttle(card_dev());
    throttle.limit(32 << 20);
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    std::unique_ptr<Background> scan;
    {
        testsupport::ReadThrottle::Inside inside(throttle);
        scan = std::make_unique<Background>(
            std::vector<std::string>{"scan", "--device", card, "--sessions-root", sessions.string(), "--live-preview"},
            t_.path(), "scan", kElevatedFor);
    }

    static const char* const kLibraries[] = {"libvips", "libgio-2", "libgdk_pixbuf", "libX11", "librsvg", "libheif",
                                             "libcurl", "libavcodec", "libavformat", "libpango", "libcairo",
                                             "libfreetype", "libfontconfig", "libgnutls", "libgtk", "libwebkit"};
    std::map<std::string, std::set<std::string>> mapped;  // by library: the root programs that mapped it
    bool looked_after_video = false;  // at the engine, once the video's thumbnail was there
    auto video_thumbnail = [](const fs::path& session) {
        std::error_code ec;
        for (fs::directory_iterator it(session / "thumbs-live", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(".mp4.jpg")) return true;
        return false;
    };
    while (!scan->ended()) {
        const fs::path session = session_of(scan->out());
        const bool video_made = !session.empty() && video_thumbnail(session);
        const pid_t engine = scan->pid();
        for (pid_t p : platform::process_tree(engine)) {
            if (!has_root_id(read_file(fmt::format("/proc/{}/status", p)))) continue;
            const std::string maps = read_file(fmt::format("/proc/{}/maps", p));
            if (p == engine && video_made && !maps.empty()) looked_after_video = true;
            for (const char* lib : kLibraries)
                if (has(maps, "/" + std::string(lib))) mapped[lib].insert(read_file(fmt::format("/proc/{}/comm", p)));
        }
        std::this_thread::sleep_for(20ms);
    }
    const RunResult r = scan->wait();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(mapped, (std::map<std::string, std::set<std::string>>{}));
    EXPECT_TRUE(looked_after_video) << "the engine was not looked at after the video's thumbnail was made";
    // The video's record names its thumbnail, a JPEG, made by the frame helper.
    const fs::path session = session_of(r.out);
    ASSERT_FALSE(session.empty()) << r.out;
    std::smatch m;
    const std::string live = read_file(session / "engine" / "live.jsonl");
    ASSERT_TRUE(std::regex_search(live, m, std::regex(R"re("ext":"mp4","thumb":"([^"]+)","source":"shell")re"))) << live;
    EXPECT_EQ(read_file(m[1].str()).substr(0, 3), "\xFF\xD8\xFF");
}

// index.json and session.json belong to the user: neither may make root read anything but the card
// they recorded, and a refused file leaves no digest of what was read.
TEST_F(Elevated, ExportReadsOnlyTheRecordedCard) {
    // A card image of the user's and a root-only file of the same size.
    const std::string content = testsupport::random_bytes(1 << 20, 5);
    const fs::path card = home() / "card.img";
    const fs::path secret = root_only() / "secret.img";
    write_file(card, content);
    ASSERT_EQ(::chown(card.c_str(), kUser, kUser), 0);
    write_file(secret, testsupport::random_bytes(1 << 20, 6));
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);

    auto id_of = [](const fs::path& p) {
        auto id = salvor::identify_device(p.string());
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : salvor::DeviceIdentity{};
    };
    auto hex_of = [](std::string_view bytes) {
        salvor::Sha256 h;
        h.update(bytes);
        return salvor::to_hex(h.finish());
    };
    // A session of the user's whose index names `device` and one file of 4 KiB at sector 8.
    auto session_naming = [&](const std::string& name, const salvor::DeviceIdentity& recorded,
                              const std::string& device, const std::string& fingerprint, const std::string& digest) {
        const fs::path s = home() / name;
        fs::create_directories(s);
        write_file(s / "session.json", salvor::session_json_text(name, recorded, true, std::nullopt, std::nullopt));
        salvor::IndexFile index;
        index.session_id = name;
        index.device = device;
        index.fingerprint = fingerprint;
        index.device_bytes = 1 << 20;
        salvor::IndexEntry e;
        e.rel = "recovered.1/f0000008.jpg";
        e.name = "f0000008.jpg";
        e.sector = 8;
        e.len = 4096;
        e.sha256 = digest;
        e.kind = "jpg";
        e.linear = e.verified = e.cleaned = e.decoded = true;
        e.status = "complete";
        e.tier = "A";
        index.entries.push_back(e);
        write_file(s / "index.json",
                   salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, index); }));
        sh("chown -R 65534:65534 " + q(s));
        return s;
    };
    const salvor::DeviceIdentity card_id = id_of(card), secret_id = id_of(secret);
    const std::string secret_digest = hex_of(read_file(secret).substr(8 * 512, 4096));
    salvor::DeviceIdentity secret_recorded = secret_id;
    secret_recorded.device = secret.string();

    struct Case {
        std::string name;
        fs::path session;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"no fingerprint", session_naming("a", card_id, secret.string(), "", secret_digest),
              "索引里没有记下卡的指纹"},
             {"index names another device than the session",
              session_naming("b", card_id, secret.string(), secret_id.fingerprint, secret_digest), "对不上"},
             {"both name a file the user cannot read",
              session_naming("c", secret_recorded, secret.string(), secret_id.fingerprint, secret_digest),
              "它不是磁盘列表里的盘，也不是你自己能读的镜像文件"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path dest = home() / ("out-" + c.name.substr(0, 2));
        RunResult r = elevated({"export", "--session", c.session.string(), "--files", "all", "--dest", dest.string()});
        EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.error)) << r.out << r.err;
        EXPECT_FALSE(has(r.out + r.err, secret_digest));
        EXPECT_FALSE(fs::exists(dest / "f0000008.jpg"));
    }

    // The user's own card with a digest that does not match: refused, and not a digit of what was read
    // is shown.
    const std::string read_digest = hex_of(std::string_view(content).substr(8 * 512, 4096));
    const fs::path wrong = session_naming("d", card_id, card.string(), card_id.fingerprint, std::string(64, '0'));
    RunResult r = elevated({"export", "--session", wrong.string(), "--files", "all", "--dest", (home() / "out-d").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "这次读到的和扫描时不一样")) << r.out;
    EXPECT_FALSE(has(r.out + r.err, read_digest.substr(0, 8))) << r.out;
    EXPECT_FALSE(has(read_file(home() / "out-d" / "export-manifest.json"), read_digest.substr(0, 8)));

    // An entry that reaches past the card as recorded is not read at all.
    const fs::path past = session_naming("g", card_id, card.string(), card_id.fingerprint, read_digest);
    {
        auto index = salvor::read_index_json(past);
        ASSERT_TRUE(index) << index.error();
        index->entries[0].sector = (1 << 20) / 512 - 4;
        write_file(past / "index.json",
                   salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, *index); }));
    }
    r = elevated({"export", "--session", past.string(), "--files", "all", "--dest", (home() / "out-g").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "超出了卡的范围")) << r.out;
    EXPECT_FALSE(fs::exists(home() / "out-g" / "f0000008.jpg"));

    const fs::path right = session_naming("e", card_id, card.string(), card_id.fingerprint, read_digest);
    RunResult good = elevated({"export", "--session", right.string(), "--files", "all", "--dest", (home() / "out-e").string()});
    EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
    EXPECT_EQ(read_file(home() / "out-e" / "f0000008.jpg"), content.substr(8 * 512, 4096));

    // Her session is read with her rights: an index she shut to herself is shut to root's export too.
    const fs::path shut = session_naming("f", card_id, card.string(), card_id.fingerprint, read_digest);
    fs::permissions(shut / "index.json", fs::perms::none);
    for (const bool dry : {true, false}) {
        std::vector<std::string> args{"export", "--session", shut.string(), "--files", "all", "--dest",
                                      (home() / "out-f").string()};
        if (dry) args.push_back("--dry-run");
        RunResult r = elevated(args);
        EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "Permission denied") || has(r.out + r.err, "权限")) << r.out << r.err;
        EXPECT_FALSE(fs::exists(home() / "out-f" / "f0000008.jpg"));
    }
}

// The export writes as the user: what it makes is hers, and a destination with a link on its path
// (the planned folder, or one above it, swapped for a link to a folder of root's) is refused before a
// file is written, as is a folder only root may write to.
TEST_F(Elevated, ExportWritesOnlyWhereTheUserCould) {
    const fs::path session = home() / "s";
    ASSERT_EQ(as_user("mkdir -p " + q(session / "recovered.1")).exit_code, 0);
    const std::string photo = testsupport::random_bytes(8192, 9);
    write_file(session / "recovered.1" / "f0000008.jpg", photo);
    salvor::DeviceIdentity card;
    card.device = (home() / "card.img").string();
    card.device_kind = "image";
    write_file(session / "session.json", salvor::session_json_text("s", card, false, std::nullopt, std::nullopt));
    sh("chown -R 65534:65534 " + q(session));
    auto export_to = [&](const fs::path& dest) {
        return elevated({"export", "--session", session.string(), "--files", "all", "--dest", dest.string()});
    };

    struct Case {
        std::string name, plant;
        fs::path dest;
        int code;
        std::string error;
    };
    const std::string swapped = "保存位置的路径里有链接（快捷方式）";
    for (const Case& c : std::vector<Case>{
             {"planned folder is a link", "ln -s {root} {home}/本次恢复", home() / "本次恢复", 3, swapped},
             {"folder above it is a link", "ln -s {root} {home}/Lumivor恢复", home() / "Lumivor恢复" / "本次恢复", 3,
              swapped},
             {"root's own folder", "true", root_only() / "本次恢复", 1, "这个位置写不进去"},
         }) {
        SCOPED_TRACE(c.name);
        std::string plant = std::regex_replace(c.plant, std::regex("\\{root\\}"), q(root_only()));
        plant = std::regex_replace(plant, std::regex("\\{home\\}"), q(home()));
        ASSERT_EQ(as_user(plant).exit_code, 0);
        for (const bool dry : {true, false}) {
            std::vector<std::string> args{"export", "--session", session.string(), "--files", "all", "--dest",
                                          c.dest.string()};
            if (dry) args.push_back("--dry-run");
            RunResult r = elevated(args);
            EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
            EXPECT_TRUE(has(r.out + r.err, c.error)) << r.out << r.err;
        }
        EXPECT_TRUE(fs::is_empty(root_only()));
        sh("rm -f " + q(home() / "本次恢复") + " " + q(home() / "Lumivor恢复"));
    }

    const fs::path dest = home() / "Lumivor恢复" / "本次恢复";
    RunResult ok = export_to(dest);
    ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_EQ(read_file(dest / "f0000008.jpg"), photo);
    for (const fs::path& p : {dest.parent_path(), dest, dest / "f0000008.jpg", dest / "export-manifest.json"})
        EXPECT_EQ(owner_of(p), kUser) << p;

    // session.json is read as the file it is, never through a link to one of root's.
    sh("cp " + q(session / "session.json") + " " + q(root_only() / "session.json"));
    ASSERT_EQ(as_user(fmt::format("ln -sf {} {}", q(root_only() / "session.json"), q(session / "session.json"))).exit_code, 0);
    RunResult linked = export_to(home() / "again");
    EXPECT_EQ(linked.exit_code, 1) << linked.out << linked.err;
    EXPECT_TRUE(has(linked.err, "读不到 " + (session / "session.json").string())) << linked.err;
    EXPECT_FALSE(fs::exists(home() / "again" / "f0000008.jpg"));
}

// Links the user put where the preview writes thumbnails or walks the carving folders lead nowhere.
TEST_F(Elevated, PreviewNeitherWritesNorReadsThroughLinks) {
    // A root-only picture, and a file of root's where a thumbnail would land through the links.
    sh("convert -size 320x240 gradient:navy-orange -quality 90 " + q(root_only() / "secret.jpg"));
    fs::create_directories(root_only() / "recovered.1");
    write_file(root_only() / "recovered.1" / "f0000100.jpg.jpg", "root's own file");
    const std::string root_file = read_file(root_only() / "recovered.1" / "f0000100.jpg.jpg");

    struct Case {
        std::string name, plant;
    };
    for (const Case& c : std::vector<Case>{
             {"thumbs is a link", "ln -s {root} {dir}/thumbs"},
             {"a folder in thumbs is a link", "mkdir {dir}/thumbs && ln -s {root}/recovered.1 {dir}/thumbs/recovered.1"},
             {"a product is a link", "ln -s {root}/secret.jpg {dir}/recovered.1/f0000200.jpg"},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home() / ("p-" + std::to_string(c.name.size()));
        ASSERT_EQ(as_user("mkdir -p " + q(dir / "recovered.1")).exit_code, 0);
        sh("cp " + q(root_only() / "secret.jpg") + " " + q(dir / "recovered.1" / "f0000100.jpg") + " && chown 65534 " +
           q(dir / "recovered.1" / "f0000100.jpg"));
        std::string plant = c.plant;
        plant = std::regex_replace(plant, std::regex("\\{root\\}"), q(root_only()));
        plant = std::regex_replace(plant, std::regex("\\{dir\\}"), q(dir));
        ASSERT_EQ(as_user(plant).exit_code, 0);
        RunResult r = elevated({"preview", "--dir", dir.string(), "--keep-products"});

        EXPECT_EQ(read_file(root_only() / "recovered.1" / "f0000100.jpg.jpg"), root_file) << r.out << r.err;
        EXPECT_EQ(std::distance(fs::directory_iterator(root_only()), fs::directory_iterator()), 2);
        EXPECT_EQ(std::distance(fs::directory_iterator(root_only() / "recovered.1"), fs::directory_iterator()), 1);
        const std::string report = fs::exists(dir / "preview-report.json") ? read_file(dir / "preview-report.json") : "";
        EXPECT_FALSE(has(report, "f0000200")) << report;
        EXPECT_FALSE(fs::exists(dir / "thumbs" / "recovered.1" / "f0000200.jpg.jpg"));
    }
}

// Elevated for her, the organize step works in her session with her rights: what she shut to herself
// there root's preview does not open either, and all it makes is hers. Each case works on a copy of
// one scanned session.
TEST_F(Elevated, OrganizeWorksInHerSessionWithHerRights) {
    const fs::path card = make_card("64M", false);
    const fs::path scanned = scanned_for_her(card_disk(card));
    ASSERT_FALSE(scanned.empty());
    const gid_t group = ::getpwuid(kUser)->pw_gid;
    auto carved_left = [](const fs::path& s) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(s / "recovered.1")) n += e.path().extension() == ".jpg";
        return n;
    };
    ASSERT_EQ(carved_left(scanned), 1u);

    struct Case {
        std::string name, plant;
        int code;
        std::string says;
        bool thumbnailed, organized;
    };
    int copies = 0;
    for (const Case& c : std::vector<Case>{
             {"nothing shut", "true", 0, "整理状态: done", true, true},
             {"thumbs shut to herself", "mkdir {s}/thumbs && chmod 0 {s}/thumbs", 1, "创建缩略图目录失败", false, false},
             {"a carved photo she cannot read", "chmod 0 {s}/recovered.1/*", 0, "扫描找到的文件在插着的卡上对不上", false,
              false},
             {"the image under the card she cannot read", "chmod 0 {card}", 0, "这块盘读的是一个你自己打不开的镜像文件",
              true, false},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path s = home() / ("copy-" + std::to_string(++copies));
        ASSERT_EQ(as_user("cp -a " + q(scanned) + " " + q(s)).exit_code, 0);
        std::string plant = std::regex_replace(c.plant, std::regex("\\{s\\}"), q(s));
        plant = std::regex_replace(plant, std::regex("\\{card\\}"), q(card));
        ASSERT_EQ(as_user(plant).exit_code, 0);
        const RunResult r = elevated({"preview", "--dir", s.string()});
        ASSERT_EQ(as_user("chmod 644 " + q(card)).exit_code, 0);

        EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
        EXPECT_EQ(carved_left(s), c.organized ? 0u : 1u) << "root's preview consumed what she could not read";
        EXPECT_EQ(fs::exists(s / "thumbs" / "recovered.1"), c.thumbnailed);
        for (auto it = fs::recursive_directory_iterator(s); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            EXPECT_TRUE(st.st_uid == kUser && st.st_gid == group) << it->path() << " is " << st.st_uid << ":" << st.st_gid;
        }
    }
}

// What root reads from a disk for her by an index's addresses is what root's own organize step recorded
// there: an index she edited afterwards (an entry moved or lengthened, one added, the seal taken off) is
// refused by the export, the dry run included, and by a later organize step that would carry its
// entries into a new index; the index as root left it exports.
TEST_F(Elevated, ExportReadsOnlyWhatRootRecorded) {
    SKIP_UNLESS(testsupport::why_no_loop());
    const fs::path img = make_card("64M", false);
    testsupport::LoopDevice loop(img);
    const auto disk = platform::find_whole_disk(loop.device());
    ASSERT_TRUE(disk.has_value());
    const std::string drive = fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
    const fs::path session = scanned_for_her(drive);
    ASSERT_FALSE(session.empty());
    const fs::path unorganized = home() / "unorganized";
    ASSERT_EQ(as_user("cp -a " + q(session) + " " + q(unorganized)).exit_code, 0);
    const RunResult preview = elevated({"preview", "--dir", session.string()});
    ASSERT_EQ(preview.exit_code, 0) << preview.out << preview.err;
    const auto sealed = salvor::read_index_json(session);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_FALSE(sealed->seal.empty());
    ASSERT_FALSE(sealed->entries.empty());
    // A disk of its own to save to, with a folder of hers (the card's and the machine's disks are refused).
    const fs::path save = t_ / "save";
    sh("truncate -s 300M " + q(t_ / "save.img") + " && mkfs.ext4 -q " + q(t_ / "save.img"));
    const testsupport::Mounted saved_to((t_ / "save.img").string(), save, "", "loop");
    ASSERT_EQ(saved_to.error(), "");
    sh("mkdir " + q(save / "mine") + " && chown 65534:65534 " + q(save / "mine"));

    struct Case {
        std::string name;
        std::function<void(salvor::IndexFile&)> edit;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{
             {"as root left it", [](salvor::IndexFile&) {}},
             {"an entry moved to the card's first sectors", [](salvor::IndexFile& i) { i.entries[0].sector = 0; }},
             {"an entry made longer", [](salvor::IndexFile& i) { i.entries[0].len += 512; }},
             {"an entry added",
              [](salvor::IndexFile& i) {
                  salvor::IndexEntry e = i.entries[0];
                  e.rel += "x";
                  e.name += "x";
                  e.sector = 1;
                  i.entries.push_back(e);
              }},
             {"the seal taken off", [](salvor::IndexFile& i) { i.seal.clear(); }},
             {"sealed as the engine before sealed it",
              [](salvor::IndexFile& i) {
                  const auto key = platform::root_key(false);
                  ASSERT_TRUE(key.has_value());
                  i.seal = salvor::hmac_sha256_hex(*key, unmarked_digest(i));
              }},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path copy = home() / fmt::format("copy-{}", ++n);
        ASSERT_EQ(as_user("cp -a " + q(session) + " " + q(copy)).exit_code, 0);
        salvor::IndexFile edited = *sealed;
        c.edit(edited);
        write_file(copy / "index.json",
                   salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, edited); }));
        const bool untouched = n == 1;
        const fs::path dest = save / "mine" / fmt::format("out-{}", n);
        for (const bool dry : {true, false}) {
            std::vector<std::string> args{"export", "--session", copy.string(), "--files", "all", "--dest", dest.string()};
            if (dry) args.push_back("--dry-run");
            const RunResult r = elevated(args);
            EXPECT_EQ(r.exit_code, untouched ? 0 : 1) << r.out << r.err;
            EXPECT_EQ(has(r.out + r.err, std::string(salvor::kIndexEdited)), !untouched) << r.out << r.err;
        }
        bool restored = false;
        if (fs::exists(dest))
            for (const auto& f : fs::directory_iterator(dest)) restored |= f.path().filename() != "export-manifest.json";
        EXPECT_EQ(restored, untouched);
    }

    // A carved photo she copied, before root's organize step, under a name holding "|": root records it
    // as it records the photo. Under the engine before, the text of that name could then be taken for
    // the members after it, and theirs for the status, with the seal holding: root read 32 MiB of the
    // card at an address no scan recorded.
    {
        const fs::path piped = home() / "piped";
        ASSERT_EQ(as_user("cp -a " + q(unorganized) + " " + q(piped)).exit_code, 0);
        std::string carved;
        for (const auto& f : fs::directory_iterator(piped / "recovered.1"))
            if (f.path().extension() == ".jpg") carved = f.path().filename().string();
        const auto sector = salvor::product_sector_of(carved);
        ASSERT_TRUE(sector.has_value()) << carved;
        const std::string own = fmt::format("f{:07}_a", *sector);
        const std::string other_sha(64, 'b');
        const std::string planted = fmt::format("{}|2048|33554432|{}|false|complete.jpg", own, other_sha);
        ASSERT_EQ(as_user("cp " + q(piped / "recovered.1" / carved) + " " + q(piped / "recovered.1" / planted)).exit_code, 0);
        const RunResult organized = elevated({"preview", "--dir", piped.string()});
        ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;
        const auto recorded = salvor::read_index_json(piped);
        ASSERT_TRUE(recorded) << recorded.error();
        salvor::IndexFile moved = *recorded;
        auto e = std::find_if(moved.entries.begin(), moved.entries.end(),
                              [&](const salvor::IndexEntry& x) { return x.rel == "recovered.1/" + planted; });
        ASSERT_NE(e, moved.entries.end()) << read_file(piped / "index.json");
        ASSERT_TRUE(salvor::indexed(*e)) << "root did not record her copy as one it can read";
        const std::string rest = fmt::format("{}|{}|{}|{}|{}", e->sector, e->len, e->sha256, e->verified, e->status);
        e->rel = "recovered.1/" + own;
        e->name = own;
        e->sector = 2048;
        e->len = 33554432;
        e->sha256 = other_sha;
        e->verified = false;
        e->status = "complete.jpg|" + rest;
        ASSERT_EQ(unmarked_digest(moved), unmarked_digest(*recorded)) << "the same text under the engine before";
        write_file(piped / "index.json",
                   salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, moved); }));
        ASSERT_EQ(::chown((piped / "index.json").c_str(), kUser, kUser), 0);
        const fs::path dest = save / "mine" / "out-piped";
        const RunResult r = elevated({"export", "--session", piped.string(), "--files", own, "--dest", dest.string()});
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, std::string(salvor::kIndexEdited))) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dest / own)) << "root read what she moved";
    }

    // Her edited index where the products still are: the next organize step does not take it over.
    salvor::IndexFile edited = *sealed;
    edited.entries[0].sector = 0;
    write_file(unorganized / "index.json",
               salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, edited); }));
    const RunResult again = elevated({"preview", "--dir", unorganized.string()});
    EXPECT_TRUE(has(again.out + again.err, std::string(salvor::kIndexEdited))) << again.out << again.err;
    const auto kept = salvor::read_index_json(unorganized);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->entries[0].sector, 0u) << "her index was replaced";
    EXPECT_FALSE(fs::is_empty(unorganized / "recovered.1")) << "the carved files went";
}

// Root compares her carved files only with the card its own scan recorded and sealed in session.json:
// a record she edited to name another disk she cannot read (with a size of 0 and that disk's
// fingerprint, so that no size or fingerprint stands in the way) makes root compare nothing; so does
// one whose seal she took off or whose size she zeroed. Her files stay as they were and nothing is
// marked as checked. The record as root left it is organized.
TEST_F(Elevated, OrganizeComparesOnlyWithTheCardRootRecorded) {
    SKIP_UNLESS(testsupport::why_no_loop());
    const fs::path img = make_card("64M", false);
    testsupport::Disks disks;
    const auto card = platform::find_whole_disk(disks.attach(img));
    ASSERT_TRUE(card.has_value());
    // Another disk, whose node only root may open: what it holds is what her edited record was after.
    const fs::path other_img = t_ / "other.img";
    sh("cp " + q(img) + " " + q(other_img) + " && truncate -s 80M " + q(other_img));
    const auto other = platform::find_whole_disk(disks.attach(other_img));
    ASSERT_TRUE(other.has_value());
    const fs::path session = scanned_for_her(fmt::format("\\\\.\\PhysicalDrive{}", card->number));
    ASSERT_FALSE(session.empty());
    const std::string root_wrote = read_file(session / "session.json");
    ASSERT_TRUE(has(root_wrote, "\"card_seal\": \"")) << root_wrote;

    // session.json with a member's line replaced, in the file's own layout.
    auto with = [&](std::string text, const std::string& key, const std::string& value) {
        const size_t at = text.find("\"" + key + "\": ");
        if (at == std::string::npos) return text;
        const size_t end = text.find('\n', at);
        text.replace(at, end - at, "\"" + key + "\": " + value + (text[end - 1] == ',' ? "," : ""));
        return text;
    };
    const auto other_id = salvor::identify_device(other->dev_path);
    ASSERT_TRUE(other_id) << other_id.error();
    std::string attack = with(root_wrote, "device", fmt::format("\"\\\\\\\\.\\\\PhysicalDrive{}\"", other->number));
    attack = with(attack, "disk_number", std::to_string(other->number));
    attack = with(attack, "device_bytes", "0");
    attack = with(attack, "fingerprint", "\"" + other_id->fingerprint + "\"");
    std::string unsealed = root_wrote;
    unsealed.erase(unsealed.find("  \"card_seal\""), unsealed.find('\n', unsealed.find("\"card_seal\"")) -
                                                         unsealed.find("  \"card_seal\"") + 1);
    struct Case {
        std::string name, record;
        bool organized;
    };
    int n = 0;
    for (const Case& c : std::vector<Case>{
             {"another disk, size 0, its fingerprint", attack, false},
             {"the seal taken off", unsealed, false},
             {"the size made 0", with(root_wrote, "device_bytes", "0"), false},
             {"as root left it", root_wrote, true},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path s = home() / fmt::format("copy-{}", ++n);
        ASSERT_EQ(as_user("cp -a " + q(session) + " " + q(s)).exit_code, 0);
        write_file(s / "session.json", c.record);
        ASSERT_EQ(::chown((s / "session.json").c_str(), kUser, kUser), 0);
        const RunResult r = elevated({"preview", "--dir", s.string()});
        EXPECT_EQ(has(r.out + r.err, std::string(salvor::kCardRecordEdited)), !c.organized) << r.out << r.err;
        EXPECT_EQ(has(r.out, "整理状态: done"), c.organized) << r.out << r.err;
        EXPECT_EQ(fs::exists(s / "index.json"), c.organized) << "root marked her files as checked";
        size_t carved = 0;
        for (const auto& e : fs::directory_iterator(s / "recovered.1")) carved += e.path().extension() == ".jpg";
        EXPECT_EQ(carved, c.organized ? 0u : 1u) << "her carved photo went, or was never checked";
    }
}

// Her record naming an image only root may read: the step reads nothing of it, and says so in words no
// grant of rights would change, as the export does.
TEST_F(Elevated, AnImageSheCannotReadIsNoMatterOfRights) {
    SKIP_UNLESS(testsupport::why_no_loop());
    const fs::path img = make_card("64M", false);
    testsupport::Disks disks;
    const auto card = platform::find_whole_disk(disks.attach(img));
    ASSERT_TRUE(card.has_value());
    const fs::path session = scanned_for_her(fmt::format("\\\\.\\PhysicalDrive{}", card->number));
    ASSERT_FALSE(session.empty());
    const fs::path secret = root_only() / "secret.img";
    sh("cp " + q(img) + " " + q(secret) + " && chmod 600 " + q(secret));
    std::string record = read_file(session / "session.json");
    const size_t at = record.find("\"device\": ");
    ASSERT_NE(at, std::string::npos) << record;
    const size_t end = record.find('\n', at);
    record.replace(at, end - at, "\"device\": \"" + secret.string() + "\"" + (record[end - 1] == ',' ? "," : ""));
    write_file(session / "session.json", record);
    ASSERT_EQ(::chown((session / "session.json").c_str(), kUser, kUser), 0);
    const RunResult r = elevated({"preview", "--dir", session.string()});
    EXPECT_TRUE(has(r.out + r.err, std::string(salvor::kNotHersToRead))) << r.out << r.err;
    EXPECT_FALSE(has(r.out + r.err, "授权窗口")) << r.out << r.err;
    EXPECT_FALSE(fs::exists(session / "index.json"));
}

// Root's preview reads the carved files, which she could have written for its decoders, as her: it
// opens the card first and is hers from then on. Seen with her ids while it waits for the session, it
// still checks every product against the card.
TEST_F(Elevated, PreviewIsHersBeforeItReadsACarvedFile) {
    const std::string card = card_disk(make_card("64M", false));
    const fs::path session = scanned_for_her(card);
    ASSERT_FALSE(session.empty());

    auto held = salvor::lock_session(session, salvor::SessionUser::Preview);
    ASSERT_TRUE(held) << held.error();
    Background preview({"preview", "--dir", session.string()}, t_.path(), "preview", kElevatedFor);
    std::string uids;
    for (int i = 0; i < 1000 && uids != "65534\t65534\t65534\t65534"; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream status(fmt::format("/proc/{}/status", preview.pid()));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Uid:\t")) uids = line.substr(5);
    }
    EXPECT_EQ(uids, "65534\t65534\t65534\t65534") << "root's preview still root before the carved files";
    *held = salvor::SessionLock();
    const RunResult r = preview.wait();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "整理状态: done")) << r.out << r.err;
    const auto index = salvor::read_index_json(session);
    ASSERT_TRUE(index) << index.error();
    size_t photos = 0;
    for (const auto& e : index->entries) {
        if (!e.rel.ends_with(".jpg")) continue;
        ++photos;
        // Found where it lies on the card, whole: the card was read.
        EXPECT_TRUE(e.linear && !e.sha256.empty()) << e.rel << " was not checked against the card";
    }
    EXPECT_EQ(photos, 1u);
}

// Elevated for her, the engine reads no disk in use, by any verb, whatever her session records name:
// an ext4 mounted by root (with a file only root may read) on a loop device, and the disk the system runs
// from. Each is refused with its reason, which the engine gives before it opens the disk. (The disk's
// read counter cannot tell: on a shared machine other programs' device lists read every disk.) Other
// loop devices may come and go meanwhile; the disk's number holds.
TEST_F(Elevated, DisksInUseAreReadForNobody) {
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.ext4", "mount", "umount"}));
    const fs::path img = t_ / "data.img";
    sh("truncate -s 48M " + q(img) + " && mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 " + q(img));
    testsupport::LoopDevice loop(img);
    const testsupport::Mounted mounted(loop.device(), t_ / "mnt", "", "ro");
    ASSERT_EQ(mounted.error(), "");
    const auto disk = platform::find_whole_disk(loop.device());
    ASSERT_TRUE(disk.has_value());
    const std::string drive = fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
    // Its identity, as root could learn it, is what her records carry.
    const auto id = salvor::identify_device(drive);
    ASSERT_TRUE(id.ok()) << id.error();
    // Her session naming the disk: a carved product for the organize step, an index for the export, a
    // resume file for a resumed scan.
    const fs::path session = home() / ("20260101-000000-" + id->fingerprint);
    fs::create_directories(session / "recovered.1");
    fs::create_directories(session / "engine");
    write_file(session / "session.json", salvor::session_json_text(session.filename().string(), *id, true, std::nullopt,
                                                                    std::string("recovered.1")));
    write_file(session / "recovered.1" / "f0000008.jpg", testsupport::random_bytes(4096, 9));
    write_file(session / "engine" / "photorec.ses", "#1797169009\n" + loop.device() + " search\n");
    const fs::path indexed = home() / "indexed";
    fs::create_directories(indexed);
    write_file(indexed / "session.json", read_file(session / "session.json"));
    salvor::IndexFile index;
    index.session_id = session.filename().string();
    index.device = drive;
    index.fingerprint = id->fingerprint;
    index.device_bytes = id->device_bytes;
    salvor::IndexEntry e;
    e.rel = e.name = "f0000008.jpg";
    e.sector = 8;
    e.len = 4096;
    e.sha256 = std::string(64, '0');
    e.kind = "jpg";
    e.linear = e.verified = e.cleaned = e.decoded = true;
    e.status = "complete";
    index.entries.push_back(e);
    write_file(indexed / "index.json",
               salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, index); }));
    sh("chown -R 65534:65534 " + q(session) + " " + q(indexed));

    // A list marks it and reads none of it.
    const RunResult list = elevated({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const size_t at = list.out.find(fmt::format("\"number\": {},", disk->number));
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string entry = list.out.substr(at, list.out.find("\n    }", at) - at);
    EXPECT_TRUE(has(entry, "\"fingerprint\": null,\n      \"in_use\": \"mounted\"")) << entry;
    EXPECT_TRUE(has(entry, "\"partitions\": [\n      ],")) << entry;

    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool fails;  // the organize step is blocked, and the preview goes on without it
    };
    const std::vector<Case> cases = {
        {"hash", {"hash", "--device", drive}, true},
        {"hash by its /dev name", {"hash", "--device", loop.device()}, true},
        {"scan", {"scan", "--device", drive, "--sessions-root", (home() / "sessions").string()}, true},
        {"resume of her session", {"scan", "--device", drive, "--resume-session", session.string()}, true},
        {"organize of her session", {"preview", "--dir", session.string()}, false},
        {"export by her index", {"export", "--session", indexed.string(), "--files", "all", "--dest",
                                 (home() / "out").string()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = elevated(c.args);
        if (c.fails) {
            EXPECT_NE(r.exit_code, 0) << r.out << r.err;
        }
        EXPECT_TRUE(has(r.out + r.err, "不能从这里读：" + loop.device() + "\n这块盘上有正在使用的文件系统")) << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / "out" / "f0000008.jpg"));
    EXPECT_TRUE(fs::exists(session / "recovered.1" / "f0000008.jpg")) << "the organize step consumed her product";

    // The disk of "/", named by a session whose fingerprint anyone can work out: refused as the
    // system's, whether or not root could open it here. Found by what "/" is mounted from: asking the
    // engine of every listed disk would read other people's disks whole.
    if (const auto system = platform::find_whole_disk(testsupport::system_disk())) {
        const platform::WholeDisk& d = *system;
        const fs::path sys = home() / "system-session";
        salvor::DeviceIdentity sys_id;
        sys_id.device = fmt::format("\\\\.\\PhysicalDrive{}", d.number);
        sys_id.device_kind = "physical";
        sys_id.disk_number = d.number;
        sys_id.fingerprint = "0badf00d";
        fs::create_directories(sys / "engine");
        write_file(sys / "session.json", salvor::session_json_text("s", sys_id, true, std::nullopt, std::nullopt));
        write_file(sys / "engine" / "photorec.ses", "#1\n" + d.dev_path + " search\n");
        sh("chown -R 65534:65534 " + q(sys));
        const RunResult resumed = elevated({"scan", "--device", sys_id.device, "--resume-session", sys.string()});
        EXPECT_EQ(resumed.exit_code, 1) << resumed.out << resumed.err;
        EXPECT_TRUE(has(resumed.err, "不能从这里读：" + d.dev_path + "\n这是装着系统的盘")) << resumed.err;
        EXPECT_FALSE(fs::exists(sys / "reserve.bin"));
        return;
    }
    std::printf("no disk of the table holds \"/\" here: the system disk's rows did not run\n");
}

// Elevated for her, a scan or a hash reads a whole disk of the device list and nothing else: an image only
// root may read, her own image, her link to root's image, any other node, a number no disk has. Each is
// refused before a session is made, so PhotoRec never starts. Her image as a loop device, named by its
// /dev path, is that disk and is scanned under its number.
TEST_F(Elevated, OnlyADiskOfTheListIsReadForHer) {
    const fs::path card = make_card("64M", false);
    const fs::path secret = root_only() / "secret.img";
    sh("cp " + q(card) + " " + q(secret) + " && chmod 600 " + q(secret));
    ASSERT_EQ(as_user("ln -s " + q(secret) + " " + q(home() / "link.img")).exit_code, 0);
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);

    struct Case {
        std::string name, device;
    };
    for (const Case& c : std::vector<Case>{
             {"an image only root may read", secret.string()},
             {"her own image", card.string()},
             {"her link to root's image", (home() / "link.img").string()},
             {"a character device", "/dev/zero"},
             {"a number no disk has", "\\\\.\\PhysicalDrive4294967295"},
         }) {
        SCOPED_TRACE(c.name);
        const RunResult scan = elevated({"scan", "--device", c.device, "--sessions-root", sessions.string()});
        EXPECT_EQ(scan.exit_code, 1) << scan.out << scan.err;
        EXPECT_TRUE(has(scan.err, "不能从这里读：")) << scan.err;
        EXPECT_TRUE(has(scan.err, "它不是磁盘列表里的一整块盘")) << scan.err;
        EXPECT_FALSE(has(scan.out, "[2/5]")) << scan.out;
        EXPECT_TRUE(fs::is_empty(sessions)) << "a session was made";
        const RunResult hash = elevated({"hash", "--device", c.device});
        EXPECT_EQ(hash.exit_code, 1) << hash.out << hash.err;
        EXPECT_TRUE(has(hash.err, "它不是磁盘列表里的一整块盘")) << hash.err;
        EXPECT_FALSE(has(hash.out, "sha256")) << hash.out;
    }

    const std::string drive = card_disk(card);
    const RunResult scan = elevated({"scan", "--device", card_dev(), "--sessions-root", sessions.string()});
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    const fs::path session = session_of(scan.out);
    const auto recorded = salvor::read_session_json(session);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->device, drive);
    size_t carved = 0;
    for (const auto& e : fs::directory_iterator(session / "recovered.1")) carved += e.path().extension() == ".jpg";
    EXPECT_EQ(carved, 1u);
}

// Disks the kernel keeps from her, though nothing this mount namespace shows uses them: a loop device over
// an image only root may read, and a loop device over an image of hers (ext4) that a namespace this one
// cannot see (a container's, a service's) has mounted. The list marks each, reads none of it, and a scan
// of it by its number or its /dev name is refused with the reason, before PhotoRec starts.
// Every verb reaches what its options name as her before root uses anything behind it: the card's own
// node, put where only root may look, is no card of hers. Named as she can name it, the same card is read
// for her.
TEST_F(Elevated, OptionsAreReachedAsHer) {
    const fs::path card = make_card("64M", false);
    card_disk(card);
    struct stat st {};
    ASSERT_EQ(::stat(card_dev().c_str(), &st), 0);
    const fs::path node = root_only() / "card";
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"hash", "--device", node.string()},
             {"scan", "--device", node.string(), "--sessions-root", sessions.string()},
         }) {
        SCOPED_TRACE(args[0]);
        const RunResult r = elevated(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "它不是磁盘列表里的一整块盘")) << r.err;
        EXPECT_FALSE(has(r.out, "sha256")) << r.out;
    }
    EXPECT_TRUE(fs::is_empty(sessions)) << "a session was made";
    const RunResult hash = elevated({"hash", "--device", card_dev()});
    EXPECT_EQ(hash.exit_code, 0) << hash.out << hash.err;
    EXPECT_TRUE(has(hash.out, "sha256 = ")) << hash.out;
}

TEST_F(Elevated, DisksTheKernelKeepsFromHerAreListedAndRefused) {
    SKIP_UNLESS(testsupport::why_no_tools({"unshare", "mkfs.ext4"}));
    const fs::path card = make_card("64M", false);
    const fs::path secret = root_only() / "secret.img";
    sh("cp " + q(card) + " " + q(secret) + " && chmod 600 " + q(secret));
    const fs::path data = home() / "data.img";
    sh("truncate -s 32M " + q(data) + " && mkfs.ext4 -q " + q(data) + " && chown 65534:65534 " + q(data));
    testsupport::LoopDevice over_roots(secret);
    testsupport::LoopDevice over_hers(data);
    const testsupport::MountedElsewhere there(over_hers.device(), t_ / "elsewhere");
    ASSERT_EQ(there.error(), "");
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);

    const RunResult list = elevated({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    struct Case {
        std::string name, device, mark, why;
    };
    for (const Case& c : std::vector<Case>{
             {"over an image only root may read", over_roots.device(), "image", "这块盘读的是一个你自己打不开的镜像文件"},
             {"mounted in another mount namespace", over_hers.device(), "held", "系统正占用着这块盘"},
         }) {
        SCOPED_TRACE(c.name);
        const auto disk = platform::find_whole_disk(c.device);
        ASSERT_TRUE(disk.has_value());
        const size_t at = list.out.find(fmt::format("\"number\": {},", disk->number));
        ASSERT_NE(at, std::string::npos) << list.out;
        const std::string entry = list.out.substr(at, list.out.find("\n    }", at) - at);
        EXPECT_TRUE(has(entry, "\"fingerprint\": null,\n      \"in_use\": \"" + c.mark + "\"")) << entry;
        EXPECT_TRUE(has(entry, "\"partitions\": [\n      ],")) << entry;
        for (const std::string& named : {fmt::format("\\\\.\\PhysicalDrive{}", disk->number), c.device}) {
            const RunResult scan = elevated({"scan", "--device", named, "--sessions-root", sessions.string()});
            EXPECT_EQ(scan.exit_code, 1) << scan.out << scan.err;
            EXPECT_TRUE(has(scan.err, "不能从这里读：" + c.device + "\n" + c.why)) << scan.err;
            EXPECT_FALSE(has(scan.out, "[2/5]")) << scan.out;
        }
    }
    EXPECT_TRUE(fs::is_empty(sessions)) << "a session was made";
}

// Two cards one camera formatted: made here from one image (the same size, volume id and label), then
// given different photos. Scanned and organized from the first, the session is never continued,
// organized or recovered from the second, whatever number it comes back under: the resume is refused
// before PhotoRec starts, the organize step is blocked, the export writes nothing, each saying the disk
// in is not as the scan found the card. The scanned card put back is taken again.
TEST_F(Elevated, ACardAlikeIsNotTheScannedCard) {
    sh("cd " + q(t_.path()) + " && convert -size 320x240 gradient:navy-orange -quality 90 mine.jpg" +
       " && convert -seed 7 -size 320x240 plasma:fractal -quality 90 other.jpg");
    const fs::path base = t_ / "base.img", mine = home() / "card.img", other = home() / "other.img";
    sh("truncate -s 64M " + q(base) + " && mkfs.vfat -F 32 -n CAMERA " + q(base) + " >/dev/null");
    for (const auto& [img, photo] : {std::pair{mine, "mine.jpg"}, std::pair{other, "other.jpg"}}) {
        sh("cp " + q(base) + " " + q(img) + " && mcopy -i " + q(img) + " " + q(t_ / photo) + " ::/" + photo +
           " && mdel -i " + q(img) + " ::/" + photo);
        ASSERT_EQ(::chown(img.c_str(), kUser, kUser), 0);
    }
    const auto mine_id = salvor::identify_device(mine.string()), other_id = salvor::identify_device(other.string());
    ASSERT_TRUE(mine_id && other_id);
    ASSERT_EQ(mine_id->fingerprint, other_id->fingerprint) << "the two cards should look alike";

    testsupport::Disks disks;
    const fs::path save = disks.save_volume(t_ / "save.img", t_ / "save", "300M");
    auto drive_of = [](const std::string& loop) {
        const auto disk = platform::find_whole_disk(loop);
        EXPECT_TRUE(disk.has_value()) << loop;
        return disk ? fmt::format("\\\\.\\PhysicalDrive{}", disk->number) : std::string();
    };
    auto card = std::make_unique<testsupport::LoopDevice>(mine);
    const fs::path session = scanned_for_her(drive_of(card->device()));
    ASSERT_FALSE(session.empty());
    const std::string root_wrote = read_file(session / "session.json");
    EXPECT_TRUE(has(root_wrote, "\"card_sample\": \"v5;root;")) << root_wrote;
    EXPECT_TRUE(has(root_wrote, ";files=")) << "no place of a carved file, as root's log names them: " << root_wrote;
    // The same session, before it was organized; and with the organize mark taken out of its record.
    const fs::path unorganized = home() / "unorganized", unmarked = home() / "unmarked";
    for (const fs::path& copy : {unorganized, unmarked})
        ASSERT_EQ(as_user("cp -a " + q(session) + " " + q(copy)).exit_code, 0);
    std::string no_flow = root_wrote;
    no_flow.erase(no_flow.find("  \"organize_flow\": 1,\n"), std::string("  \"organize_flow\": 1,\n").size());
    write_file(unmarked / "session.json", no_flow);
    ASSERT_EQ(::chown((unmarked / "session.json").c_str(), kUser, kUser), 0);
    const RunResult organized = elevated({"preview", "--dir", session.string()});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;
    ASSERT_TRUE(fs::exists(session / "index.json")) << organized.out;
    // She plants a break point, as a scan stopped half-way leaves one.
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1\n/dev/x partition_none,255,blocksize,512,search,status=ext2_off,2048\n"),
                                  q(unorganized / "engine" / "photorec.ses")))
                  .exit_code,
              0);

    // The card pulled; the other one put in.
    card.reset();
    const std::string other_loop = disks.attach(other);
    const std::string other_drive = drive_of(other_loop);
    // Said of the disk checked, by the name she knows it by.
    const std::string words = fmt::format(salvor::kNotAsScanned, other_loop);
    {
        SCOPED_TRACE("resume");
        const auto before = testsupport::tree_snapshot(unorganized);
        const RunResult r = elevated({"scan", "--device", other_drive, "--resume-session", unorganized.string()});
        EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
        EXPECT_TRUE(has(r.err, words + "\n所以不能续扫")) << r.err;
        EXPECT_FALSE(has(r.out, "会话目录: ")) << r.out;
        testsupport::expect_tree_as_before(before, unorganized);
    }
    {
        SCOPED_TRACE("organize");
        const RunResult r = elevated({"preview", "--dir", unorganized.string()});
        EXPECT_TRUE(has(r.out + r.err, words)) << r.out << r.err;
        EXPECT_FALSE(fs::exists(unorganized / "index.json"));
        EXPECT_FALSE(fs::is_empty(unorganized / "recovered.1")) << "the carved files went";
    }
    int n = 0;
    for (const auto& [s, refusal, code] : {std::tuple{session, words, 3}, std::tuple{unmarked, std::string(salvor::kCardRecordEdited), 1}}) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(fmt::format("export of {}{}", s.filename().string(), dry ? ", dry run" : ""));
            const fs::path dest = save / fmt::format("out-{}", ++n);
            std::vector<std::string> args{"export", "--session", s.string(), "--files", "all", "--dest", dest.string()};
            if (dry) args.push_back("--dry-run");
            const RunResult r = elevated(args);
            EXPECT_EQ(r.exit_code, code) << r.out << r.err;
            EXPECT_TRUE(has(r.out + r.err, refusal)) << r.out << r.err;
            EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "something reached her folder";
        }
    }

    // The scanned card back, under yet another number: it is taken again.
    const std::string back = drive_of(disks.attach(mine));
    const fs::path dest = save / "back";
    const RunResult exported = elevated({"export", "--session", session.string(), "--files", "all", "--dest", dest.string()});
    EXPECT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    const RunResult resumed = elevated({"scan", "--device", back, "--resume-session", unorganized.string()});
    EXPECT_NE(resumed.exit_code, 6) << resumed.out << resumed.err;
    EXPECT_TRUE(has(resumed.out, "续扫模式: 复用会话")) << resumed.out << resumed.err;
}

// Her card pulled and put back comes back under another number. An index she grew to a million entries
// (16 MB of text that would take root some 450 MB to hold) is refused there as under the recorded
// number: root checks the card first, then the index's seal, and never holds what she wrote.
TEST_F(Elevated, AGrownIndexIsNotHeldWithTheCardUnderANewNumber) {
    const fs::path img = make_card("64M", false);
    auto card = std::make_unique<testsupport::LoopDevice>(img);
    const auto disk = platform::find_whole_disk(card->device());
    ASSERT_TRUE(disk.has_value());
    const fs::path session = scanned_for_her(fmt::format("\\\\.\\PhysicalDrive{}", disk->number));
    ASSERT_FALSE(session.empty());
    const RunResult organized = elevated({"preview", "--dir", session.string()});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;

    const std::string text = read_file(session / "index.json");
    const size_t first = text.find("    {\"rel\"");
    ASSERT_NE(first, std::string::npos) << text;
    std::string grown = text.substr(0, first);
    grown.reserve(20u << 20);
    for (int i = 0; i < 1000000; ++i) grown += "{\"rel\": \"a/b\"},\n";
    write_file(session / "index.json", grown + text.substr(first));
    ASSERT_EQ(::chown((session / "index.json").c_str(), kUser, kUser), 0);

    card = std::make_unique<testsupport::LoopDevice>(img);
    const auto back = platform::find_whole_disk(card->device());
    ASSERT_TRUE(back.has_value());
    ASSERT_NE(back->number, disk->number) << "the card is back under the number it had";

    const RunResult r = testsupport::run({"/usr/bin/time", "-f", "peak-kb=%M", "timeout", "-s", "KILL", "120",
                                          SALVOR_BIN, "export", "--session", session.string(), "--files", "all",
                                          "--dest", (home() / "out").string()},
                                         kElevatedFor);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, std::string(salvor::kIndexEdited))) << r.out << r.err;
    const size_t at = r.err.rfind("peak-kb=");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_LT(std::stoull(r.err.substr(at + 8)), 50u << 10) << "root held what she wrote";
    EXPECT_FALSE(fs::exists(home() / "out"));
}

// Before a resume she puts files of zeros into the carving folder under names of places that hold zeros
// on every card alike. After the resume and the organize step, another card alike (other photos) put in
// her reader is refused: root reads nothing for her from it, and no file is reported as checked.
TEST_F(Elevated, NamesPlantedBeforeAResumeDoNotMakeACardAlikeHers) {
    sh("cd " + q(t_.path()) + " && convert -size 320x240 gradient:navy-orange -quality 90 mine.jpg" +
       " && convert -seed 7 -size 320x240 plasma:fractal -quality 90 other.jpg");
    const fs::path base = t_ / "base.img", mine = home() / "card.img", other = home() / "other.img";
    sh("truncate -s 64M " + q(base) + " && mkfs.vfat -F 32 -n CAMERA " + q(base) + " >/dev/null");
    for (const auto& [img, photo] : {std::pair{mine, "mine.jpg"}, std::pair{other, "other.jpg"}}) {
        sh("cp " + q(base) + " " + q(img) + " && mcopy -i " + q(img) + " " + q(t_ / photo) + " ::/" + photo +
           " && mdel -i " + q(img) + " ::/" + photo);
        ASSERT_EQ(::chown(img.c_str(), kUser, kUser), 0);
    }
    testsupport::Disks disks;
    const fs::path save = disks.save_volume(t_ / "save.img", t_ / "save", "300M");
    auto card = std::make_unique<testsupport::LoopDevice>(mine);
    const std::string card_loop = card->device();
    const auto disk = platform::find_whole_disk(card_loop);
    ASSERT_TRUE(disk.has_value());
    const std::string drive = fmt::format("\\\\.\\PhysicalDrive{}", disk->number);
    const fs::path session = scanned_for_her(drive);
    ASSERT_FALSE(session.empty());

    // Six files of zeros named after places past the photos, and a break point as a stopped scan leaves.
    for (int k = 0; k < 6; ++k)
        ASSERT_EQ(as_user(fmt::format("head -c 512 /dev/zero > {}", q(session / "recovered.1" / fmt::format("f{:07}.jpg", 100000 + 10 * k))))
                      .exit_code,
                  0);
    ASSERT_EQ(as_user(fmt::format("printf '%b' {} > {}",
                                  q("#1\n" + card_loop + " partition_none,255,blocksize,512,search,status=ext2_off,2048\n"),
                                  q(session / "engine" / "photorec.ses")))
                  .exit_code,
              0);
    const RunResult resumed = elevated({"scan", "--device", drive, "--resume-session", session.string()});
    ASSERT_TRUE(has(resumed.out, "续扫模式: 复用会话")) << resumed.out << resumed.err;
    const RunResult organized = elevated({"preview", "--dir", session.string()});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;

    // Her card pulled; the other one put in.
    card.reset();
    expect_nothing_read_for_her(disks, other, session, save / "out");
}

// During her scan her program copies the card's first sectors (its boot sector, FSInfo and FATs, the same
// on every card formatted alike) into the carving folder and appends lines naming them to PhotoRec's log.
// A card alike that holds one of her seven photos, put in her reader, is then refused: root reads nothing
// for her from it, and no file is reported as checked.
TEST_F(Elevated, TablesSheNamesDuringHerScanDoNotMakeACardAlikeHers) {
    const fs::path base = t_ / "base.img", mine = home() / "card.img", other = home() / "other.img";
    sh("truncate -s 3G " + q(base) + " && mkfs.vfat -F 32 -n CAMERA " + q(base) + " >/dev/null");
    sh("cd " + q(t_.path()) + " && convert -seed 3 -size 320x240 plasma:fractal -quality 90 far.jpg");
    for (const auto& [img, seed] : {std::pair{mine, 10}, std::pair{other, 20}}) {
        sh("cp --sparse=always " + q(base) + " " + q(img));
        for (int i = 0; i < 7; ++i) {
            // The first photo is on both cards; the others differ.
            const fs::path photo = t_ / fmt::format("p{}-{}.jpg", seed, i);
            sh(fmt::format("convert -seed {} -size 320x240 plasma:fractal -quality 90 {}", i == 0 ? 1 : seed + i, q(photo)));
            sh("mcopy -i " + q(img) + " " + q(photo) + " ::/" + fmt::format("p{}.jpg", i));
        }
        // A photo far into the card keeps PhotoRec carving for a while after the first ones.
        sh("dd if=" + q(t_ / "far.jpg") + " of=" + q(img) + " bs=1M seek=2900 conv=notrunc status=none");
        ASSERT_EQ(::chown(img.c_str(), kUser, kUser), 0);
    }
    testsupport::Disks disks;
    const fs::path save = disks.save_volume(t_ / "save.img", t_ / "save", "300M");
    const std::string card = card_disk(mine);
    const fs::path sessions = home() / "sessions";
    ASSERT_EQ(as_user("mkdir " + q(sessions)).exit_code, 0);
    Background bg({"scan", "--device", card, "--sessions-root", sessions.string()}, t_.path(), "bg", kElevatedFor);
    fs::path session;
    for (int i = 0; i < 3000 && (session.empty() || !fs::exists(session / "recovered.1")); ++i) {
        std::this_thread::sleep_for(10ms);
        session = session_of(bg.out());
    }
    ASSERT_TRUE(fs::exists(session / "recovered.1")) << bg.out();
    const RunResult planted = as_user(fmt::format(
        "for s in $(seq 0 61); do f=$(printf 'f%07d.jpg' $s); dd if={0} of={1}/$f bs=512 skip=$s count=8 status=none && "
        "printf '../recovered.1/%s\\t %d-%d\\n' $f $s $((s + 7)) >> {2}; done",
        q(mine), q(session / "recovered.1"), q(session / "engine" / "photorec.log")));
    ASSERT_EQ(planted.exit_code, 0) << planted.err;
    const RunResult scan = bg.wait();
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    const RunResult organized = elevated({"preview", "--dir", session.string()});
    ASSERT_EQ(organized.exit_code, 0) << organized.out << organized.err;

    // Her card pulled; the other one put in.
    card_loop_.reset();
    expect_nothing_read_for_her(disks, other, session, save / "out");
}
