// The commands through lumivor-invoke with the fake engine: what the page sends is checked before an
// engine starts, one organize run per session, one export at a time; and what an export's outcome
// makes of the log line and the history.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/commands/exportoutcome.h"
#include "shell/commands/targetplan.h"
#include "shell/runner/devicelist.h"
#include "tests/shell/fake.h"
#include "tests/shell/invoker.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Shell : fake::Desk {
    std::map<int, json> answers;

    // A session inside the planned work folder, as a scan would have left it.
    std::string planned_session() const {
        const std::string session = t + "/d/.lvwork/20261213-101010-abcd1234";
        fs::create_directories(session);
        testsupport::write_file(session + "/session.json", "{}");
        return session;
    }

    // Plans the target on D, which the commands on sessions and destinations check against.
    json plan(int id) const {
        return {{"id", id}, {"cmd", "plan_target"}, {"args", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", t + "/d"}}}};
    }

    // Runs lumivor-invoke on the groups of commands: a group's commands go out together, the next group
    // once all of them have answered. The answers by id.
    void run(const std::vector<std::vector<json>>& groups, std::vector<std::string> extra_env = {}) {
        testsupport::Invoker shell(LUMIVOR_INVOKE, env(std::move(extra_env)));
        for (const auto& group : groups) {
            for (const auto& c : group) shell.send(c);
            for (const auto& c : group) answers[c["id"].get<int>()] = shell.answer(c["id"]);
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

// What she reads when a place went away: a chosen folder that is not there, one session cleaned out of
// its work folder, and a save disk unplugged after the scan (its whole work folder gone with it), which
// plugging back in cures: every command on the session says that, not that it was cleaned.
TEST(CommandsE2E, WordsForPlacesThatWentAway) {
    Shell sh;
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})}});
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    const json missing = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d/gone"}});
    EXPECT_EQ(missing["error"], shell::kFolderGone) << missing.dump();
    const json plan = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d"}});
    ASSERT_TRUE(plan["ok"]) << plan.dump();
    const std::string dest = plan["value"]["target"];
    std::string session = sh.planned_session();
    auto error_of = [&](const char* name) {
        return shell.call(name, {{"session", session}, {"dest", dest}, {"files", {"a.jpg"}}})["error"];
    };
    fs::remove_all(session);
    EXPECT_EQ(error_of("check_recover"), "找不到上次的扫描会话（可能被清理掉了）");

    session = sh.planned_session();
    fs::remove_all(sh.t + "/d/.lvwork");
    const std::string gone = "保存扫描结果的盘不见了（" + sh.t + "/d），可能被拔出了。扫描结果还在那块盘上：请把它插回电脑，再点「重试」。";
    for (const char* name : {"check_recover", "export_files", "run_preview", "resume_info"})
        EXPECT_EQ(error_of(name), gone) << name;
    // Back in, the session is there again.
    session = sh.planned_session();
    EXPECT_EQ(shell.call("resume_info", {{"session", session}})["ok"], true);
    // Each refusal is in the log whole, as the page got it.
    std::string log;
    for (const auto& f : fs::directory_iterator(sh.t + "/data/Lumivor恢复/logs")) log += testsupport::read_file(f.path());
    EXPECT_NE(log.find("[target] plan_target 未完成：" + std::string(shell::kFolderGone)), std::string::npos) << log;
    EXPECT_NE(log.find("[export] check_recover 未完成：" + gone), std::string::npos) << log;
    for (const auto& r : s.records())
        if (r.contains("argv")) {
            EXPECT_EQ(r["argv"][0], "list") << r.dump();
        }
}

TEST(CommandsE2E, PlanTargetTakesACardOnlyFromAListBegunAfterIt) {
    // The page's poll of the device list began while the card was in; it is pulled before the user's pick
    // is planned. The list under way still names the card, so plan_target waits for one of its own.
    Shell sh;
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"sleep_ms", 3000}}, {{"out", sh.list().dump()}}})}});
    json pulled = sh.list();
    pulled["disks"] = json::array();
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    shell.send(cmd(1, "list_devices"));
    for (int waited = 0; waited < 10000 && s.records().empty(); waited += 20) ::usleep(20000);
    ASSERT_FALSE(s.records().empty()) << "no device list began";
    // The engine reads its steps just after it records its start.
    ::usleep(1000000);
    testsupport::write_file(s.file, json{{"list", json::array({{{"out", pulled.dump()}}})}}.dump());
    shell.send(sh.plan(2));
    EXPECT_EQ(shell.answer(1)["value"]["disks"].size(), 1u);
    EXPECT_EQ(shell.answer(2)["error"], "没有找到这张存储卡，请重新选择。");
    EXPECT_FALSE(fs::exists(sh.t + "/d/本次恢复"));
    EXPECT_FALSE(fs::exists(sh.t + "/d/.lvwork"));
}

// The chosen card under its number, mounted since (a save folder picked on it mounts it): the system
// uses it, it did not go away. A disk in use is listed unread, without a fingerprint.
TEST(CommandsE2E, AChosenCardInUseIsSaidToBeInUse) {
    Shell sh;
    constexpr uint64_t GiB = 1073741824;
    json list = sh.list();
    list["disks"] = json::array({{{"number", 1}, {"size", 4 * GiB}, {"fingerprint", nullptr}, {"in_use", "mounted"}},
                                 {{"number", 3}, {"size", 4 * GiB}, {"fingerprint", nullptr}, {"in_use", "held"}},
                                 {{"number", 4}, {"size", 4 * GiB}, {"fingerprint", "0f0f0f0f"}, {"in_use", nullptr}}});
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", list.dump()}}})}});
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    struct Case {
        int disk;
        uint64_t size;
        const char* error;
    };
    for (const Case& c : {Case{1, 4 * GiB, shell::kChosenCardMounted}, Case{3, 4 * GiB, shell::kChosenCardInUse},
                          Case{1, 8 * GiB, shell::kNotTheChosenCard}, Case{4, 4 * GiB, shell::kNotTheChosenCard},
                          Case{2, 4 * GiB, shell::kNotTheChosenCard}}) {
        const json card = {{"fingerprint", "abcd1234"}, {"size", c.size}};
        const std::string device = "\\\\.\\PhysicalDrive" + std::to_string(c.disk);
        EXPECT_EQ(shell.call("plan_target", {{"device", device}, {"parent", sh.t + "/d"}, {"card", card}})["error"],
                  std::string(c.error))
            << c.disk << " " << c.size;
        EXPECT_EQ(shell.call("start_scan", {{"device", device}, {"targetPath", sh.t + "/d/本次恢复"}, {"card", card}})["error"],
                  std::string(c.error))
            << c.disk << " " << c.size;
    }
}

TEST(CommandsE2E, PreviewsOfOneSessionNeverOverlap) {
    Shell sh;
    const json report = {{"files", json::array()}, {"source_dir", "x"}};
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"organize-status", json::array({{{"out", R"({"ok":true,"phase":"done"})"}}})},
                                  {"preview", json::array({{{"sleep_ms", 600}},
                                                           {{"replace", "preview-report.json"}, {"text", report.dump()}}})}});
    const std::string session = sh.planned_session();
    sh.run({{sh.plan(1)},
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
    const std::string session = sh.planned_session();
    const std::string dest = sh.t + "/d/本次恢复";
    // A refusal before the first file: the engine's message alone, exit 1, no rows, no manifest.
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"export", json::array({{{"sleep_ms", 500}},
                                                          {{"err", "这张卡不是本次扫描的卡。"}},
                                                          {{"exit", 1}}})}});
    sh.run({{sh.plan(1)},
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

TEST(CommandsE2E, ExportOutcomesReachTheHistory) {
    Shell sh;
    const std::string session = sh.planned_session();
    const std::string dest = sh.t + "/d/本次恢复";
    // One engine per export, in turn: all verified with a manifest; some failed; the destination refused.
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"export", json::array({{{"out", "  ✓ a.jpg  2.0 KB  0123456789abcdef"}},
                                                          {{"out", "  ✗ b.jpg  1 KB  读回失败"}},
                                                          {{"out", "清单: " + dest + "/export-manifest.json"}},
                                                          {{"exit", 1}}})}});
    sh.run({{sh.plan(1)},
            {cmd(2, "export_files", {{"session", session}, {"dest", dest}, {"files", {"a.jpg", "b.jpg"}}})},
            {cmd(3, "list_export_records")}});
    ASSERT_TRUE(sh.answers[2]["ok"]) << sh.answers[2].dump();
    const json& outcome = sh.answers[2]["value"];
    EXPECT_EQ(outcome["code"], 1);
    ASSERT_TRUE(outcome["record"].is_object()) << outcome.dump();
    EXPECT_EQ(outcome["record"]["files_ok"], 1);
    EXPECT_EQ(outcome["record"]["failed_names"], json::array({"b.jpg"}));
    EXPECT_EQ(outcome["record"]["manifest"], dest + "/export-manifest.json");
    EXPECT_EQ(outcome["record"]["session_id"], "20261213-101010-abcd1234");
    EXPECT_EQ(sh.answers[3]["value"]["total"], 1);
    EXPECT_EQ(sh.answers[3]["value"]["items"][0]["id"], outcome["record"]["id"]);
}

TEST(CommandsE2E, ExportThatFailsLeavesNoRecord) {
    Shell sh;
    const std::string session = sh.planned_session();
    const std::string dest = sh.t + "/d/本次恢复";
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"export", json::array({{{"err", "目标位置在源盘上"}}, {{"exit", 3}}})}});
    sh.run({{sh.plan(1)},
            {cmd(2, "export_files", {{"session", session}, {"dest", dest}})},
            {cmd(3, "list_export_records")}});
    ASSERT_TRUE(sh.answers[2]["ok"]) << sh.answers[2].dump();
    EXPECT_EQ(sh.answers[2]["value"]["code"], 3);
    EXPECT_FALSE(sh.answers[2]["value"].contains("record"));
    EXPECT_FALSE(sh.answers[2]["value"].contains("record_error"));
    EXPECT_EQ(sh.answers[3]["value"]["total"], 0);
    // No names: the engine exports the preview's clean view.
    EXPECT_EQ(s.start_record(1)["argv"], json({"export", "--session", session, "--files", "cleaned", "--dest", dest}));
}

TEST(CommandsE2E, PathFolderAndPickerCommands) {
    Shell sh;
    // The desktop's default program for folders is a stand-in that notes what it was asked to open.
    const std::string opened = sh.t + "/opened";
    testsupport::write_file(sh.t + "/opener", "#!/bin/sh\necho \"$1\" >> " + opened + "\n");
    fs::permissions(sh.t + "/opener", fs::perms(0755));
    fs::create_directories(sh.t + "/data/applications");
    fs::create_directories(sh.t + "/config");
    testsupport::write_file(sh.t + "/data/applications/lumivor-test-opener.desktop",
                            "[Desktop Entry]\nType=Application\nName=opener\nExec=" + sh.t +
                                "/opener %u\nMimeType=inode/directory;\n");
    testsupport::write_file(sh.t + "/config/mimeapps.list",
                            "[Default Applications]\ninode/directory=lumivor-test-opener.desktop\n");
    testsupport::write_file(sh.t + "/d/a.jpg", "x");
    sh.run({{cmd(1, "path_check", {{"path", sh.t + "/d"}}), cmd(2, "path_check", {{"path", sh.t + "/d/a.jpg"}}),
             cmd(3, "path_check", {{"path", sh.t + "/none"}}), cmd(4, "free_space", {{"path", sh.t + "/d/not/yet"}}),
             cmd(5, "free_space", {{"path", ""}}), cmd(6, "open_path", {{"path", sh.t + "/d/a.jpg"}}),
             cmd(7, "open_path", {{"path", sh.t + "/none"}}), cmd(8, "open_path", {{"path", "-x"}}),
             cmd(9, "pick_folder")}},
           {"XDG_CONFIG_HOME=" + sh.t + "/config", "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(sh.answers[1]["value"], (json{{"exists", true}, {"is_dir", true}}));
    EXPECT_EQ(sh.answers[2]["value"], (json{{"exists", true}, {"is_dir", false}}));
    EXPECT_EQ(sh.answers[3]["value"], (json{{"exists", false}, {"is_dir", false}}));
    // A folder not made yet: the figures of the volume it will be on.
    const json space = sh.answers[4]["value"];
    ASSERT_TRUE(space.is_object()) << sh.answers[4].dump();
    EXPECT_GT(space["total"].get<uint64_t>(), 0u);
    EXPECT_LE(space["free"].get<uint64_t>(), space["total"].get<uint64_t>());
    EXPECT_EQ(sh.answers[5], (json{{"id", 5}, {"ok", true}, {"value", nullptr}}));
    // A file opens the folder that holds it.
    EXPECT_EQ(sh.answers[6], (json{{"id", 6}, {"ok", true}, {"value", nullptr}}));
    for (int i = 0; i < 100 && !fs::exists(opened); ++i) ::usleep(50000);
    EXPECT_EQ(testsupport::read_file(opened), sh.t + "/d\n");
    EXPECT_EQ(sh.answers[7]["error"], "找不到这个文件夹：" + sh.t + "/none");
    EXPECT_EQ(sh.answers[8]["error"], "打不开文件夹：路径无效");
    EXPECT_EQ(sh.answers[9]["error"], "打不开文件浏览器（没有图形界面）");
}

TEST(CommandsE2E, StoppingAScanAndTheCloseQuestion) {
    Shell sh;
    const std::string session = sh.planned_session();
    // The scan runs until its cancel file comes; the export until it is ended.
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"scan", json::array({{{"announce", true}}, {{"wait_cancel", 60000}}})},
                                  {"export", json::array({{{"sleep_ms", 60000}}})}});
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    const json plan = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d"}});
    ASSERT_TRUE(plan["ok"]) << plan.dump();
    const std::string target = plan["value"]["target"];
    const json started = shell.call("start_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"targetPath", target}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    shell.send({{"id", 100}, {"cmd", "export_files"}, {"args", {{"session", session}, {"dest", target}}}});
    auto export_started = [&] {
        for (int i = 0; i < 200; ++i, ::usleep(50000))
            for (const auto& r : s.records())
                if (r.contains("argv") && r["argv"][0] == "export") return true;
        return false;
    };
    ASSERT_TRUE(export_started());

    // A scan and an export: the scan is named. A no keeps everything running.
    shell.send({{"close", true}});
    EXPECT_EQ(shell.line_with("question", 0), (json{{"question", "正在扫描，确定退出？\n\n退出后扫描会停下，这次找到的文件也不能再从窗口里打开和恢复了。"}}));
    shell.send({{"answer", "cancel"}});

    // Stopping twice is one stop: both answer, the engine reads "1" once and ends, one "scan-done".
    for (int i = 0; i < 2; ++i) {
        const json a = shell.call("cancel_scan");
        EXPECT_TRUE(a["ok"] == true && a["value"].is_null()) << a.dump();
    }
    const json done = shell.event("scan-done");
    EXPECT_EQ(done["canceled"], true) << done.dump();
    EXPECT_EQ(done["exit_code"], 0) << done.dump();
    std::vector<json> cancels;
    for (const auto& r : s.records())
        if (r.contains("cancel")) cancels.push_back(r["cancel"]);
    EXPECT_EQ(cancels, std::vector<json>{"1"});

    // The stopped scan is gone; the export still runs.
    shell.send({{"close", true}});
    EXPECT_EQ(shell.line_with("question", 1), (json{{"question", "正在恢复文件，确定退出？\n\n退出后还没恢复完的文件就不恢复了，这次找到的文件也不能再从窗口里打开了。"}}));
    shell.send({{"answer", "cancel"}});

    // A scan that ended by itself is not named either.
    fake::Scenario ends_itself(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                            {"scan", json::array({{{"announce", true}}})},
                                            {"export", json::array({{{"sleep_ms", 60000}}})}});
    const json again = shell.call("start_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"targetPath", target}});
    ASSERT_TRUE(again["ok"]) << again.dump();
    EXPECT_EQ(shell.event("scan-done", 1)["canceled"], false);
    shell.send({{"close", true}});
    EXPECT_EQ(shell.line_with("question", 2), (json{{"question", "正在恢复文件，确定退出？\n\n退出后还没恢复完的文件就不恢复了，这次找到的文件也不能再从窗口里打开了。"}}));
    // Yes ends the export's engine and the program.
    shell.send({{"answer", "ok"}});
    EXPECT_EQ(shell.line_with("exit"), (json{{"exit", 0}}));
}

// Every folder the user only clicked in the picker used to keep an empty hidden work folder. A plan's
// work folder goes when another plan replaces it and when the program ends, unless a scan ran in it;
// one that was there before, or holds anything, stays.
TEST(CommandsE2E, AWorkFolderNothingUsedGoesWhenAnotherPlanReplacesIt) {
    Shell sh;
    for (const char* d : {"/d/a", "/d/b", "/d/c", "/d/old/.lvwork"}) fs::create_directories(sh.t + d);
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"scan", json::array({{{"announce", true}}})}});
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    auto plan = [&](const json& parent) {
        const json a = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", parent}});
        EXPECT_TRUE(a["ok"]) << a.dump();
        return a["value"];
    };
    auto work_in = [&](const std::string& folder) { return fs::exists(sh.t + folder + "/.lvwork"); };

    plan(sh.t + "/d/a");
    EXPECT_TRUE(work_in("/d/a"));
    plan(sh.t + "/d/a");  // the same folder again keeps its work folder
    EXPECT_TRUE(work_in("/d/a"));
    plan(sh.t + "/d/b");
    EXPECT_FALSE(work_in("/d/a"));
    EXPECT_TRUE(fs::exists(sh.t + "/d/a"));
    // Automatic mode makes the folder holding the work folder too; both go when they are replaced.
    EXPECT_EQ(plan(nullptr)["parent"], sh.t + "/d/Lumivor恢复");
    EXPECT_FALSE(work_in("/d/b"));
    plan(sh.t + "/d/old");
    EXPECT_FALSE(fs::exists(sh.t + "/d/Lumivor恢复"));
    // One the user put something into stays, as does one this run did not make.
    testsupport::write_file(sh.t + "/d/c/keep.txt", "x");
    plan(sh.t + "/d/c");
    EXPECT_TRUE(work_in("/d/old"));
    fs::rename(sh.t + "/d/c/keep.txt", sh.t + "/d/c/.lvwork/keep.txt");

    // A scan ran in b's work folder: it stays, whatever plan comes next, and so does its session.
    const std::string target = plan(sh.t + "/d/b")["target"];
    EXPECT_TRUE(fs::exists(sh.t + "/d/c/.lvwork/keep.txt"));
    const json started = shell.call("start_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"targetPath", target}});
    ASSERT_TRUE(started["ok"]) << started.dump();
    EXPECT_FALSE(shell.event("scan-done").is_null());
    plan(sh.t + "/d/a");
    EXPECT_TRUE(work_in("/d/b"));
    EXPECT_FALSE(fs::is_empty(sh.t + "/d/b/.lvwork"));

    // The program ends: the last plan's unused work folder goes with it.
    EXPECT_TRUE(work_in("/d/a"));
    // A scan of this run ended: the question says that its files cannot be opened again from a new window.
    shell.send({{"close", true}});
    EXPECT_EQ(shell.line_with("question"),
              (json{{"question", "退出Lumivor·恢复？\n\n退出后，这次扫描找到的文件就不能再从窗口里打开和恢复了。还没恢复的文件，请先恢复再退出。"}}));
    shell.send({{"answer", "ok"}});
    EXPECT_EQ(shell.line_with("exit"), (json{{"exit", 0}}));
    ASSERT_TRUE(shell.wait_exit(10000));
    EXPECT_FALSE(work_in("/d/a"));
    EXPECT_TRUE(work_in("/d/b"));
    EXPECT_TRUE(work_in("/d/old"));
}

// A save folder whose name the scan could not be followed under (the engine names its session in one
// console line) or the page could not show is refused before anything is made there, with a sentence
// that says why; the page takes it for a refused folder by its opening.
TEST(CommandsE2E, FolderNamesNoScanCouldBeFollowedUnderAreRefused) {
    Shell sh;
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"scan", json::array({{{"announce", true}}})}});
    fs::create_directories(sh.t + "/d/\xff\xfe");
    fs::create_directory_symlink(sh.t + "/d/\xff\xfe", sh.t + "/d/to-odd");
    struct Case {
        const char* what;
        std::string parent;  // as the page sends it
        const char* says;
    };
    const Case cases[] = {
        {"a line feed", sh.t + "/d/照片\n2024", shell::kNameHasLineBreak},
        {"a carriage return", sh.t + "/d/a\rb", shell::kNameHasLineBreak},
        {"a name that is not UTF-8, reached through a link", sh.t + "/d/to-odd", shell::kNameNotUtf8},
    };
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.parent);
        const json plan = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", c.parent}});
        EXPECT_FALSE(plan["ok"]) << plan.dump();
        EXPECT_EQ(plan["error"], c.says);
        EXPECT_FALSE(fs::exists(fs::path(c.parent) / ".lvwork"));
        // Nor does a scan start there when the page asks for one anyway.
        const json started = shell.call(
            "start_scan", {{"device", "\\\\.\\PhysicalDrive1"}, {"targetPath", c.parent + "/本次恢复"}});
        EXPECT_FALSE(started["ok"]) << started.dump();
        EXPECT_EQ(started["error"], c.says);
    }
    for (const auto& r : s.records())
        EXPECT_FALSE(r.contains("argv") && r["argv"][0] == "scan") << "an engine scanned: " << r.dump();
    EXPECT_FALSE(fs::exists(sh.t + "/d/\xff\xfe/.lvwork"));
}

TEST(CommandsE2E, QuitEndsTheProgramAndARunningExport) {
    Shell sh;
    const std::string session = sh.planned_session();
    fake::Scenario s(sh.dir, json{{"list", json::array({{{"out", sh.list().dump()}}})},
                                  {"export", json::array({{{"sleep_ms", 60000}}})}});
    testsupport::Invoker shell(LUMIVOR_INVOKE, sh.env());
    const json plan = shell.call("plan_target", {{"device", "\\\\.\\PhysicalDrive1"}, {"parent", sh.t + "/d"}});
    ASSERT_TRUE(plan["ok"]) << plan.dump();
    shell.send({{"id", 100}, {"cmd", "export_files"}, {"args", {{"session", session}, {"dest", plan["value"]["target"]}}}});
    json start;
    for (int i = 0; i < 200 && start.is_null(); ++i, ::usleep(50000))
        for (const auto& r : s.records())
            if (r.contains("argv") && r["argv"][0] == "export") start = r;
    ASSERT_FALSE(start.is_null());
    // The program ends with the call: its exit is the last line, the answer the page never reads.
    const auto began = std::chrono::steady_clock::now();
    shell.send({{"id", 2}, {"cmd", "quit"}, {"args", json::object()}});
    EXPECT_EQ(shell.line_with("exit"), (json{{"exit", 0}}));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // The export's engine is gone with the program.
    const pid_t pid = start["pid"].get<pid_t>();
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50000);
    EXPECT_NE(::kill(pid, 0), 0) << "export engine " << pid << " outlived quit";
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
    // The real pkexec: here with no polkit authority to ask, on a desktop with nobody to answer.
    const std::string error = answers[1].value("error", "");
    EXPECT_TRUE(error.starts_with("没有拿到管理员权限（code=126）\n") || error.starts_with("没有拿到管理员权限（code=127）\n"))
        << error;
    std::string log;
    for (const auto& f : fs::directory_iterator(t + "/data/Lumivor恢复/logs")) log += testsupport::read_file(f.path());
    EXPECT_NE(log.find("[relaunch] pkexec code=12"), std::string::npos) << log;
    EXPECT_EQ(answers[2]["ok"], true) << r.out;
    EXPECT_EQ(testsupport::lines_of(r.out).back(), R"({"exit":0})");
}

TEST(CommandsE2E, ASlowPkexecAnswersAfterOtherCommandsAndIsLogged) {
    // A stand-in on PATH that keeps its answer for a second, as a password question does.
    testsupport::TempDir dir;
    const std::string t = fs::canonical(dir.path()).string();
    fs::create_directories(t + "/bin");
    testsupport::write_file(t + "/bin/pkexec",
                            "#!/bin/sh\nsleep 1\necho 'Error executing command as another user: Not authorized' >&2\n"
                            "exit 127\n");
    fs::permissions(t + "/bin/pkexec", fs::perms(0755));
    testsupport::write_file(t + "/in", json{{"id", 1}, {"cmd", "relaunch"}}.dump() + "\n" +
                                           json{{"id", 2}, {"cmd", "bootstrap"}}.dump() + "\n");
    auto r = testsupport::run({"/bin/sh", "-c",
                               "{ cat \"$1\"/in; sleep 3; } | exec env PATH=\"$1\"/bin:\"$PATH\" HOME=\"$1\" "
                               "XDG_DATA_HOME=\"$1\"/data \"$0\"",
                               LUMIVOR_INVOKE, t});
    std::vector<int> order;
    std::string error;
    for (const auto& line : testsupport::lines_of(r.out)) {
        json j = json::parse(line);
        if (!j.contains("id")) continue;
        order.push_back(j["id"].get<int>());
        if (j["id"] == 1) error = j.value("error", "");
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1})) << r.out;
    EXPECT_EQ(error, "没有拿到管理员权限（code=127）\n系统不允许这个账户获得管理员权限。\n"
                     "请以管理员身份启动本程序，或请有管理员账户的人来操作。");
    std::string log;
    for (const auto& f : fs::directory_iterator(t + "/data/Lumivor恢复/logs")) log += testsupport::read_file(f.path());
    EXPECT_NE(log.find("[relaunch] pkexec code=127 结果=未获授权 消息=Error executing command as another user: Not authorized\n"),
              std::string::npos)
        << log;
}

TEST(ExportOutcome, LogLineAndRecord) {
    struct Case {
        const char* what;
        json outcome;
        std::string line;
        bool refused;
        std::optional<std::vector<std::string>> failed;  // the record's failed names; none: no record
        uint64_t ok = 0;
    };
    const std::vector<Case> cases = {
        {"all verified", {{"code", 0}, {"count", 2}, {"bytes", 10}, {"failed", json::array()}, {"actual_dest", "/s/本次恢复"},
                          {"manifest", "/s/本次恢复/export-manifest.json"}},
         "code=0 成功=2 字节=10 dest=/s/本次恢复", false, std::vector<std::string>{}, 2},
        {"some failed, a number among the names", {{"code", 1}, {"count", 5}, {"bytes", 7}, {"failed", {"a.jpg", "b.jpg", 7}},
                                                   {"actual_dest", "/s/d"}, {"manifest", "/s/d/export-manifest.json"}},
         "code=1 成功=3 字节=7 dest=/s/d", false, std::vector<std::string>{"a.jpg", "b.jpg"}, 3},
        {"more failed than rows", {{"code", 1}, {"count", 1}, {"failed", {"a", "b"}}, {"manifest", "m"}},
         "code=1 成功=0 字节=0 dest=", false, std::vector<std::string>{"a", "b"}, 0},
        {"destination refused", {{"code", 3}, {"count", 0}, {"failed", json::array()}}, "code=3 成功=0 字节=0 dest=", false,
         std::nullopt},
        {"not enough space", {{"code", 4}, {"count", 2}, {"actual_dest", "/s/d"}}, "code=4 成功=2 字节=0 dest=/s/d", false,
         std::nullopt},
        {"no code", {{"count", 1}}, "code=-1 成功=1 字节=0 dest=", false, std::nullopt},
        {"odd forms", {{"code", 1.5}, {"count", -3}, {"bytes", "9"}, {"actual_dest", 4}}, "code=-1 成功=0 字节=0 dest=", false,
         std::nullopt},
        {"refused before the first file", {{"code", 1}, {"count", 0}, {"failed", json::array()}, {"manifest", ""}},
         "code=1 成功=0 字节=0 dest=", true, std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        const auto s = shell::summarize_export(c.outcome);
        EXPECT_EQ(s.log_line(), c.line) << c.what;
        EXPECT_EQ(s.refused_before_copying(), c.refused) << c.what;
        const auto input = s.record_input("/w/.lvwork/20261213-101010-abcd");
        ASSERT_EQ(input.has_value(), c.failed.has_value()) << c.what;
        if (!input) continue;
        EXPECT_EQ(input->failed_names, *c.failed) << c.what;
        EXPECT_EQ(input->files_ok, c.ok) << c.what;
        EXPECT_EQ(input->files_failed, c.failed->size()) << c.what;
        EXPECT_EQ(input->session_dir, "/w/.lvwork/20261213-101010-abcd") << c.what;
    }
}
