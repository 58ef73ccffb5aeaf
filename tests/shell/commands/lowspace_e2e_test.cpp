// Her window's scan of a card that is read fast onto a save place with room for all the card holds and
// the low-space floor besides: it must read to its end. The card is 520 MB with a 300 MB archive near
// its start and photos after it, all deleted; the save place is a volume of its own with room for that
// content, the 512 MiB the scan keeps free and a margin. An ordinary user's shell with rights (a
// set-uid stand-in pkexec), the real engine and PhotoRec; the card read as fast as the machine can and
// as fast as a quick card reads, which writes the archive at a rate that 15 s of would not fit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "tests/shell/invoker.h"
#include "tests/shell/realdisks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::kUser;

std::string why_not() {
    if (auto r = realdisks::why_not(); !r.empty()) return r;
    if (auto r = testsupport::ReadThrottle::why_unavailable(); !r.empty()) return r;
    return testsupport::why_no_tools({"setpriv", "openssl"});
}

TEST(LowSpaceE2E, AFastCardWithRoomForWhatItHoldsReadsToItsEnd) {
    SKIP_UNLESS(why_not());
    testsupport::TempDir tmp;
    const fs::path t = fs::canonical(tmp.path());
    fs::permissions(t, fs::perms(0755));
    fs::create_directories(t / "home");
    ASSERT_EQ(::chown((t / "home").c_str(), kUser, kUser), 0);
    // The stand-in is root's and set-uid, in a folder only root may change, as /usr/bin/pkexec is.
    fs::create_directories(t / "bin");
    fs::copy_file(STAND_IN_PKEXEC, t / "bin" / "pkexec");
    ASSERT_EQ(::chmod((t / "bin" / "pkexec").c_str(), 04755), 0);
    testsupport::write_file(t / "config.json", json{{"core_exe", SALVOR_BIN}, {"service_base", "http://127.0.0.1:9"}}.dump());
    testsupport::write_file(t / "run.sh",
                            fmt::format("#!/bin/sh\numask 002\nexec env -i HOME={0} USER=nobody LANG=C LC_ALL=C "
                                        "PATH={1}:/usr/bin:/bin LUMIVOR_CONFIG={2} setpriv --reuid={3} "
                                        "--regid={3} --clear-groups {4}\n",
                                        (t / "home").string(), (t / "bin").string(), (t / "config.json").string(), kUser,
                                        LUMIVOR_INVOKE));
    fs::permissions(t / "run.sh", fs::perms::owner_all);

    // The same bytes on every run: a stored archive of 300 MB that does not compress, and six photos.
    testsupport::sh(fmt::format(
        "cd '{0}' && openssl enc -aes-128-ctr -nosalt -K 00112233445566778899aabbccddeeff -iv 0 -in /dev/zero "
        "2>/dev/null | head -c 300000000 >big.bin; touch -t 202001010000 big.bin && zip -q -0 -X archive.zip big.bin && "
        "rm big.bin && for i in 1 2 3 4 5 6; do convert -seed $i -size 640x480 plasma:fractal -quality 90 p$i.jpg; done && "
        "truncate -s 520M card.img && mkfs.vfat -F 32 card.img >/dev/null && mcopy -i card.img archive.zip ::archive.zip && "
        "for i in 1 2 3 4 5 6; do mcopy -i card.img p$i.jpg ::p$i.jpg; done && "
        "mdel -i card.img ::archive.zip ::p1.jpg ::p2.jpg ::p3.jpg ::p4.jpg ::p5.jpg ::p6.jpg",
        t.string()));
    std::map<std::string, std::string> wanted;  // sha -> what it is
    wanted[realdisks::sha(t / "archive.zip")] = "archive.zip";
    for (int i = 1; i <= 6; ++i) wanted[realdisks::sha(t / fmt::format("p{}.jpg", i))] = fmt::format("p{}.jpg", i);

    testsupport::Disks disks;
    const fs::path save = disks.save_volume(t / "save.img", t / "save");
    const testsupport::LoopDevice card(t / "card.img");
    testsupport::ReadThrottle throttle(card.device());

    struct Case {
        const char* what;
        uint64_t read_speed;  // bytes a second; 0: as fast as the machine reads
    };
    for (const Case& c : {Case{"as fast as the machine reads", 0}, Case{"a quick card, 80 MB/s", 80000000}}) {
        SCOPED_TRACE(c.what);
        throttle.limit(c.read_speed);
        std::unique_ptr<testsupport::Invoker> her;
        {
            testsupport::ReadThrottle::Inside inside(throttle);
            her = std::make_unique<testsupport::Invoker>((t / "run.sh").string(), std::vector<std::string>{});
        }
        testsupport::Invoker& shell = *her;
        ASSERT_EQ(shell.call("relaunch").value("ok", false), true);
        const std::string device = realdisks::drive_named(shell.call("list_devices"), card.device());
        const json plan = shell.call("plan_target", {{"device", device}, {"parent", save.string()}});
        ASSERT_EQ(plan.value("ok", false), true) << plan;
        const json start = shell.call("start_scan", {{"device", device}, {"targetPath", plan["value"]["target"]}});
        ASSERT_EQ(start.value("ok", false), true) << start;
        const json done = shell.event("scan-done", 0, 300000);
        ASSERT_TRUE(done.is_object()) << "no scan-done";
        EXPECT_EQ(done.value("low_space", true), false) << done;
        EXPECT_EQ(done.value("exit_code", -1), 0) << done;
        const fs::path session = done.value("session", "");
        ASSERT_FALSE(session.empty()) << done;
        const std::string report = testsupport::read_file(session / "scan-report.json");
        EXPECT_NE(report.find("\"canceled\": false,"), std::string::npos) << report;
        EXPECT_NE(report.find("\"cut_short\": false"), std::string::npos) << report;

        std::map<std::string, std::string> found = wanted;
        for (const auto& e : fs::recursive_directory_iterator(session))
            if (e.is_regular_file() && e.path().parent_path().filename().string().starts_with("recovered"))
                found.erase(realdisks::sha(e.path()));
        for (const auto& [sha, what] : found) ADD_FAILURE() << what << " was not recovered whole";
        shell.close_input();
        shell.wait_exit(60000);
        fs::remove_all(plan["value"]["work"].get<std::string>());
    }
}

}  // namespace
