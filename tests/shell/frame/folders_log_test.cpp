// The data folder, the desktop folder and the application log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "base/timestamp.h"
#include "shell/frame/applog.h"
#include "shell/frame/folders.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Sets environment variables for one test and puts the old values back.
class Env {
public:
    // A null value unsets the variable, so a test can also cover the case where it is missing.
    // Call it as often as needed for one name; the destructor goes back to the state before the
    // first call.
    void set(const char* name, const char* value) {
        // Only the first call for a name saves its value. A second one would save what the test
        // itself had set, and the destructor would then restore that.
        if (!saved_.count(name)) {
            // The old value is copied into a string before setenv runs, because the pointer from
            // getenv may not outlive a change to the variable.
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Env() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    // An empty optional marks a variable that did not exist, which is restored by unsetting it and
    // not by setting it to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Directory iteration has no fixed order, so the names go into a sorted set. A missing folder
// throws, which fails the test that expected it.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace

TEST(DataFolder, FromTheEnvironment) {
    // Declared before the Env, so the variables are put back before the folder they point to is
    // removed.
    testsupport::TempDir tmp;
    Env env;
    env.set("HOME", tmp.path().c_str());
    env.set("XDG_DATA_HOME", (tmp.path() / "data").c_str());
    EXPECT_EQ(shell::app_data_dir(), tmp.path() / "data/Lumivor恢复");
    EXPECT_EQ(shell::logs_dir(), tmp.path() / "data/Lumivor恢复/logs");
    // Empty, blank and relative values all count as not set, and the path falls back to
    // .local/share under HOME.
    for (const char* unusable : {"", " \t", "relative/data"}) {
        env.set("XDG_DATA_HOME", unusable);
        EXPECT_EQ(shell::app_data_dir(), tmp.path() / ".local/share/Lumivor恢复") << '"' << unusable << '"';
    }
    env.set("XDG_DATA_HOME", nullptr);
    env.set("HOME", " ");
    EXPECT_EQ(shell::app_data_dir(), fs::path(SHELL_TEST_DIR));  // the program's own folder
}

TEST(DesktopFolder, UserDirsThenDesktopThenHome) {
    testsupport::TempDir tmp;
    Env env;
    env.set("HOME", tmp.path().c_str());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());
    EXPECT_EQ(shell::desktop_dir(), tmp.path());  // no desktop folder: the home stands in
    fs::create_directory(tmp.path() / "Desktop");
    EXPECT_EQ(shell::desktop_dir(), tmp.path() / "Desktop");
    fs::create_directory(tmp.path() / "cfg");
    write_file(tmp.path() / "cfg/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    EXPECT_EQ(shell::desktop_dir(), tmp.path() / "Desktop");  // named but missing
    fs::create_directory(tmp.path() / "桌面");
    EXPECT_EQ(shell::desktop_dir(), tmp.path() / "桌面");
    // A FIFO in its place is passed over at once, never waited on.
    fs::remove(tmp.path() / "cfg/user-dirs.dirs");
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open here would
    // hang the test. With no file to name 桌面, the answer is Desktop again although 桌面 still
    // exists.
    ASSERT_EQ(::mkfifo((tmp.path() / "cfg/user-dirs.dirs").c_str(), 0644), 0);
    EXPECT_EQ(shell::desktop_dir(), tmp.path() / "Desktop");
    // The home stands in only if it exists; a missing or unset home gives an empty path.
    env.set("HOME", (tmp.path() / "gone").c_str());
    EXPECT_EQ(shell::desktop_dir(), fs::path());
    env.set("HOME", nullptr);
    EXPECT_EQ(shell::desktop_dir(), fs::path());
}

TEST(AppLog, LineFormatAndDayFile) {
    testsupport::TempDir tmp;
    const fs::path logs = tmp.path() / "d/logs";
    // Neither d nor logs exists yet, so the entry has to create both levels.
    shell::app_log_into(logs, "scan", "第一行\n第二行");
    auto names = names_in(logs);
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(app-\d{8}\.log)"))) << name;
    const std::string text = read_file(logs / name);
    std::smatch m;
    // The line break inside the message is kept as it is, and only the first line carries the time
    // and the tag.
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T\d\d:\d\d:\d\d \[scan\] 第一行\n第二行\n)")))
        << text;
    // The file name and the entry must agree on the day: an entry of 2026-12-13 belongs in
    // app-20261213.log.
    EXPECT_EQ(name, "app-" + m[1].str() + m[2].str() + m[3].str() + ".log");
    EXPECT_TRUE(std::regex_match(lumivor::local_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

    // The folder removed while the shell runs: the next entry brings it back.
    fs::remove_all(tmp.path() / "d");
    shell::app_log_into(logs, "boot", "again");
    EXPECT_EQ(names_in(logs).size(), 1u);
}

TEST(AppLog, PruningKeepsTheSevenNewest) {
    struct Case {
        int dated;
        int left;
    } cases[] = {{6, 7}, {7, 7}, {9, 7}};  // plus today's file written by the entry
    // With 9 old files and today's there are 10, so the three oldest go: 20000100 to 20000102.
    // With 6 there are exactly seven and nothing is removed.
    for (const auto& c : cases) {
        testsupport::TempDir tmp;
        for (int i = 0; i < c.dated; ++i) write_file(tmp.path() / ("app-2000010" + std::to_string(i) + ".log"), "");
        shell::app_log_into(tmp.path(), "boot", "x");
        int dated = 0;
        for (const auto& n : names_in(tmp.path())) dated += n.starts_with("app-");
        EXPECT_EQ(dated, c.left) << c.dated;
        if (c.dated == 9) {
            EXPECT_FALSE(fs::exists(tmp.path() / "app-20000101.log"));
            EXPECT_TRUE(fs::exists(tmp.path() / "app-20000103.log"));
        }
    }
    // Only app-*.log counts; app-notes.log sorts after the dates and survives them.
    testsupport::TempDir tmp;
    for (int i = 0; i < 8; ++i) write_file(tmp.path() / ("app-2000010" + std::to_string(i) + ".log"), "");
    for (const char* other : {"app-notes.log", "APP-20000101.LOG", "app-20000101.txt", "notes.log"})
        write_file(tmp.path() / other, "");
    // Nine names match here, eight dates and app-notes.log. The notes file takes one of the seven
    // places, so only 02 to 07 stay and two dated files go.
    shell::prune_logs(tmp.path());
    auto names = names_in(tmp.path());
    EXPECT_EQ(names.count("app-20000100.log") + names.count("app-20000101.log"), 0u);
    for (const char* kept : {"app-notes.log", "APP-20000101.LOG", "app-20000101.txt", "notes.log", "app-20000102.log"})
        EXPECT_EQ(names.count(kept), 1u) << kept;
}

TEST(AppLog, NeverWritesThroughAPlantedLink) {
    testsupport::TempDir tmp;
    const fs::path logs = tmp.path() / "logs";
    fs::create_directory(logs);
    write_file(tmp.path() / "victim", "keep");
    // Builds the name the logger will pick, for example 2026-12-13 cut from the timestamp becomes
    // app-20261213.log.
    const std::string today =
        "app-" + std::regex_replace(lumivor::local_timestamp().substr(0, 10), std::regex("-"), "") + ".log";
    fs::create_symlink(tmp.path() / "victim", logs / today);
    shell::app_log_into(logs, "boot", "x");
    EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
    // A FIFO in its place neither hangs the entry nor takes it.
    fs::remove(logs / today);
    // A blocking open for writing would wait for a reader that never comes, so returning from the
    // next call is itself the check.
    ASSERT_EQ(::mkfifo((logs / today).c_str(), 0600), 0);
    shell::app_log_into(logs, "boot", "x");
}

TEST(AppLog, ConcurrentWritersNeverInterleave) {
    testsupport::TempDir tmp;
    const std::string payload(3000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it; the rest can go by
        // reference since all threads are joined before it leaves scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) shell::app_log_into(tmp.path(), "scan", std::to_string(t) + payload);
        });
    }
    for (auto& th : threads) th.join();
    auto names = names_in(tmp.path());
    size_t lines = 0;
    // Every file is read, so entries split over two day files at midnight still add up.
    for (const auto& n : names) {
        for (const auto& line : testsupport::lines_of(read_file(tmp.path() / n))) {
            ++lines;
            // Each entry is one digit and 3000 x. A piece of another entry inside it would break
            // the pattern, and a lost or split one would change the total of 8 times 100.
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+ \[scan\] \dx{3000})"))) << line.substr(0, 60);
        }
    }
    EXPECT_EQ(lines, 800u);
}
