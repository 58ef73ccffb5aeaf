// A whole recovery through lumivor-invoke with the real engine and PhotoRec, as the page drives it: a
// FAT32 card with deleted camera files attached as a loop device, a loop-mounted ext4 volume as the save
// location; plan, scan, preview, check, two exports into the planned folder, then the history. Every
// exported file equals its deleted original, and the newest record counts its own export's manifest.
// And a shell killed with kill -9 in the middle of a scan: its engine and PhotoRec end all the same.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "platform/process.h"
#include "tests/shell/invoker.h"
#include "tests/shell/realdisks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::sh;

TEST(InvokeRealE2E, PlanScanPreviewCheckTwoExportsAndHistory) {
    SKIP_UNLESS(realdisks::why_not());
    testsupport::TempDir tmp;
    const fs::path t = fs::canonical(tmp.path());
    testsupport::make_sample_media(t);
    sh(fmt::format("cd '{}' && truncate -s 64M card.img && mkfs.vfat -F 32 card.img >/dev/null", t.string()));
    for (const char* f : {"a.jpg", "b.png", "c.mp4"})
        sh(fmt::format("cd '{}' && mcopy -i card.img {} ::{} && mdel -i card.img ::{}", t.string(), f, f, f));
    const std::map<std::string, fs::path> original = {{"jpg", t / "a.jpg"}, {"png", t / "b.png"}, {"mp4", t / "c.mp4"}};
    // The save location: a volume of its own with more than the 1 GiB the planner asks for.
    sh(fmt::format("truncate -s 1300M '{0}' && mkfs.ext4 -q '{0}'", (t / "save.img").string()));
    testsupport::Disks disks;
    const std::string card = disks.attach(t / "card.img");
    disks.mount(disks.attach(t / "save.img", {}), t / "save");

    testsupport::write_file(t / "config.json", json{{"core_exe", SALVOR_BIN}}.dump());
    testsupport::Invoker shell(LUMIVOR_INVOKE, {"LUMIVOR_CONFIG=" + (t / "config.json").string(),
                                                "XDG_DATA_HOME=" + (t / "data").string()});

    // The card is the disk of the loop device the test attached, whatever else is of its size.
    const json devices = shell.call("list_devices");
    ASSERT_EQ(devices["ok"], true) << devices.dump();
    const std::string device = realdisks::drive_named(devices, card);
    ASSERT_FALSE(device.empty());

    const json plan = shell.call("plan_target", {{"device", device}, {"parent", (t / "save").string()}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    const std::string target = plan["value"]["target"];
    EXPECT_EQ(target, (t / "save" / "本次恢复").string());

    const json started = shell.call("start_scan", {{"device", device}, {"targetPath", target}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["value"]["sessions_root"], (t / "save" / ".lvwork").string());
    const json done = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(done.is_object()) << "no scan-done";
    ASSERT_EQ(done["exit_code"], 0) << done.dump();
    const std::string session = done["session"];

    const json preview = shell.call("run_preview", {{"session", session}}, 300000);
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    ASSERT_EQ(preview["value"]["organize"]["ok"], true) << preview.dump();
    std::map<std::string, std::string> rel_of;  // extension -> rel
    for (const json& f : preview["value"]["files"])
        if (original.count(f.value("ext", ""))) rel_of[f["ext"]] = f["rel"];
    ASSERT_EQ(rel_of.size(), 3u) << preview.dump();

    const std::vector<std::string> first = {rel_of["jpg"], rel_of["png"]};
    const json check = shell.call("check_recover", {{"session", session}, {"dest", target}, {"files", first}});
    ASSERT_EQ(check["ok"], true) << check.dump();
    ASSERT_EQ(check["value"]["ok"], true) << check.dump();

    const json one = shell.call("export_files", {{"session", session}, {"dest", target}, {"files", first}}, 300000);
    ASSERT_EQ(one["ok"], true) << one.dump();
    EXPECT_EQ(one["value"]["code"], 0) << one.dump();
    EXPECT_EQ(one["value"]["ok"], 2);
    ASSERT_TRUE(one["value"]["record"].is_object()) << one.dump();
    const json two = shell.call("export_files", {{"session", session}, {"dest", target}, {"files", {rel_of["mp4"]}}}, 300000);
    ASSERT_EQ(two["ok"], true) << two.dump();
    EXPECT_EQ(two["value"]["code"], 0) << two.dump();
    EXPECT_EQ(two["value"]["ok"], 1);

    // Every exported file is its deleted original.
    std::set<std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        const std::string ext = e.path().extension().string();
        if (ext.size() < 2 || !original.count(ext.substr(1))) continue;
        EXPECT_EQ(realdisks::sha(e.path()), realdisks::sha(original.at(ext.substr(1)))) << e.path();
        seen.insert(ext.substr(1));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"jpg", "png", "mp4"}));

    // The history, newest first: the second export's record counts the bytes of its own manifest.
    const json records = shell.call("list_export_records");
    ASSERT_EQ(records["ok"], true) << records.dump();
    ASSERT_EQ(records["value"]["total"], 2) << records.dump();
    const json newest = records["value"]["items"][0];
    EXPECT_EQ(newest["id"], two["value"]["record"]["id"]);
    EXPECT_EQ(newest["files_ok"], 1);
    EXPECT_NE(newest["manifest"], records["value"]["items"][1]["manifest"]);
    const json manifest = json::parse(testsupport::read_file(newest["manifest"].get<std::string>()));
    EXPECT_EQ(newest["bytes"], manifest["total_bytes"]) << newest.dump();
    EXPECT_EQ(newest["bytes"], fs::file_size(original.at("mp4")));
    EXPECT_EQ(newest["session_id"], fs::path(session).filename().string());
    EXPECT_EQ(newest["repeat_of"], records["value"]["items"][1]["id"]);
}

TEST(InvokeRealE2E, KillNineOfTheShellEndsItsEngineAndPhotoRec) {
    SKIP_UNLESS(realdisks::why_not());
    testsupport::TempDir tmp;
    const fs::path t = fs::canonical(tmp.path());
    testsupport::make_sample_media(t);
    // Big enough that PhotoRec is still carving when the shell goes.
    sh(fmt::format("cd '{}' && truncate -s 8G card.img && mkfs.vfat -F 32 card.img >/dev/null && mcopy -i card.img a.jpg ::a.jpg",
                   t.string()));
    sh(fmt::format("truncate -s 1300M '{0}' && mkfs.ext4 -q '{0}'", (t / "save.img").string()));
    testsupport::Disks disks;
    const std::string card = disks.attach(t / "card.img");
    disks.mount(disks.attach(t / "save.img", {}), t / "save");
    testsupport::write_file(t / "config.json", json{{"core_exe", SALVOR_BIN}}.dump());
    const fs::path data = t / "data";
    testsupport::Invoker shell(LUMIVOR_INVOKE, {"LUMIVOR_CONFIG=" + (t / "config.json").string(),
                                                "XDG_DATA_HOME=" + data.string()});

    const std::string device = realdisks::drive_named(shell.call("list_devices"), card);
    ASSERT_FALSE(device.empty());
    const json plan = shell.call("plan_target", {{"device", device}, {"parent", (t / "save").string()}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    const json started = shell.call("start_scan", {{"device", device}, {"targetPath", plan["value"]["target"]}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(shell.event("scan-progress", 0, 120000).is_object()) << "PhotoRec never got going";

    // The shell, its engine and PhotoRec under it; and the session the scan lock names.
    const std::vector<pid_t> tree = platform::process_tree(shell.pid());
    bool photorec = false;
    for (pid_t p : tree) photorec |= testsupport::read_file("/proc/" + std::to_string(p) + "/comm").starts_with("photorec");
    ASSERT_TRUE(photorec) << "no PhotoRec under the shell";
    const auto lock = testsupport::lines_of(testsupport::read_file(data / "Lumivor恢复" / "scan.lock"));
    ASSERT_GE(lock.size(), 4u);
    const fs::path session = lock[3];

    ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
    const auto t0 = std::chrono::steady_clock::now();
    // Zombies count as gone: whoever adopted them collects them in its own time.
    auto running = [&] {
        size_t n = 0;
        for (pid_t p : tree) {
            const std::string stat = p == shell.pid() ? "" : testsupport::read_file("/proc/" + std::to_string(p) + "/stat");
            const size_t close = stat.rfind(')');
            n += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
        }
        return n;
    };
    while (running() > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("engine and PhotoRec gone %lld ms after kill -9 of the shell\n", static_cast<long long>(took.count()));
    EXPECT_EQ(running(), 0u);
    EXPECT_LT(took, std::chrono::seconds(10));
    // Stopped as a cancel stops it, with its reports written, not cut off.
    const json report = json::parse(testsupport::read_file(session / "scan-report.json"));
    EXPECT_EQ(report["canceled"], true) << report.dump();
}

}  // namespace
