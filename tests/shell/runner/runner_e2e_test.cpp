// The runner with the real engine and PhotoRec: a FAT32 card with deleted camera files, attached as a
// loop device, is scanned, stopped by the cancel file, resumed in the same session, previewed, checked
// and exported to a second (ext4) loop device; every file the engine calls whole comes back equal to its
// deleted original.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "shell/runner/exportcheck.h"
#include "shell/runner/exportrun.h"
#include "shell/runner/preview.h"
#include "shell/runner/quit.h"
#include "shell/runner/resumeinfo.h"
#include "shell/runner/scanjob.h"
#include "tests/shell/fake.h"
#include "tests/shell/realdisks.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::sh;

TEST(RunnerE2E, ScanStopResumePreviewCheckAndExport) {
    SKIP_UNLESS(realdisks::why_not());
    testsupport::TempDir t;
    testsupport::make_sample_media(t.path());
    // A card large enough that the scan is still going when it is stopped; a dozen JPEG headers near its
    // start let PhotoRec write its break point early.
    const std::string card = (t / "card.img").string();
    sh(fmt::format("cd '{}' && truncate -s 1G card.img && mkfs.vfat -F 32 card.img >/dev/null", t.path().string()));
    for (int i = 0; i < 12; ++i)
        sh(fmt::format("cd '{}' && mcopy -i card.img a.jpg ::keep{}.jpg", t.path().string(), i));
    for (const char* f : {"a.jpg", "b.png", "c.mp4", "d.zip"})
        sh(fmt::format("cd '{}' && mcopy -i card.img {} ::{} && mdel -i card.img ::{}", t.path().string(), f, f, f));
    testsupport::Disks disks;
    const std::string loop = disks.attach(card);
    // Saved to a volume of its own, which the scan and the export prove is not the card; the session is
    // kept where the test's folder is.
    const fs::path save = disks.save_volume(t / "dest.img", t / "dst");
    const std::string dest = (save / "out").string();

    auto sink = std::make_shared<fake::Sink>();
    auto registry = std::make_shared<shell::EngineRegistry>();
    shell::ScanSettings settings;
    settings.engine = SALVOR_BIN;
    settings.data_dir = (t / "data").string();
    settings.emit = [sink](const std::string& n, const json& p) { sink->emit(n, p); };
    settings.log = [sink](const std::string& c, const std::string& m) { sink->write_log(c, m); };
    shell::ScanControl scans(settings, registry);

    shell::ScanRequest first;
    first.device = loop;
    first.sessions_root = (t / "work").string();
    first.target = dest;
    ASSERT_TRUE(scans.start(scans.begin_start(), first).ok());
    // Stop once PhotoRec reports real progress.
    for (int i = 0; i < 600; ++i) {
        bool going = false;
        for (const json& p : sink->named("scan-progress"))
            going |= p["mode"] == "screen" && p["percent"].is_number() && p["percent"].get<double>() > 1.0;
        if (going || !sink->named("scan-done").empty()) break;
        fake::sleep_ms(50);
    }
    scans.cancel();
    ASSERT_TRUE(sink->wait_for("scan-done", 1, 60000));
    const json stopped = sink->named("scan-done").at(0);
    ASSERT_TRUE(stopped["session"].is_string()) << stopped.dump();
    const std::string session = stopped["session"];
    const auto info = shell::resume_info(session);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ((*info)["canceled"], true) << "the scan was still going when it was stopped";

    if ((*info)["can_resume"] == true) {
        shell::ScanRequest again;
        again.device = loop;
        again.resume_session = session;
        ASSERT_TRUE(scans.start(scans.begin_start(), again).ok());
        ASSERT_TRUE(sink->wait_for("scan-done", 2, 300000));
        const json resumed = sink->named("scan-done").at(1);
        EXPECT_EQ(resumed["session"], session);
        EXPECT_EQ(resumed["exit_code"], 0) << resumed["tail"].get<std::string>();
        EXPECT_EQ(resumed["canceled"], false);
    } else {
        ADD_FAILURE() << "no break point to resume from: " << (*info)["reason"];
    }

    const auto answer = shell::run_preview_body(SALVOR_BIN, session, nullptr);
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::string text;
    ASSERT_EQ((*answer)([&](std::string_view piece) { text += piece; }), "");
    const json preview = json::parse(text);
    ASSERT_EQ(preview["organize"]["ok"], true) << text;
    // The stopped run leaves behind the file PhotoRec was carving at that moment: a product it never
    // finished (not in its report), as long as PhotoRec had read on past its start, so up to the rest of
    // the card. The engine judges it (a ZIP without its end record is "damaged"); what it calls whole
    // must equal the deleted original, and every original must come back whole.
    const std::map<std::string, std::string> original = {{"jpg", "a.jpg"}, {"png", "b.png"}, {"mp4", "c.mp4"}, {"zip", "d.zip"}};
    std::vector<std::string> picked;
    for (const json& f : preview["files"]) {
        const std::string status = f.value("status", "");
        if (original.count(f.value("ext", "")) && (status == "complete" || status == "struct_complete"))
            picked.push_back(f["rel"].get<std::string>());
    }
    ASSERT_GE(picked.size(), 4u);

    const auto check = shell::check_recover_body(SALVOR_BIN, session, dest, picked);
    ASSERT_TRUE(check.ok()) << check.error();
    ASSERT_EQ((*check)["ok"], true) << check->dump();

    shell::ExportRecord record;
    const auto outcome = shell::run_export(SALVOR_BIN, session, dest, picked, record, *registry,
                                           [sink](const std::string& n, const json& p) { sink->emit(n, p); });
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ((*outcome)["code"], 0) << outcome->dump();
    EXPECT_EQ((*outcome)["ok"], picked.size());
    EXPECT_EQ((*outcome)["actual_dest"], dest);
    const json manifest = json::parse(testsupport::read_file((*outcome)["manifest"].get<std::string>()));
    ASSERT_EQ(manifest["files"].size(), picked.size()) << manifest.dump();
    std::map<std::string, int> whole;  // original -> its exported copies
    for (const json& f : manifest["files"]) {
        const fs::path copy = fs::path(dest) / f["name"].get<std::string>();
        const std::string& source = original.at(copy.extension().string().substr(1));
        EXPECT_EQ(realdisks::sha(copy), realdisks::sha(t / source)) << f["rel"] << " exported as " << copy;
        EXPECT_EQ(f["sha256"], realdisks::sha(t / source)) << f["rel"];
        ++whole[source];
    }
    for (const auto& [ext, source] : original) EXPECT_GE(whole[source], 1) << source << " never came back whole";
    shell::stop_all(scans, record, *registry, 2000);
}

}  // namespace
