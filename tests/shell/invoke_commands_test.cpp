// The commands through lumivor-invoke with the fake engine: what the page sends is checked before an
// engine starts, one organize run per session, one export at a time, and the export outcomes.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/shell/fake.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint64_t GiB = 1073741824;

struct Shell {
    testsupport::TempDir dir;
    std::string t;
    std::map<int, json> answers;
    std::vector<json> events;

    Shell() {
        t = fs::canonical(dir.path()).string();
        fs::create_directories(t + "/d");
        testsupport::write_file(t + "/config.json", json{{"core_exe", fake::engine}}.dump());
    }

    // The device list: disk 1 is the card; D is a fixed volume rooted in this test's folder.
    json list() const {
        return {{"disks", json::array({{{"number", 1}, {"size", 4 * GiB}}})},
                {"volumes", json::array({{{"letter", "D"}, {"disk_number", 2}, {"fs", "ext4"}, {"total_bytes", 50 * GiB},
                                          {"free_bytes", 20 * GiB}, {"drive_type", 3}, {"root", t + "/d"}}})}};
    }

    // Runs lumivor-invoke on the groups of lines, a second apart (the first group's answers have come by
    // then); the answers by id and the events.
    void run(const std::vector<std::vector<json>>& groups) {
        std::string script = "{ ";
        for (size_t g = 0; g < groups.size(); ++g) {
            std::string input;
            for (const auto& l : groups[g]) input += l.dump() + "\n";
            testsupport::write_file(t + "/in" + std::to_string(g), input);
            script += (g > 0 ? "sleep 1; cat \"$1\"/in" : "cat \"$1\"/in") + std::to_string(g) + "; ";
        }
        script += "} | exec \"$0\"";
        auto r = testsupport::run({"/bin/sh", "-c", script, LUMIVOR_INVOKE, t},
                                  {"LUMIVOR_CONFIG=" + t + "/config.json", "HOME=" + t + "/home",
                                   "XDG_DATA_HOME=" + t + "/data", "PKEXEC_UID="});
        for (const auto& line : testsupport::lines_of(r.out)) {
            json j = json::parse(line);
            if (j.contains("id") && j["id"].is_number()) answers[j["id"].get<int>()] = j;
            if (j.contains("event")) events.push_back(j);
        }
    }
};

json cmd(int id, const std::string& name, json args = json::object()) {
    return {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
}

}  // namespace

TEST(CommandsE2E, UnlistedDeviceAndUnplannedSessionAreRefused) {
    Shell sh;
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})}});
    const std::string outside = sh.t + "/d/elsewhere/20261213-101010-abcd1234";
    fs::create_directories(outside);
    testsupport::write_file(outside + "/session.json", "{}");
    sh.run({{cmd(1, "start_scan", {{"device", "\\\\.\\PhysicalDrive2"}}),
            cmd(2, "start_scan", {{"device", "/dev/sda"}}),
            cmd(3, "resume_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"session", outside}}),
            cmd(4, "resume_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"session", sh.t + "/d/new-session"}}),
            cmd(5, "resume_scan", {{"device", "--device"}, {"session", outside}})}});
    EXPECT_EQ(sh.answers[1]["error"], "没有找到这张存储卡，请重新选择。");
    EXPECT_EQ(sh.answers[2]["error"], "没有找到这张存储卡，请重新选择。");
    EXPECT_EQ(sh.answers[3]["error"], "找不到上次的扫描会话（可能被清理掉了）");
    EXPECT_EQ(sh.answers[4]["error"], "找不到上次的扫描会话（可能被清理掉了）");
    EXPECT_EQ(sh.answers[5]["error"], "没有找到这张存储卡，请重新选择。");
    EXPECT_FALSE(fs::exists(sh.t + "/d/new-session"));
    // Only device lists ran: no scan engine for any of them.
    for (const auto& r : s.records())
        if (r.contains("argv")) {
            EXPECT_EQ(r["argv"][0], "list") << r.dump();
        }
}

TEST(CommandsE2E, PreviewsOfOneSessionNeverOverlap) {
    Shell sh;
    const json report = {{"files", json::array()}, {"source_dir", "x"}};
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"organize-status", json::array({{{"out", R"({"ok":true,"phase":"done"})"}}})},
                                  {"preview", json::array({{{"sleep_ms", 600}},
                                                           {{"replace", "preview-report.json"}, {"text", report.dump()}}})}});
    // A session inside the planned work folder, as a scan would have left it.
    const std::string session = sh.t + "/d/.lvwork/20261213-101010-abcd1234";
    fs::create_directories(session);
    testsupport::write_file(session + "/session.json", "{}");
    sh.run({{cmd(1, "plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d"}})},
            {cmd(2, "run_preview", {{"session", session}}), cmd(3, "run_preview", {{"session", session}})}});
    ASSERT_TRUE(sh.answers[1]["ok"]) << sh.answers[1].dump();
    ASSERT_TRUE(sh.answers[2]["ok"]) << sh.answers[2].dump();
    EXPECT_EQ(sh.answers[2]["value"], sh.answers[3]["value"]);
    int previews = 0;
    for (const auto& r : s.records())
        if (r.contains("argv") && r["argv"][0] == "preview") ++previews;
    EXPECT_EQ(previews, 1);
}

TEST(CommandsE2E, ExportChecksAndOutcomes) {
    Shell sh;
    const std::string session = sh.t + "/d/.lvwork/20261213-101010-abcd1234";
    fs::create_directories(session);
    testsupport::write_file(session + "/session.json", "{}");
    const std::string dest = sh.t + "/d/本次恢复";
    // A refusal before the first file: the engine's message alone, exit 1, no rows, no manifest.
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"export", json::array({{{"sleep_ms", 500}},
                                                          {{"err", "这张卡不是本次扫描的卡。"}},
                                                          {{"exit", 1}}})}});
    sh.run({{cmd(1, "plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d"}})},
            {cmd(2, "export_files", {{"session", session}, {"dest", sh.t + "/d"}, {"files", {"a.jpg"}}}),
            cmd(3, "check_recover", {{"session", session}, {"dest", "/etc"}, {"files", {"a.jpg"}}}),
            cmd(4, "export_files", {{"session", session}, {"dest", dest}, {"files", {"a.jpg"}}}),
            cmd(5, "export_files", {{"session", session}, {"dest", dest}, {"files", {"b.jpg"}}})}});
    ASSERT_TRUE(sh.answers[1]["ok"]) << sh.answers[1].dump();
    EXPECT_EQ(sh.answers[1]["value"]["target"], dest);
    EXPECT_EQ(sh.answers[2]["error"], "这个位置无法保存文件，请换一个文件夹。");
    EXPECT_EQ(sh.answers[3]["value"], (json{{"kind", "target"}, {"message", "这个位置无法保存文件，请换一个文件夹。"}, {"ok", false}}));
    // Two exports at once: one runs (and is refused by the engine before copying), the other is refused.
    std::vector<std::string> errors = {sh.answers[4].value("error", ""), sh.answers[5].value("error", "")};
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"正在恢复文件，请等这一次结束后再试。", "这张卡不是本次扫描的卡。"}));
}

TEST(CommandsE2E, RelaunchWithoutAnAgentKeepsTheShell) {
    // pkexec as an ordinary user with no polkit agent running: not allowed, and the program goes on.
    SKIP_UNLESS(testsupport::why_no_tool("pkexec"));
    testsupport::TempDir dir;
    const std::string t = fs::canonical(dir.path()).string();
    fs::permissions(t, fs::perms(0777));
    testsupport::write_file(t + "/in0", json{{"id", 1}, {"cmd", "relaunch"}}.dump() + "\n");
    testsupport::write_file(t + "/in1", json{{"id", 2}, {"cmd", "bootstrap"}}.dump() + "\n");
    const std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    auto r = testsupport::run({"/bin/sh", "-c", "{ cat \"$1\"/in0; sleep 2; cat \"$1\"/in1; } | exec " + as_user +
                                                    "env HOME=\"$1\" XDG_DATA_HOME=\"$1\"/data \"$0\"",
                               LUMIVOR_INVOKE, t});
    std::map<int, json> answers;
    for (const auto& line : testsupport::lines_of(r.out)) {
        json j = json::parse(line);
        if (j.contains("id")) answers[j["id"].get<int>()] = j;
    }
    const std::string error = answers[1].value("error", "");
    EXPECT_TRUE(error == "没有拿到管理员权限（code=126）" || error == "没有拿到管理员权限（code=127）") << error;
    EXPECT_EQ(answers[2]["ok"], true) << r.out;
    EXPECT_EQ(testsupport::lines_of(r.out).back(), R"({"exit":0})");
}
