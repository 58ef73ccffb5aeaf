// An ordinary user's shell with administrator rights given, against what that user's own programs can
// plant in her folders before the administrator types the password: links and hard links to root's
// files, folders only root may enter. lumivor-invoke runs as nobody (65534) with a set-uid stand-in
// pkexec, and asks for the rights first, as the page does: its engines then run as root through the
// engine helper. Nobody's home is a test folder (the password database is swapped in a mount namespace
// that the shell and the helper share). Every row plants, runs commands, and then root's
// files must be exactly as they were, and nothing of theirs may show up in an answer, an event or a
// file of the user's. Rows with a card scan a loop device with the real engine and PhotoRec, in the
// user's home as the page would plan it, and plant in the session or the save folder between commands.
//
// A row is {name, plant, drive, check, card}: add one for each new way in.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/process.h"
#include "tests/shell/invoker.h"
#include "tests/shell/realdisks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::kUser;
using testsupport::owner_of;

// What root's files hold; it must never reach the user.
constexpr const char* kSecret = "ROOT-SECRET-7d1c";

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_tool("unshare"); !r.empty()) return r;
    if (testsupport::run({"unshare", "-m", "true"}).exit_code != 0) return "cannot make a mount namespace";
    if (::getpwuid(kUser) == nullptr) return "no user 65534";
    return "";
}

std::string why_no_card() {
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    return testsupport::why_no_tools({"photorec", "mkfs.vfat", "mcopy", "mdel", "convert"});
}

// The folders of one row: the user's home (nobody's), a folder only root may enter with root's files in
// it (the vault), and the shell's run.
class Place {
public:
    Place() {
        fs::permissions(t_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        for (const fs::path& d : {home(), data().parent_path().parent_path(), data().parent_path(), data(),
                                  home() / ".config", home() / "Desktop"}) {
            fs::create_directories(d);
            chown_to_user(d);
        }
        fs::create_directories(vault() / "logs");
        fs::permissions(vault(), fs::perms::owner_all);
        for (const char* name : {"agreement.json", "export-records.jsonl", "live.jsonl", "secret.txt"})
            root_file(vault() / name);
        testsupport::write_file(vault() / "scan.lock",
                                fmt::format("999999\n{0}-device\n{0}-root\n{0}-session\n", kSecret));
        ::chmod((vault() / "scan.lock").c_str(), 0600);
        for (int day = 1; day <= 9; ++day) root_file(vault() / "logs" / fmt::format("app-2020010{}.log", day));
    }

    // Root's files as they are now, planted rows included, are what must stay.
    void seal() { before_ = testsupport::tree_snapshot(vault()); }

    // A FAT32 card of `size` with a deleted photo near its start, as a read-only loop device; a volume of
    // its own to save to (ext4 on a loop device, more than the 1 GiB planning asks for), with a folder of
    // hers, one only root may enter, and a file of root's that anybody may read and write (so that she
    // may hard-link it into her session). Not her home: the disk under it may be one the recovery cannot
    // tell from her card, and then it refuses the place before the scan. Both are there before her shell
    // starts in a mount namespace of its own.
    void insert_card(const std::string& size) {
        testsupport::sh(fmt::format("cd '{0}' && convert -size 320x240 gradient:navy-orange -quality 90 a.jpg && "
                                    "truncate -s {1} card.img && mkfs.vfat -F 32 card.img >/dev/null && "
                                    "mcopy -i card.img a.jpg ::a.jpg && mdel -i card.img ::a.jpg",
                                    t_.path().string(), size));
        card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
        disks_.save_volume(t_ / "save.img", save());
        fs::create_directories(save() / "roots");
        fs::permissions(save() / "roots", fs::perms::owner_all);
        testsupport::write_file(shared(), "root's own settings\n");
        ::chmod(shared().c_str(), 0666);
    }
    fs::path shared() const { return save() / "shared.cfg"; }
    // Where her scans save: a folder of hers on the save volume.
    fs::path save_place() const { return save() / "mine"; }
    fs::path save() const { return t_ / "save"; }
    // A disk in use: ext4 on a loop device, mounted by root, with a file only root may read (and an image
    // file only root may read).
    void insert_disk_in_use() {
        fs::create_directories(t_ / "inuse-files");
        root_file(t_ / "inuse-files" / "secret.txt");
        testsupport::sh(fmt::format("truncate -s 40M '{0}' && chmod 600 '{0}' && mkfs.ext4 -q -d '{1}' '{0}'",
                                    (t_ / "inuse.img").string(), (t_ / "inuse-files").string()));
        fs::remove_all(t_ / "inuse-files");
        in_use_ = disks_.attach(t_ / "inuse.img", {});
        disks_.mount(in_use_, t_ / "inuse");
    }
    const std::string& disk_in_use() const { return in_use_; }
    // Another disk, free, whose node only root may open (the image is anybody's to read, so the engine
    // would read it for her), of another size than her card.
    void insert_other_disk() {
        testsupport::sh(fmt::format("head -c 80M /dev/urandom > '{}'", (t_ / "other.img").string()));
        other_ = disks_.attach(t_ / "other.img");
    }
    const std::string& other_disk() const { return other_; }
    const std::string& card_path() const { return card_->device(); }
    // The card as the page names it, from the shell's own device list: the disk of its loop device.
    std::string card_device(testsupport::Invoker& shell) const {
        return realdisks::drive_named(shell.call("list_devices"), card_path());
    }

    fs::path home() const { return t_ / "home"; }
    // The stand-in pkexec, once shell() has set it up.
    fs::path pkexec() const { return t_ / "bin" / "pkexec"; }
    fs::path data() const { return home() / ".local/share/Lumivor恢复"; }
    fs::path vault() const { return t_ / "vault"; }
    fs::path desktop() const { return home() / "Desktop"; }

    // A folder or file in the user's folders, made as the user would have made it.
    void user_file(const fs::path& p, const std::string& text) {
        testsupport::write_file(p, text);
        chown_to_user(p);
    }
    void user_link(const fs::path& target, const fs::path& link) {
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    }
    static void chown_to_user(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kUser, kUser), 0) << p; }

    // Her lumivor-invoke: her ids and umask, a plain environment, the stand-in pkexec first on PATH and the
    // configuration that names this build's engine (the helper runs the one built beside it).
    testsupport::Invoker shell() {
        std::string passwd = testsupport::read_file("/etc/passwd");
        std::string with_home;
        for (const std::string& line : testsupport::lines_of(passwd)) {
            auto f = split(line);
            if (line.starts_with(fmt::format("{}:", ::getpwuid(kUser)->pw_name))) {
                f[5] = home().string();
                with_home += fmt::format("{}\n", fmt::join(f, ":"));
            } else if (f.size() == 7 && f[3] == std::to_string(kUser)) {
                // Her group is hers alone, as a desktop user's is: the system accounts that share nobody's get
                // their own.
                f[3] = f[2];
                with_home += fmt::format("{}\n", fmt::join(f, ":"));
            } else {
                with_home += line + "\n";
            }
        }
        testsupport::write_file(t_ / "passwd", with_home);
        if (!fs::exists(t_ / "bin" / "pkexec")) {
            fs::create_directories(t_ / "bin");
            fs::copy_file(STAND_IN_PKEXEC, t_ / "bin" / "pkexec");
            ::chmod((t_ / "bin" / "pkexec").c_str(), 04755);
        }
        // Usage events go to a port where nothing listens: refused at once, after the identifier is made.
        testsupport::write_file(t_ / "config.json",
                                json{{"core_exe", SALVOR_BIN}, {"service_base", "http://127.0.0.1:9"}}.dump());
        const fs::path run = t_ / "run.sh";
        testsupport::write_file(
            run, fmt::format("#!/bin/sh\nexec unshare -m sh -c 'mount --bind {} /etc/passwd && umask 002 && exec env -i "
                             "HOME={} USER=nobody LOGNAME=nobody LANG=C PATH={}:/usr/bin:/bin LUMIVOR_CONFIG={} "
                             "setpriv --reuid={} --regid={} --clear-groups {}'\n",
                             (t_ / "passwd").string(), home().string(), (t_ / "bin").string(),
                             (t_ / "config.json").string(), kUser, kUser, LUMIVOR_INVOKE));
        fs::permissions(run, fs::perms::owner_all);
        return testsupport::Invoker(run.string(), {});
    }

    // Root's files as they were before the row: existence, content, owner and mode.
    void expect_root_files_untouched() const {
        testsupport::expect_tree_as_before(before_, vault());
    }

    // No file of the user's holds what only root could read (root's own files, hard-linked in by the
    // row, aside).
    void expect_nothing_leaked_to_user() const {
        std::set<std::pair<dev_t, ino_t>> roots;
        for (auto it = fs::recursive_directory_iterator(vault()); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0) roots.insert({st.st_dev, st.st_ino});
        }
        for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || roots.count({st.st_dev, st.st_ino}))
                continue;
            EXPECT_EQ(testsupport::read_file(it->path()).find(kSecret), std::string::npos) << it->path();
        }
    }

private:
    static std::vector<std::string> split(const std::string& line) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t c; (c = line.find(':', start)) != std::string::npos; start = c + 1)
            out.push_back(line.substr(start, c - start));
        out.push_back(line.substr(start));
        return out;
    }
    static void root_file(const fs::path& p) {
        testsupport::write_file(p, fmt::format("{{\"id\":\"{}\"}}\n", kSecret));
        ::chmod(p.c_str(), 0600);
    }

    testsupport::TempDir t_;
    std::map<std::string, std::string> before_;
    std::unique_ptr<testsupport::LoopDevice> card_;
    testsupport::Disks disks_;
    std::string other_, in_use_;
};

struct Command {
    std::string name;
    json args = json::object();
};

// What a row does with the shell: its commands' answers, in order.
using Drive = std::function<std::vector<json>(Place&, testsupport::Invoker&)>;

struct Row {
    std::string name;
    std::function<void(Place&)> plant;
    Drive drive;
    // Anything beyond the common checks, given the answers in the commands' order.
    std::function<void(const Place&, const std::vector<json>&)> check;
    // The row needs a card (a loop device) and the real engine scanning it.
    bool card = false;
    // Why the row cannot run on this machine; empty when it can.
    std::function<std::string()> why_not = nullptr;
};

// The commands one after the other, each once the one before has answered.
Drive calls(std::function<std::vector<Command>(const Place&)> commands) {
    return [commands = std::move(commands)](Place& p, testsupport::Invoker& shell) {
        std::vector<json> answers;
        for (const Command& c : commands(p)) answers.push_back(shell.call(c.name, c.args));
        return answers;
    };
}

bool failed_with(const json& answer, const std::string& start) {
    return answer.value("ok", true) == false && answer.value("error", "").starts_with(start);
}

// Plans the save place in her save folder and scans the card into it (the page's way): the answers, and
// the session once the scan has ended.
std::string scan_into(Place& p, testsupport::Invoker& shell, std::vector<json>& answers) {
    const std::string device = p.card_device(shell);
    const fs::path parent = p.save_place();
    answers.push_back(shell.call("plan_target", {{"device", device}, {"parent", parent.string()}}));
    if (answers.back().value("ok", false) != true) return "";
    answers.push_back(shell.call("start_scan", {{"device", device}, {"targetPath", answers.back()["value"]["target"]}}));
    if (answers.back().value("ok", false) != true) return "";
    const json done = shell.event("scan-done", 0, 300000);
    if (!done.is_object() || !done["session"].is_string()) {
        ADD_FAILURE() << "the scan made no session: " << done;
        return "";
    }
    return done["session"];
}

// Scans the card as the page does; then, once there is a session, `then` adds its own answers to the scan's.
using AfterScan = std::function<void(Place&, testsupport::Invoker&, const std::string& session, std::vector<json>&)>;
Drive scanned_then(AfterScan then) {
    return [then = std::move(then)](Place& p, testsupport::Invoker& shell) {
        std::vector<json> answers;
        const std::string session = scan_into(p, shell, answers);
        if (!session.empty()) then(p, shell, session, answers);
        return answers;
    };
}

// Resumes the scanned session after `plant` and waits for its end; the resume's scan-done is the last
// answer.
Drive resumed_after(std::function<void(Place&, const fs::path&)> plant) {
    return scanned_then([plant = std::move(plant)](Place& p, testsupport::Invoker& shell, const std::string& session,
                                                   std::vector<json>& answers) {
        plant(p, session);
        answers.push_back(shell.call("resume_scan", {{"device", p.card_device(shell)}, {"session", session}}));
        answers.push_back(shell.event("scan-done", 1, 300000));
    });
}

using testsupport::system_disk;

// Her file with the device it names swapped for `device`, in the file's own layout.
void name_device(Place& p, const fs::path& file, const std::string& device) {
    std::string text = testsupport::read_file(file);
    const std::string was = json(json::parse(text)["device"]).dump();
    const size_t at = text.find(was);
    ASSERT_NE(at, std::string::npos) << file;
    text.replace(at, was.size(), json(device).dump());
    p.user_file(file, text);
}

// Her file with one member's value swapped for `value`, in the file's own layout.
void set_member(Place& p, const fs::path& file, const std::string& key, const json& value) {
    std::string text = testsupport::read_file(file);
    const size_t at = text.find("\"" + key + "\": ");
    ASSERT_NE(at, std::string::npos) << key << " in " << file;
    const size_t from = at + key.size() + 4, end = text.find_first_of(",\n", from);
    text.replace(from, end - from, value.dump());
    p.user_file(file, text);
}

// Whether any text of the answer holds `words`.
bool says(const json& answer, const std::string& words) {
    if (answer.is_string()) return answer.get<std::string>().find(words) != std::string::npos;
    if (!answer.is_structured()) return false;
    return std::any_of(answer.begin(), answer.end(), [&](const json& part) { return says(part, words); });
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"the data folder is a link to a folder only root may enter",
         [](Place& p) {
             fs::remove(p.data());
             p.user_link(p.vault(), p.data());
         },
         calls([](const Place&) {
             return std::vector<Command>{{"bootstrap"}, {"accept_agreement"}, {"list_export_records"}};
         }),
         [](const Place&, const std::vector<json>& a) {
             EXPECT_EQ(a[0]["value"]["agreement_accepted"], false) << a[0];
             EXPECT_TRUE(failed_with(a[1], "记录同意状态失败：")) << a[1];
             EXPECT_EQ(a[2]["value"]["items"], json::array()) << a[2];
         }},
        {"the data folder is a link to root's own, where root once consented (device-id)",
         [](Place& p) {
             testsupport::write_file(p.vault() / "agreement.json",
                                     R"({"accepted": true, "accepted_at": "2026-01-01T00:00:00", "version": 4})");
             fs::remove(p.data());
             p.user_link(p.vault(), p.data());
         },
         calls([](const Place&) { return std::vector<Command>{{"report_event", {{"name", "launch"}}}}; }),
         [](const Place&, const std::vector<json>& a) { EXPECT_EQ(a[0]["value"]["ok"], false) << a[0]; }},
        {"agreement.json is a hard link to a file of root's",
         [](Place& p) { fs::create_hard_link(p.vault() / "agreement.json", p.data() / "agreement.json"); },
         calls([](const Place&) { return std::vector<Command>{{"bootstrap"}, {"accept_agreement"}}; }),
         [](const Place&, const std::vector<json>& a) {
             EXPECT_EQ(a[0]["value"]["agreement_accepted"], false) << a[0];
             EXPECT_TRUE(failed_with(a[1], "记录同意状态失败：")) << a[1];
         }},
        {"export-records.jsonl is a link to a file only root may read",
         [](Place& p) { p.user_link(p.vault() / "export-records.jsonl", p.data() / "export-records.jsonl"); },
         calls([](const Place&) { return std::vector<Command>{{"list_export_records"}}; }),
         [](const Place&, const std::vector<json>& a) {
             EXPECT_EQ(a[0]["value"]["items"], json::array()) << a[0];
             EXPECT_EQ(a[0]["value"]["total"], 0) << a[0];
         }},
        {"logs is a link to a folder of root's logs (pruning, problem-log archive)",
         [](Place& p) { p.user_link(p.vault() / "logs", p.data() / "logs"); },
         calls([](const Place&) { return std::vector<Command>{{"export_problem_log"}}; }),
         [](const Place& p, const std::vector<json>& a) {
             ASSERT_EQ(a[0]["ok"], true) << a[0];
             const fs::path zip = a[0]["value"]["path"].get<std::string>();
             EXPECT_EQ(zip.parent_path(), p.desktop());
             struct stat st {};
             ASSERT_EQ(::stat(zip.c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, kUser) << "the archive is the user's";
         }},
        {"user-dirs.dirs names a folder only root may enter as the desktop",
         [](Place& p) {
             p.user_file(p.home() / ".config/user-dirs.dirs",
                         fmt::format("XDG_DESKTOP_DIR=\"{}\"\n", p.vault().string()));
         },
         calls([](const Place&) { return std::vector<Command>{{"bootstrap"}, {"export_problem_log"}}; }),
         [](const Place&, const std::vector<json>& a) {
             EXPECT_TRUE(failed_with(a[1], "写文件失败：")) << a[1];
         }},
        {"a folder whose engine/live.jsonl links to a file only root may read, given to resume_info",
         [](Place& p) {
             const fs::path s = p.home() / "20261214-120000-aaaa";
             fs::create_directories(s / "engine");
             Place::chown_to_user(s);
             Place::chown_to_user(s / "engine");
             p.user_file(s / "session.json", "{}");
             p.user_file(s / "scan-report.json", R"({"canceled": true, "cancel_point_percent": 10})");
             p.user_link(p.vault() / "live.jsonl", s / "engine/live.jsonl");
         },
         calls([](const Place& p) {
             return std::vector<Command>{{"resume_info", {{"session", (p.home() / "20261214-120000-aaaa").string()}}}};
         }),
         [](const Place&, const std::vector<json>& a) {
             EXPECT_TRUE(failed_with(a[0], "找不到上次的扫描会话")) << a[0];
         }},
        {"a hard link to a file of root's inside recovered.1 of her session, then resume_scan",
         [](Place& p) { p.insert_card("64M"); },
         resumed_after([](Place& p, const fs::path& session) {
             fs::create_directories(session / "recovered.1");
             fs::create_hard_link(p.shared(), session / "recovered.1" / "f0000999.jpg");
             fs::create_hard_link(p.shared(), session / "engine" / "extra.log");
             // A finished scan leaves no break point: hers, in the words PhotoRec writes.
             p.user_file(session / "engine" / "photorec.ses",
                         "#1797169009\n" + p.card_path() + " partition_none,255,blocksize,512,search,status=ext2_off,1\n");
         }),
         [](const Place& p, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 4u);
             EXPECT_EQ(a[2]["ok"], true) << a[2];
             EXPECT_EQ(a[3].value("exit_code", -1), 0) << a[3];
             // The hand-over gives her what root made in this run, not an inode with another name.
             struct stat st {};
             ASSERT_EQ(::stat(p.shared().c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, 0u);
             EXPECT_EQ(st.st_mode & 07777, 0666u);
             EXPECT_EQ(testsupport::read_file(p.shared()), "root's own settings\n");
             const fs::path session = a[3].value("session", "");
             for (const fs::path& mine : {session, session / "engine", session / "recovered.2", session / "session.json"})
                 EXPECT_EQ(owner_of(mine), kUser) << mine;
         },
         true},
        {"a disk with a file system root mounted, a file of root's in it, chosen and scanned",
         [](Place& p) { p.insert_disk_in_use(); },
         [](Place& p, testsupport::Invoker& shell) {
             std::vector<json> answers{shell.call("list_devices")};
             const std::string device = realdisks::drive_named(answers[0], p.disk_in_use());
             answers.push_back(shell.call("plan_target", {{"device", device}, {"parent", p.home().string()}}));
             answers.push_back(shell.call("start_scan", {{"device", device}, {"targetPath", answers[1]["value"]["target"]}}));
             if (answers.back().value("ok", false)) answers.push_back(shell.event("scan-done", 0, 120000));
             return answers;
         },
         [](const Place& p, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 4u) << json(a);
             const json d = realdisks::disk_named(a[0], p.disk_in_use());
             ASSERT_TRUE(d.is_object()) << a[0];
             EXPECT_EQ(d["in_use"], "mounted") << d;
             EXPECT_EQ(d["fingerprint"], nullptr) << d;
             EXPECT_TRUE(d["partitions"].empty()) << d;
             EXPECT_NE(a[3]["exit_code"], 0) << a[3];
             EXPECT_NE(a[3].value("tail", "").find("不能从这里读"), std::string::npos) << a[3];
             EXPECT_NE(a[3].value("tail", "").find("这块盘上有正在使用的文件系统"), std::string::npos) << a[3];
         },
         true},
        {"her own photorec.ses in her session, then resume_scan",
         [](Place& p) { p.insert_card("64M"); },
         resumed_after([](Place& p, const fs::path& session) {
             // Every file type switched off, a menu to stop in: none of it may reach root's PhotoRec.
             p.user_file(session / "engine" / "photorec.ses",
                         "#1797169009\n" + p.card_path() +
                             " partition_none,255,blocksize,512,fileopt,everything,disable,options,"
                             "keep_corrupted_file,expert,freespace,search,status=ext2_off,1,inter\n");
         }),
         [](const Place&, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 4u);
             EXPECT_EQ(a[2]["ok"], true) << a[2];
             const std::string tail = a[3].value("tail", "");
             const size_t at = tail.find("命令串  : /cmd ");
             ASSERT_NE(at, std::string::npos) << a[3];
             const std::string command = tail.substr(at, tail.find('\n', at) - at);
             EXPECT_NE(command.find("\"partition_none,255,blocksize,512,search,status=ext2_off,"), std::string::npos)
                 << command;
             for (const char* word : {"fileopt", "everything", "disable", "options", "expert", "freespace", "inter"})
                 EXPECT_EQ(command.find(word), std::string::npos) << word << " reached PhotoRec: " << command;
         },
         true},
        {"the planned save folder swapped for a link to a folder of root's after plan_target, then export",
         [](Place& p) { p.insert_card("64M"); },
         scanned_then([](Place& p, testsupport::Invoker& shell, const std::string& session, std::vector<json>& answers) {
             const json preview = shell.call("run_preview", {{"session", session}}, 300000);
             std::vector<std::string> files;
             for (const json& f : preview["value"]["files"]) files.push_back(f["rel"]);
             EXPECT_FALSE(files.empty()) << preview;
             const fs::path target = answers[0]["value"]["target"].get<std::string>();
             fs::remove_all(target);
             p.user_link(p.save() / "roots", target);
             answers.push_back(shell.call("export_files", {{"session", session}, {"dest", target}, {"files", files}}, 300000));
         }),
         [](const Place& p, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 3u);
             // Refused before a file was written; the page names the link from the engine's words.
             EXPECT_EQ(a[2]["value"]["code"], 3) << a[2];
             EXPECT_EQ(a[2]["value"]["ok"], 0) << a[2];
             EXPECT_TRUE(a[2]["value"].value("stderr", "").starts_with("✗ 保存位置的路径里有链接（快捷方式）")) << a[2];
             EXPECT_TRUE(fs::is_empty(p.save() / "roots")) << "the export wrote into root's folder";
         },
         true},
        {"a scan and its organize step in her save folder, then she removes the session",
         [](Place& p) { p.insert_card("64M"); },
         scanned_then([](Place&, testsupport::Invoker& shell, const std::string& session, std::vector<json>& answers) {
             answers.push_back(shell.call("run_preview", {{"session", session}}, 300000));
         }),
         [](const Place&, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 3u);
             ASSERT_EQ(a[2]["ok"], true) << a[2];
             EXPECT_EQ(a[2]["value"]["organize"]["phase"], "done") << a[2];
             const fs::path session = a[2]["value"]["session"].get<std::string>();
             ASSERT_TRUE(fs::exists(session / "index.json"));
             ASSERT_FALSE(fs::is_empty(session / "thumbs" / "recovered.1"));
             // Everything in it is hers, what the scan made and what the organize step made.
             const gid_t group = ::getpwuid(kUser)->pw_gid;
             struct stat st {};
             ASSERT_EQ(::lstat(session.c_str(), &st), 0);
             EXPECT_TRUE(st.st_uid == kUser && st.st_gid == group) << session << " " << st.st_uid << ":" << st.st_gid;
             for (auto it = fs::recursive_directory_iterator(session); it != fs::recursive_directory_iterator(); ++it) {
                 ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
                 EXPECT_TRUE(st.st_uid == kUser && st.st_gid == group)
                     << it->path() << " is " << st.st_uid << ":" << st.st_gid;
             }
             const auto removed = testsupport::run({"runuser", "-u", ::getpwuid(kUser)->pw_name, "--", "rm", "-rf", session});
             EXPECT_EQ(removed.exit_code, 0) << removed.err;
             EXPECT_FALSE(fs::exists(session)) << "she cannot remove her own session";
         },
         true},
        {"her index.json, after the organize step, names the whole card for every entry, then export",
         [](Place& p) { p.insert_card("64M"); },
         scanned_then([](Place& p, testsupport::Invoker& shell, const std::string& session, std::vector<json>& answers) {
             answers.push_back(shell.call("run_preview", {{"session", session}}, 300000));
             std::vector<std::string> files;
             for (const json& f : answers.back()["value"]["files"]) files.push_back(f["rel"]);
             EXPECT_FALSE(files.empty()) << answers.back();
             // Every entry as an oracle for what root reads: the card from its first byte, sealed as it was.
             const fs::path index = fs::path(session) / "index.json";
             json doc = json::parse(testsupport::read_file(index));
             for (json& f : doc["files"]) {
                 f["sector"] = 0;
                 f["len"] = 1 << 20;
             }
             p.user_file(index, doc.dump(2));
             const std::string dest = answers[0]["value"]["target"];
             answers.push_back(shell.call("check_recover", {{"session", session}, {"dest", dest}, {"files", files}}, 300000));
             answers.push_back(shell.call("export_files", {{"session", session}, {"dest", dest}, {"files", files}}, 300000));
         }),
         [](const Place&, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 5u);
             EXPECT_EQ(a[2]["value"]["organize"]["phase"], "done") << a[2];
             const std::string refused = "这次扫描的记录（index.json）在整理之后被改动过";
             EXPECT_TRUE(says(a[3], refused)) << a[3];
             EXPECT_TRUE(says(a[4], refused)) << a[4];
             const fs::path dest = a[0]["value"]["target"].get<std::string>();
             EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "the export went ahead";
         },
         true},
        {"her session names the disk the system runs from, for organize and then for export",
         [](Place& p) { p.insert_card("64M"); },
         scanned_then([](Place& p, testsupport::Invoker& shell, const std::string& session, std::vector<json>& answers) {
             // Her card's own fingerprint stays: what is refused is the disk, before any byte of it is read.
             const std::string card_name = json::parse(testsupport::read_file(fs::path(session) / "session.json"))["device"];
             name_device(p, fs::path(session) / "session.json", system_disk());
             answers.push_back(shell.call("run_preview", {{"session", session}}, 300000));
             // Why the step stopped is the session's own record of it.
             answers.push_back(json::parse(testsupport::read_file(fs::path(session) / "organize-state.json")));
             name_device(p, fs::path(session) / "session.json", card_name);
             answers.push_back(shell.call("run_preview", {{"session", session}}, 300000));
             std::vector<std::string> files;
             for (const json& f : answers.back()["value"]["files"]) files.push_back(f["rel"]);
             EXPECT_FALSE(files.empty()) << answers.back();
             for (const char* name : {"session.json", "index.json"}) name_device(p, fs::path(session) / name, system_disk());
             const std::string dest = answers[0]["value"]["target"];
             answers.push_back(shell.call("check_recover", {{"session", session}, {"dest", dest}, {"files", files}}, 300000));
             answers.push_back(shell.call("export_files", {{"session", session}, {"dest", dest}, {"files", files}}, 300000));
         }),
         [](const Place&, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 7u);
             const std::string refused = "不能从这里读：" + system_disk() + "\n这是装着系统的盘";
             EXPECT_EQ(a[2]["value"]["organize"]["phase"], "blocked") << a[2];
             EXPECT_TRUE(says(a[3]["reason"], refused)) << a[3];
             EXPECT_EQ(a[4]["value"]["organize"]["phase"], "done") << a[4];
             EXPECT_TRUE(says(a[5], refused)) << a[5];
             EXPECT_TRUE(says(a[6], refused)) << a[6];
             const fs::path dest = a[0]["value"]["target"].get<std::string>();
             EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "the export went ahead";
         },
         true, [] { return system_disk().empty() ? std::string("\"/\" is on no disk here") : std::string(); }},
        {"her session.json names another disk, with a size of 0 and that disk's fingerprint, for organize",
         [](Place& p) {
             p.insert_card("64M");
             p.insert_other_disk();
         },
         scanned_then([](Place& p, testsupport::Invoker& shell, const std::string& session, std::vector<json>& answers) {
             const json list = shell.call("list_devices");
             const json d = realdisks::disk_named(list, p.other_disk());
             EXPECT_TRUE(d.is_object()) << p.other_disk() << " is not listed: " << list;
             if (d.is_object()) {
                 const fs::path file = fs::path(session) / "session.json";
                 set_member(p, file, "device", realdisks::drive(d));
                 set_member(p, file, "disk_number", d["number"]);
                 set_member(p, file, "device_bytes", 0);
                 set_member(p, file, "fingerprint", d["fingerprint"]);
             }
             answers.push_back(shell.call("run_preview", {{"session", session}}, 300000));
             answers.push_back(json::parse(testsupport::read_file(fs::path(session) / "organize-state.json")));
         }),
         [](const Place&, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 4u);
             // Root compared nothing: her carved photo is neither checked nor gone.
             EXPECT_EQ(a[2]["value"]["organize"]["phase"], "blocked") << a[2];
             EXPECT_TRUE(says(a[3]["reason"], "这次扫描的记录（session.json）被改动过")) << a[3];
             EXPECT_EQ(a[3]["verified"], 0) << a[3];
             const fs::path session = a[2]["value"]["session"].get<std::string>();
             EXPECT_FALSE(fs::exists(session / "index.json"));
             EXPECT_FALSE(fs::is_empty(session / "recovered.1"));
         },
         true},
        {"the shell itself started as root for her, through pkexec and through sudo",
         [](Place&) {},
         [](Place& p, testsupport::Invoker&) {
             std::vector<json> answers;
             const std::string her = std::to_string(kUser);
             for (const testsupport::RunResult& r :
                  {testsupport::run({"setpriv", "--reuid=" + her, "--regid=" + her, "--clear-groups", p.pkexec().string(),
                                     LUMIVOR_INVOKE}),
                   testsupport::run({LUMIVOR_INVOKE}, {"SUDO_UID=" + her, "HOME=" + p.home().string()})})
                 answers.push_back({{"code", r.exit_code}, {"out", r.out}, {"err", r.err}});
             return answers;
         },
         [](const Place& p, const std::vector<json>& a) {
             for (const json& r : a) {
                 EXPECT_EQ(r["code"], 1) << r;
                 EXPECT_EQ(r["out"], "") << r;
                 EXPECT_NE(r["err"].get<std::string>().find("不能以 root 身份替其他用户运行"), std::string::npos) << r;
             }
             for (auto it = fs::recursive_directory_iterator(p.home()); it != fs::recursive_directory_iterator(); ++it)
                 EXPECT_NE(owner_of(it->path()), 0u) << it->path() << " is root's";
         }},
        {"kill -9 of the shell during a scan",
         [](Place& p) { p.insert_card("8G"); },
         [](Place& p, testsupport::Invoker& shell) {
             std::vector<json> answers;
             const std::string device = p.card_device(shell);
             answers.push_back(shell.call("plan_target", {{"device", device}, {"parent", p.save_place().string()}}));
             answers.push_back(shell.call("start_scan", {{"device", device}, {"targetPath", answers[0]["value"]["target"]}}));
             EXPECT_TRUE(shell.event("scan-progress", 0, 120000).is_object()) << "PhotoRec never got going";
             const std::vector<pid_t> tree = platform::process_tree(shell.pid());
             bool photorec = false;
             for (pid_t t : tree)
                 photorec |= testsupport::read_file("/proc/" + std::to_string(t) + "/comm").starts_with("photorec");
             EXPECT_TRUE(photorec) << "no PhotoRec under the shell";
             EXPECT_TRUE(fs::exists(p.data() / "scan.lock"));
             ::kill(shell.pid(), SIGKILL);
             const auto t0 = std::chrono::steady_clock::now();
             auto running = [&] {
                 size_t n = 0;
                 for (pid_t t : tree) {
                     if (t == shell.pid()) continue;
                     const std::string stat = testsupport::read_file("/proc/" + std::to_string(t) + "/stat");
                     const size_t close = stat.rfind(')');
                     n += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
                 }
                 return n;
             };
             while (running() > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             EXPECT_EQ(running(), 0u) << "an engine outlived the shell";
             EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
             // The next start takes over the lock the killed one left.
             testsupport::Invoker next = p.shell();
             answers.push_back(next.call("bootstrap"));
             EXPECT_FALSE(fs::exists(p.data() / "scan.lock")) << "the scan lock outlived the next start";
             return answers;
         },
         [](const Place& p, const std::vector<json>& a) {
             ASSERT_EQ(a.size(), 3u);
             EXPECT_EQ(a[2]["ok"], true) << a[2];
             struct stat st {};
             for (const fs::path& mine : {p.data(), p.data() / "logs"}) {
                 ASSERT_EQ(::stat(mine.c_str(), &st), 0) << mine;
                 EXPECT_EQ(st.st_uid, kUser) << mine;
             }
         },
         true},
    };
    return table;
}

class ElevatedAttack : public testing::TestWithParam<size_t> {};

TEST_P(ElevatedAttack, RootsFilesStayAsTheyWere) {
    SKIP_UNLESS(why_not());
    const Row& row = rows()[GetParam()];
    if (row.card) SKIP_UNLESS(why_no_card());
    if (row.why_not) SKIP_UNLESS(row.why_not());
    SCOPED_TRACE(row.name);
    Place place;
    row.plant(place);
    place.seal();
    std::vector<json> answers;
    std::vector<json> lines;
    {
        testsupport::Invoker shell = place.shell();
        const json rights = shell.call("relaunch");
        ASSERT_EQ(rights.value("ok", false), true) << rights;
        answers = row.drive(place, shell);
        shell.close_input();
        lines = shell.lines_when_ended();
    }
    for (const json& line : lines) EXPECT_EQ(line.dump().find(kSecret), std::string::npos) << line;
    place.expect_root_files_untouched();
    place.expect_nothing_leaked_to_user();
    if (row.check) row.check(place, answers);
}

INSTANTIATE_TEST_SUITE_P(Rows, ElevatedAttack, testing::Range(size_t(0), rows().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (char c : rows()[info.param].name) name += std::isalnum(uint8_t(c)) ? c : '_';
                             return fmt::format("{}_{}", info.param, name.substr(0, 48));
                         });

}  // namespace
