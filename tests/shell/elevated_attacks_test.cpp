// The shell elevated for an ordinary user, as pkexec starts it, against what that user's own programs
// can plant in the user's folders before the administrator types the password: links and hard links
// to root's files, folders only root may enter. lumivor-invoke runs as root with PKEXEC_UID=65534
// (nobody) and the environment pkexec leaves; nobody's home is a test folder (the password database is
// swapped in a mount namespace of the shell's own). Every row plants, runs commands, and then root's
// files must be exactly as they were, and nothing of theirs may show up in an answer, an event or a
// file of the user's.
//
// A row is {name, plant, commands, check}: add one for each new way in.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "tests/shell/invoker.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uid_t kUser = 65534;
// What root's files hold; it must never reach the user.
constexpr const char* kSecret = "ROOT-SECRET-7d1c";

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_tool("unshare"); !r.empty()) return r;
    if (testsupport::run({"unshare", "-m", "true"}).exit_code != 0) return "cannot make a mount namespace";
    if (::getpwuid(kUser) == nullptr) return "no user 65534";
    return "";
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
    void seal() { before_ = snapshot(vault()); }

    fs::path home() const { return t_ / "home"; }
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

    // lumivor-invoke as pkexec leaves it: a bare environment with PKEXEC_UID, root's HOME and the
    // configuration that names this build's engine (pkexec's own action names the installed one).
    testsupport::Invoker shell() {
        std::string passwd = testsupport::read_file("/etc/passwd");
        std::string with_home;
        for (const std::string& line : testsupport::lines_of(passwd)) {
            if (line.starts_with(fmt::format("{}:", ::getpwuid(kUser)->pw_name))) {
                auto f = split(line);
                f[5] = home().string();
                with_home += fmt::format("{}\n", fmt::join(f, ":"));
            } else {
                with_home += line + "\n";
            }
        }
        testsupport::write_file(t_ / "passwd", with_home);
        // Usage events go to a port where nothing listens: refused at once, after the identifier is made.
        testsupport::write_file(t_ / "config.json",
                                json{{"core_exe", SALVOR_BIN}, {"service_base", "http://127.0.0.1:9"}}.dump());
        const fs::path run = t_ / "run.sh";
        testsupport::write_file(
            run, fmt::format("#!/bin/sh\nexec unshare -m sh -c 'mount --bind {} /etc/passwd && exec env -i "
                             "PKEXEC_UID={} HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C "
                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin LUMIVOR_CONFIG={} {}'\n",
                             (t_ / "passwd").string(), kUser, (t_ / "config.json").string(), LUMIVOR_INVOKE));
        fs::permissions(run, fs::perms::owner_all);
        return testsupport::Invoker(run.string(), {});
    }

    // Root's files as they were before the row: existence, content, owner and mode.
    void expect_root_files_untouched() const {
        const auto after = snapshot(vault());
        for (const auto& [path, was] : before_) {
            auto now = after.find(path);
            if (now == after.end()) ADD_FAILURE() << path << " of root's is gone";
            else EXPECT_EQ(now->second, was) << path << " of root's changed";
        }
        for (const auto& [path, now] : after)
            if (!before_.count(path)) ADD_FAILURE() << path << " appeared among root's files: " << now;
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
    static std::map<std::string, std::string> snapshot(const fs::path& dir) {
        std::map<std::string, std::string> out;
        auto note = [&](const fs::path& p) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) return;
            std::string what = fmt::format("uid={} gid={} mode={:o}", st.st_uid, st.st_gid, st.st_mode);
            if (S_ISREG(st.st_mode)) what += " content=" + testsupport::read_file(p);
            out[p.string()] = what;
        };
        note(dir);
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
            note(it->path());
        return out;
    }

    testsupport::TempDir t_;
    std::map<std::string, std::string> before_;
};

struct Command {
    std::string name;
    json args = json::object();
};

struct Row {
    std::string name;
    std::function<void(Place&)> plant;
    std::function<std::vector<Command>(const Place&)> commands;
    // Anything beyond the common checks, given the answers in the commands' order.
    std::function<void(const Place&, const std::vector<json>&)> check;
};

bool failed_with(const json& answer, const std::string& start) {
    return answer.value("ok", true) == false && answer.value("error", "").starts_with(start);
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"the data folder is a link to a folder only root may enter",
         [](Place& p) {
             fs::remove(p.data());
             p.user_link(p.vault(), p.data());
         },
         [](const Place&) {
             return std::vector<Command>{{"bootstrap"}, {"accept_agreement"}, {"list_export_records"}};
         },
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
         [](const Place&) { return std::vector<Command>{{"report_event", {{"name", "launch"}}}}; },
         [](const Place&, const std::vector<json>& a) { EXPECT_EQ(a[0]["value"]["ok"], false) << a[0]; }},
        {"agreement.json is a hard link to a file of root's",
         [](Place& p) { fs::create_hard_link(p.vault() / "agreement.json", p.data() / "agreement.json"); },
         [](const Place&) { return std::vector<Command>{{"bootstrap"}, {"accept_agreement"}}; },
         [](const Place&, const std::vector<json>& a) {
             EXPECT_EQ(a[0]["value"]["agreement_accepted"], false) << a[0];
             EXPECT_TRUE(failed_with(a[1], "记录同意状态失败：")) << a[1];
         }},
        {"export-records.jsonl is a link to a file only root may read",
         [](Place& p) { p.user_link(p.vault() / "export-records.jsonl", p.data() / "export-records.jsonl"); },
         [](const Place&) { return std::vector<Command>{{"list_export_records"}}; },
         [](const Place&, const std::vector<json>& a) {
             EXPECT_EQ(a[0]["value"]["items"], json::array()) << a[0];
             EXPECT_EQ(a[0]["value"]["total"], 0) << a[0];
         }},
        {"logs is a link to a folder of root's logs (pruning, problem-log archive)",
         [](Place& p) { p.user_link(p.vault() / "logs", p.data() / "logs"); },
         [](const Place&) { return std::vector<Command>{{"export_problem_log"}}; },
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
         [](const Place&) { return std::vector<Command>{{"bootstrap"}, {"export_problem_log"}}; },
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
         [](const Place& p) {
             return std::vector<Command>{{"resume_info", {{"session", (p.home() / "20261214-120000-aaaa").string()}}}};
         },
         [](const Place&, const std::vector<json>& a) {
             EXPECT_TRUE(failed_with(a[0], "找不到上次的扫描会话")) << a[0];
         }},
    };
    return table;
}

class ElevatedAttack : public testing::TestWithParam<size_t> {};

TEST_P(ElevatedAttack, RootsFilesStayAsTheyWere) {
    SKIP_UNLESS(why_not());
    const Row& row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    Place place;
    row.plant(place);
    place.seal();
    std::vector<json> answers;
    std::vector<json> lines;
    {
        testsupport::Invoker shell = place.shell();
        for (const Command& c : row.commands(place)) answers.push_back(shell.call(c.name, c.args));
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
