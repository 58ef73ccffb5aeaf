// The problem-log archive: its bytes as a standard reader sees them (unzip -t and Python's zipfile,
// field by field), which logs it takes, and how it is written onto a desktop it does not trust.
#include "shell/services/problemzip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/card/sha256.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;
using testsupport::write_file;

json describe(const fs::path& zip) {
    auto r = testsupport::run({"python3", ZIPCHECK_PY, zip.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
}

std::vector<std::string> names_of(const json& d) {
    std::vector<std::string> names;
    for (const auto& e : d["entries"]) names.push_back(e["name"]);
    return names;
}

// The fields of a ZIP entry's time and date, as its date_time (year, month, day, hour, minute, second).
json dos_fields(const json& date_time) {
    const auto f = [&](size_t i) { return date_time[i].get<unsigned>(); };
    return json({(f(3) << 11) | (f(4) << 5) | (f(5) / 2), ((f(0) - 1980) << 9) | (f(1) << 5) | f(2)});
}

// Seconds since the epoch of a local date_time.
std::time_t local_seconds(const json& date_time) {
    std::tm tm{};
    tm.tm_year = date_time[0].get<int>() - 1900;
    tm.tm_mon = date_time[1].get<int>() - 1;
    tm.tm_mday = date_time[2];
    tm.tm_hour = date_time[3];
    tm.tm_min = date_time[4];
    tm.tm_sec = date_time[5];
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Local time in China for one scope: eight hours ahead of UTC, all year.
struct ChinaTime {
    ChinaTime() : old(std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt) {
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    ~ChinaTime() {
        if (old) ::setenv("TZ", old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> old;
};

void set_written(const fs::path& file, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

fs::path write_zip(const fs::path& desktop, const fs::path& logs, const std::vector<shell::Section>& sections) {
    auto r = shell::write_problem_log_zip(desktop, logs, sections);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : fs::path();
}

TEST(ProblemLogZip, EveryEntryIsStoredAndDatedAsAStandardReaderExpects) {
    TempDir tmp;
    const fs::path logs = tmp / "logs", desktop = tmp / "桌面";
    fs::create_directories(logs);
    fs::create_directories(desktop);
    for (int day = 26; day <= 28; ++day) write_file(logs / ("app-2026-11-" + std::to_string(day) + ".log"), "day " + std::to_string(day) + "\n");
    // Day logs of 3 MiB: the archive keeps their newest 2 MiB, from the first whole line on. Lines of 64
    // bytes make the newest 2 MiB begin exactly at a line, which stays.
    std::string even, uneven;
    for (int n = 0; even.size() < (3u << 20); ++n) {
        std::string line = "08:30:12 [scan] 第 " + std::to_string(100000 + n) + " 行";
        even += line + std::string(63 - line.size(), ' ') + "\n";
    }
    for (int n = 0; uneven.size() < (3u << 20); ++n) uneven += "08:30:12 [scan] 第 " + std::to_string(n) + " 行\n";
    write_file(logs / "app-2026-11-30.log", even);
    write_file(logs / "app-2026-11-29.log", uneven);
    const std::string newest_even = even.substr(even.size() - 2097152);
    const size_t cut_at = uneven.size() - 2097152;
    ASSERT_NE(uneven[cut_at - 1], '\n') << "the newest 2 MiB of this one begin inside a line";
    const std::string newest_uneven = uneven.substr(uneven.find('\n', cut_at) + 1);
    write_file(logs / "notes.LOG", "ignored: the extension is compared as written");
    // Each log is dated when it was last written, in her local time: 2026-11-30 01:02:03 UTC is 09:02:02
    // in China (the format counts two-second steps); 20:30 UTC on the 29th is already the 30th there; a
    // time before 1980, which the format cannot hold, is its first day.
    const ChinaTime china;
    set_written(logs / "app-2026-11-30.log", 1796000523);
    set_written(logs / "app-2026-11-29.log", 1795984200);
    set_written(logs / "app-2026-11-28.log", 0);

    const std::time_t before = std::time(nullptr);
    const fs::path zip = write_zip(desktop, logs, {{"环境", "产品: Lumivor·恢复 0.8.7\n"}, {"设备", ""}, {"崩溃", "bad \xff line\n"}});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(zip.parent_path(), desktop);
    const std::string name = zip.filename().string();
    EXPECT_EQ(name.rfind("Lumivor·恢复-问题日志-", 0), 0u);
    EXPECT_EQ(name.size(), std::string("Lumivor·恢复-问题日志-2026-11-30-08-30-12.zip").size()) << name;

    auto t = testsupport::run({"unzip", "-t", zip.string()});
    EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
    // Debian's unzip shows the Chinese names as they are, and unpacks them as plain files she can read.
    const auto listed = testsupport::run({"unzip", "-l", zip.string()});
    for (const char* entry : {" 环境.txt\n", " 设备.txt\n", " 崩溃.txt\n"})
        EXPECT_NE(listed.out.find(entry), std::string::npos) << entry << listed.out;
    const fs::path unpacked = tmp / "unpacked";
    EXPECT_EQ(testsupport::run({"unzip", "-q", zip.string(), "-d", unpacked.string()}).exit_code, 0);
    struct stat st {};
    ASSERT_EQ(::stat((unpacked / "设备.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0444, 0444u);

    const json d = describe(zip);
    EXPECT_TRUE(d["testzip"].is_null());
    ASSERT_EQ(names_of(d), (std::vector<std::string>{"logs/app-2026-11-30.log", "logs/app-2026-11-29.log",
                                                     "logs/app-2026-11-28.log", "环境.txt", "设备.txt", "崩溃.txt"}));
    const std::vector<json> written = {json::parse("[2026,11,30,9,2,2]"), json::parse("[2026,11,30,4,30,0]"),
                                       json::parse("[1980,1,1,0,0,0]")};
    const std::vector<std::string> data = {newest_even, newest_uneven, "day 28\n", "产品: Lumivor·恢复 0.8.7\n",
                                           "", "bad \xEF\xBF\xBD line\n"};
    for (size_t i = 0; i < data.size(); ++i) {
        const json& e = d["entries"][i];
        SCOPED_TRACE(e["name"].get<std::string>());
        EXPECT_EQ(e["flag_bits"], 0x800);
        EXPECT_EQ(e["compress_type"], 0);
        if (i < written.size()) {
            EXPECT_EQ(e["date_time"], written[i]);
        } else {
            // The sections are written as the archive is made.
            EXPECT_GE(local_seconds(e["date_time"]), before - 2) << e["date_time"];
            EXPECT_LE(local_seconds(e["date_time"]), after) << e["date_time"];
        }
        EXPECT_EQ(e["create_version"], 20);
        EXPECT_EQ(e["create_system"], 3) << "made on Unix";
        EXPECT_EQ(e["extract_version"], 20);
        EXPECT_EQ(e["extra"], "");
        EXPECT_EQ(e["comment"], "");
        EXPECT_EQ(e["external_attr"], 0100644u << 16);
        EXPECT_TRUE(e["crc_ok"]);
        EXPECT_EQ(e["size"], data[i].size());
        EXPECT_EQ(e["compress_size"], data[i].size());
        EXPECT_EQ(e["sha256"], salvor::sha256_hex(data[i]));
        // signature, version, flags, method, time, date, CRC, sizes, extra length, name
        const json when = dos_fields(e["date_time"]);
        EXPECT_EQ(e["local"], json({0x04034B50, 20, 0x800, 0, when[0], when[1], e["crc"], data[i].size(), data[i].size(), 0,
                                    e["name"]}));
    }
    EXPECT_EQ(d["entries"][4]["crc"], 0);
}

TEST(ProblemLogZip, WhatTheLogFolderHoldsDecidesTheLogEntries) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& logs, const fs::path& tmp)> make;  // nullptr: no log folder
        std::vector<shell::Section> sections;
        std::vector<std::string> names;
    };
    auto daily = [](const fs::path& logs) {
        fs::create_directories(logs);
        for (int day = 26; day <= 30; ++day) write_file(logs / ("app-2026-11-" + std::to_string(day) + ".log"), "x\n");
    };
    const std::vector<Case> cases = {
        {"no folder, no sections", nullptr, {}, {"empty.txt"}},
        {"no folder, three sections", nullptr, {{"环境", "a"}, {"设备", "b"}, {"崩溃", "c"}}, {"环境.txt", "设备.txt", "崩溃.txt"}},
        {"a folder named old.log takes the first place",
         [&](const fs::path& logs, const fs::path&) {
             daily(logs);
             fs::create_directories(logs / "old.log");
         },
         {},
         {"logs/app-2026-11-30.log", "logs/app-2026-11-29.log"}},
        {"a FIFO and a link among the newest are left out",
         [&](const fs::path& logs, const fs::path& tmp) {
             daily(logs);
             ASSERT_EQ(::mkfifo((logs / "app-2026-12-02.log").c_str(), 0644), 0);
             write_file(tmp / "secret", "not for the archive");
             fs::create_symlink(tmp / "secret", logs / "app-2026-12-01.log");
         },
         {},
         {"logs/app-2026-11-30.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        if (c.make) c.make(tmp / "logs", tmp.path());
        const fs::path zip = write_zip(tmp.path(), tmp / "logs", c.sections);
        const json d = describe(zip);
        EXPECT_EQ(names_of(d), c.names);
        if (c.names == std::vector<std::string>{"empty.txt"}) {
            EXPECT_EQ(d["entries"][0]["crc"], 0xAF4D630Du);
            EXPECT_EQ(d["entries"][0]["size"], 7);
        }
    }
}

TEST(ProblemLogZip, TheArchiveReplacesWhateverHasItsNameAndNeverWritesThroughIt) {
    TempDir tmp;
    auto missing = shell::write_problem_log_zip(tmp / "no-desktop", tmp / "logs", {{"环境", "a"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "找不到桌面目录");
    EXPECT_FALSE(fs::exists(tmp / "no-desktop"));

    // Links planted under the names of this second and the next ones.
    const fs::path desktop = tmp / "desktop";
    fs::create_directories(desktop);
    write_file(tmp / "victim", "keep");
    const fs::path first = write_zip(desktop, tmp / "logs", {{"环境", "a"}});
    fs::remove(first);
    const std::string stem = first.filename().string().substr(0, first.filename().string().size() - 6);
    for (int s = 0; s < 60; ++s) {
        char tail[8];
        std::snprintf(tail, sizeof tail, "%02d.zip", s);
        fs::create_symlink(tmp / "victim", desktop / (stem + tail));
    }
    const fs::path again = write_zip(desktop, tmp / "logs", {{"环境", "b"}});
    EXPECT_EQ(testsupport::read_file(tmp / "victim"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(again)));
    EXPECT_EQ(describe(again)["entries"][0]["sha256"], salvor::sha256_hex("b"));
    size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(desktop))
        leftovers += e.path().filename().string().ends_with(".tmp");
    EXPECT_EQ(leftovers, 0u);
}

}  // namespace
