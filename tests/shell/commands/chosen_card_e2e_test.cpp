// The card the user chose, and only that card, while other disks come and go: lumivor-invoke with the
// real engine and PhotoRec, loop devices for the card and for three disks attached before it (so listed
// before it), one of which is detached between each two steps. Every step works on the chosen card; the
// card pulled and put back under another loop device resumes; a number or identity that is not the
// chosen card's is refused. Other tests attach and detach loop devices on this machine at the same time:
// this test takes no lock against them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/card/scannedcard.h"
#include "shell/runner/devicelist.h"
#include "tests/shell/invoker.h"
#include "tests/shell/realdisks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::sh;

std::string attach(const fs::path& image) {
    const std::string out = sh(fmt::format("losetup --find --show --read-only '{}'", image.string()));
    return out.substr(0, out.find('\n'));
}

// Loop devices this test attached and has not detached yet, detached at its end.
struct Attached {
    std::set<std::string> devices;
    std::string add(const fs::path& image) { return *devices.insert(attach(image)).first; }
    void detach(const std::string& dev) {
        sh("losetup -d " + dev);
        devices.erase(dev);
    }
    ~Attached() {
        for (const auto& d : devices) testsupport::run({"losetup", "-d", d});
    }
};

// The list's disk of that /dev name; null when it lists none.
json disk_named(const json& list, const std::string& dev) {
    for (const json& d : list["value"]["disks"])
        if (d.value("dev", "") == dev) return d;
    return nullptr;
}

std::string drive(const json& disk) { return "\\\\.\\PhysicalDrive" + std::to_string(disk["number"].get<uint64_t>()); }
json card_of(const json& disk) { return {{"fingerprint", disk["fingerprint"]}, {"size", disk["size"]}}; }

TEST(ChosenCardE2E, EveryStepReadsTheChosenCardWhileOtherDisksComeAndGo) {
    SKIP_UNLESS(realdisks::why_not());
    testsupport::TempDir tmp;
    const fs::path t = fs::canonical(tmp.path());
    testsupport::make_sample_media(t);
    // Large enough that a stop comes before the end: a photo near the start, another far into the card.
    // Of a size no disk on the machine has now: put back under another number, the card is found again
    // by what it is, and a card alike from elsewhere would make two.
    sh(fmt::format("cd '{0}' && truncate -s {1}M card.img && mkfs.vfat -F 32 card.img >/dev/null && "
                   "mcopy -i card.img a.jpg ::a.jpg && mdel -i card.img ::a.jpg && "
                   "convert -seed 3 -size 320x240 plasma:fractal -quality 90 far.jpg && "
                   "dd if=far.jpg of=card.img bs=1M seek=6000 conv=notrunc status=none",
                   t.string(), testsupport::mib_no_disk_has(8000, 8400)));
    for (int i = 1; i <= 4; ++i) sh(fmt::format("truncate -s {}M '{}/other{}.img'", 16 + i, t.string(), i));
    sh(fmt::format("truncate -s 1300M '{0}' && mkfs.ext4 -q '{0}'", (t / "save.img").string()));

    Attached loops;
    std::vector<std::string> before;
    for (int i = 1; i <= 3; ++i) before.push_back(loops.add(t / fmt::format("other{}.img", i)));
    std::string card_dev = loops.add(t / "card.img");
    testsupport::Disks save;
    save.mount(save.attach(t / "save.img", {}), t / "save");

    testsupport::write_file(t / "config.json", json{{"core_exe", SALVOR_BIN}}.dump());
    testsupport::Invoker shell(LUMIVOR_INVOKE, {"LUMIVOR_CONFIG=" + (t / "config.json").string(),
                                                "XDG_DATA_HOME=" + (t / "data").string(), "PKEXEC_UID="});

    const json list = shell.call("list_devices");
    ASSERT_EQ(list["ok"], true) << list.dump();
    const json card = disk_named(list, card_dev);
    ASSERT_TRUE(card.is_object()) << list.dump();
    ASSERT_TRUE(card["fingerprint"].is_string()) << card.dump();
    std::vector<json> others;
    for (const auto& dev : before) {
        others.push_back(disk_named(list, dev));
        ASSERT_TRUE(others.back().is_object()) << dev << list.dump();
        EXPECT_LT(others.back()["number"], card["number"]) << "attached before the card, listed before it";
    }
    const std::string device = drive(card);

    const json plan = shell.call("plan_target", {{"device", device}, {"parent", (t / "save").string()}, {"card", card_of(card)}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    const std::string target = plan["value"]["target"];

    // Between the list and the scan.
    loops.detach(before[0]);
    const json started = shell.call("start_scan", {{"device", device}, {"targetPath", target}, {"card", card_of(card)}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(shell.event("scan-progress", 0, 120000).is_object()) << "PhotoRec never got going";
    shell.call("cancel_scan");
    const json stopped = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(stopped.is_object()) << "no scan-done";
    const std::string session = stopped["session"];
    const json recorded = json::parse(testsupport::read_file(fs::path(session) / "session.json"));
    EXPECT_EQ(recorded["device"], device);
    EXPECT_EQ(recorded["fingerprint"], card["fingerprint"]);

    // Pulled and put back: another loop device holds the card's old place, so it comes back elsewhere.
    loops.detach(card_dev);
    const std::string filler = loops.add(t / "other4.img");
    card_dev = loops.add(t / "card.img");
    ASSERT_NE(card_dev, filler);
    const json relisted = shell.call("list_devices");
    const json back = disk_named(relisted, card_dev);
    ASSERT_TRUE(back.is_object()) << relisted.dump();
    EXPECT_EQ(back["fingerprint"], card["fingerprint"]);
    EXPECT_NE(back["number"], card["number"]) << "a number came back for another attachment";
    const json stale = shell.call("resume_scan", {{"device", device}, {"session", session}, {"card", card_of(card)}});
    EXPECT_EQ(stale["ok"], false) << stale.dump();
    EXPECT_EQ(stale.value("error", ""), shell::kNotTheChosenCard) << stale.dump();
    const json resumed =
        shell.call("resume_scan", {{"device", drive(back)}, {"session", session}, {"card", card_of(back)}});
    ASSERT_EQ(resumed["ok"], true) << resumed.dump();
    const json done = shell.event("scan-done", 1, 600000);
    ASSERT_TRUE(done.is_object()) << "no scan-done of the resume";
    ASSERT_EQ(done["exit_code"], 0) << done.dump();

    // Between the scan and the organize step: the session still names the card's first number.
    loops.detach(before[1]);
    const json preview = shell.call("run_preview", {{"session", session}}, 300000);
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    ASSERT_EQ(preview["value"]["organize"]["ok"], true) << preview.dump();
    // A resume that starts over finds the first photo again: a duplicate of the first find.
    std::vector<std::string> rels;
    for (const json& f : preview["value"]["files"])
        if (f.value("ext", "") == "jpg" && f["duplicate_of"].is_null()) rels.push_back(f["rel"]);
    ASSERT_EQ(rels.size(), 2u) << preview.dump();

    // Between the organize step and the export.
    loops.detach(before[2]);
    const json check = shell.call("check_recover", {{"session", session}, {"dest", target}, {"files", rels}});
    ASSERT_EQ(check["ok"], true) << check.dump();
    ASSERT_EQ(check["value"]["ok"], true) << check.dump();
    const json exported = shell.call("export_files", {{"session", session}, {"dest", target}, {"files", rels}}, 300000);
    ASSERT_EQ(exported["ok"], true) << exported.dump();
    EXPECT_EQ(exported["value"]["code"], 0) << exported.dump();
    std::set<std::string> got, want = {realdisks::sha(t / "a.jpg"), realdisks::sha(t / "far.jpg")};
    for (const auto& e : fs::recursive_directory_iterator(target))
        if (e.path().extension() == ".jpg") got.insert(realdisks::sha(e.path()));
    EXPECT_EQ(got, want);

    // What is not the chosen card is refused: a detached disk's number, and the card's number with
    // another identity.
    for (const json& args : {json{{"device", drive(others[0])}, {"targetPath", target}, {"card", card_of(others[0])}},
                             json{{"device", drive(back)}, {"targetPath", target},
                                  {"card", {{"fingerprint", "00000000"}, {"size", back["size"]}}}},
                             json{{"device", drive(back)}, {"targetPath", target},
                                  {"card", {{"fingerprint", back["fingerprint"]}, {"size", 1}}}}}) {
        const json refused = shell.call("start_scan", args);
        EXPECT_EQ(refused["ok"], false) << args.dump() << refused.dump();
        EXPECT_EQ(refused.value("error", ""), shell::kNotTheChosenCard) << refused.dump();
    }
    const json other = shell.call("plan_target", {{"device", drive(others[0])}, {"card", card_of(card)}});
    EXPECT_EQ(other.value("error", ""), shell::kNotTheChosenCard) << other.dump();
}

// Her scan stopped, the readers swap places: a card alike (formatted as hers, other photos) comes back
// under her card's number, hers under another. Offered both, she picks the one under the old number: the
// resume ends with 6 and the engine's sentence for a card not as the scan found it, and names her session.
// She picks hers and resumes at once: that run goes on until she stops it.
TEST(ChosenCardE2E, ACardAlikeIsRefusedOnAResumeAndHerResumeRightAfterRunsOn) {
    SKIP_UNLESS(realdisks::why_not());
    testsupport::TempDir tmp;
    const fs::path t = fs::canonical(tmp.path());
    // Large enough that the stop and the resume come before the end: a photo near the start, another far
    // into her card. Its empty stretches read at the speed of memory, and the stop comes only once the
    // first photo is seen, some gigabytes in: what is left must outlast the check that her resume runs
    // on. Of a size no disk on the machine has now, so that no card from elsewhere is alike.
    sh(fmt::format("cd '{0}' && convert -size 320x240 gradient:navy-orange -quality 90 a.jpg && "
                   "convert -seed 7 -size 320x240 plasma:fractal -quality 90 b.jpg && "
                   "convert -seed 3 -size 320x240 plasma:fractal -quality 90 far.jpg && "
                   "truncate -s {1}M base.img && mkfs.vfat -F 32 -n CAMERA base.img >/dev/null && "
                   "cp --sparse=always base.img mine.img && cp --sparse=always base.img twin.img && "
                   "mcopy -i mine.img a.jpg ::a.jpg && mdel -i mine.img ::a.jpg && "
                   "dd if=far.jpg of=mine.img bs=1M seek=6000 conv=notrunc status=none && "
                   "mcopy -i twin.img b.jpg ::b.jpg && mdel -i twin.img ::b.jpg",
                   t.string(), testsupport::mib_no_disk_has(32000, 33000)));
    Attached loops;
    std::string mine = loops.add(t / "mine.img");
    testsupport::Disks disks;
    const fs::path save = disks.save_volume(t / "save.img", t / "save");
    testsupport::write_file(t / "config.json", json{{"core_exe", SALVOR_BIN}}.dump());
    testsupport::Invoker shell(LUMIVOR_INVOKE, {"LUMIVOR_CONFIG=" + (t / "config.json").string(),
                                                "XDG_DATA_HOME=" + (t / "data").string(), "PKEXEC_UID="});

    const json card = realdisks::disk_named(shell.call("list_devices"), mine);
    ASSERT_TRUE(card.is_object());
    const json plan = shell.call("plan_target", {{"device", drive(card)}, {"parent", save.string()}, {"card", card_of(card)}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    const json started =
        shell.call("start_scan", {{"device", drive(card)}, {"targetPath", plan["value"]["target"]}, {"card", card_of(card)}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    // A photo found first: only what the scan carved tells the two cards apart.
    ASSERT_TRUE(shell.event("scan-live", 0, 120000).is_object()) << "nothing was found before the stop";
    shell.call("cancel_scan");
    const json stopped = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(stopped.is_object()) << "no scan-done";
    const std::string session = stopped.value("session", "");
    ASSERT_FALSE(session.empty()) << stopped.dump();

    loops.detach(mine);
    const std::string twin = loops.add(t / "twin.img");
    mine = loops.add(t / "mine.img");
    const json list = shell.call("list_devices");
    const json other = realdisks::disk_named(list, twin), hers = realdisks::disk_named(list, mine);
    ASSERT_TRUE(other.is_object() && hers.is_object()) << list.dump();
    ASSERT_EQ(other["fingerprint"], hers["fingerprint"]) << "the two cards are not alike";

    const json refused = shell.call("resume_scan", {{"device", drive(other)}, {"session", session}, {"card", card_of(other)}});
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    const json said = shell.event("scan-done", 1, 300000);
    ASSERT_TRUE(said.is_object()) << "no scan-done of the refused resume";
    EXPECT_EQ(said["exit_code"], 6) << said.dump();
    EXPECT_EQ(said["session"], session);
    const std::string tail = said.value("tail", "");
    EXPECT_TRUE(testsupport::has(tail, "[stderr] " + fmt::format(salvor::kNotAsScanned, twin) + "\n[stderr] 所以不能续扫。"))
        << tail;

    const json resumed = shell.call("resume_scan", {{"device", drive(hers)}, {"session", session}, {"card", card_of(hers)}});
    ASSERT_EQ(resumed["ok"], true) << resumed.dump();
    // A stop meant for the run before would reach it at once; the rest of her card takes far longer.
    EXPECT_TRUE(shell.event("scan-done", 2, 3000).is_null()) << "her resume ended by itself: " << shell.event("scan-done", 2, 0).dump();
    shell.call("cancel_scan");
    const json done = shell.event("scan-done", 2, 300000);
    ASSERT_TRUE(done.is_object()) << "no scan-done of her resume";
    EXPECT_EQ(done["canceled"], true) << done.dump();
    EXPECT_EQ(done["session"], session);
    EXPECT_TRUE(testsupport::has(done.value("tail", ""), "续扫模式: 复用会话 " + session)) << done.dump();
}

}  // namespace
