// Target planning on fixture device lists whose volumes are folders of a temporary tree.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/base/jsontext.h"
#include "shell/commands/guards.h"
#include "shell/commands/targetplan.h"
#include "shell/runner/devicelist.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace shell;

namespace {

constexpr uint64_t GiB = 1073741824;

json volume(const std::string& letter, const std::string& root, json disk, uint64_t free, uint64_t type = 3,
            const std::string& fsname = "ext4") {
    return {{"letter", letter}, {"disk_number", disk}, {"fs", fsname}, {"total_bytes", 500 * GiB},
            {"free_bytes", free}, {"drive_type", type}, {"root", root}};
}

struct Fixture : ::testing::Test {
    testsupport::TempDir tmp;
    std::vector<std::string> lines;
    PlanSetting setting;
    std::string t;

    void SetUp() override {
        t = fs::canonical(tmp.path()).string();
        for (const char* d : {"c", "d", "card", "c/home/u"}) fs::create_directories(t + "/" + d);
        setting.home = t + "/c/home/u";
        setting.user = ::geteuid();
        setting.pid = 4242;
        setting.log = [this](std::string_view cat, std::string_view msg) {
            lines.push_back(std::string(cat) + "|" + std::string(msg));
        };
    }

    // C (disk 0) holds the home folder, the card is disk 1 (fixed, so only the disk rule keeps it out).
    std::vector<CandidateVolume> volumes(uint64_t d_free = 50 * GiB, uint64_t c_free = 20 * GiB) {
        json list = {{"disks", json::array({{{"number", 1}, {"size", 32 * GiB}}})},
                     {"volumes", {volume("C", t + "/c", 0, c_free), volume("E", t + "/card", 1, 30 * GiB),
                                  volume("D", t + "/d", 2, d_free)}}};
        return volumes_with_fs(list);
    }

    PlanResult plan(const std::optional<std::string>& parent, const std::vector<CandidateVolume>& vols,
                    std::optional<uint32_t> source = 1) {
        return plan_target_core(parent, 32 * GiB, source, vols, setting);
    }
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the process umask for one scope.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

std::string failure_of(const PlanResult& r) { return r.ok() ? "(plan)" : r.error(); }

TargetPlan plan_of(const PlanResult& r) {
    EXPECT_TRUE(r.ok()) << failure_of(r);
    return r.ok() ? *r : TargetPlan{};
}

}  // namespace

TEST(DeviceListReaders, SourceDiskAndDeviceForms) {
    const json list = {{"disks", json::array({{{"number", 3}, {"size", 64}}, {{"number", 5.0}, {"size", 9}}})}};
    struct Case {
        std::string device;
        std::optional<uint32_t> disk;
        uint64_t size;
    } cases[] = {{"\\\\.\\PhysicalDrive3", 3, 64}, {"\\\\.\\physicaldrive03", 3, 64},
                 {"\\\\.\\PhysicalDrive7", 7, 0},  {"\\\\.\\PhysicalDrive5", 5, 0},
                 {"/tmp/card.img", std::nullopt, 0}, {"\\\\.\\PhysicalDrive", std::nullopt, 0},
                 {"\\\\.\\PhysicalDrive4294967296", std::nullopt, 0}};
    for (const auto& c : cases) {
        SourceDisk s = disk_size_for_device(c.device, list);
        EXPECT_EQ(s.disk_number, c.disk) << c.device;
        EXPECT_EQ(s.size, c.size) << c.device;
    }
    // Only the exact form reaches the engine.
    EXPECT_EQ(physical_drive_number("\\\\.\\PhysicalDrive12"), 12u);
    for (const char* bad : {"\\\\.\\physicaldrive1", "\\\\.\\PhysicalDrive01", "\\\\.\\PhysicalDrive1 ",
                            "/dev/sda", "\\\\.\\PhysicalDrive-1", "--device", ""})
        EXPECT_EQ(physical_drive_number(bad), std::nullopt) << bad;
}

TEST(DeviceListReaders, CandidateVolumes) {
    const json list = {{"volumes",
                        {volume("C", "/", 0, 5), volume("D", "/d", 1, 5, 2), volume("E", "/e", 1, 5, 3, ""),
                         volume("EF", "/x", 1, 5), volume("", "/x", 1, 5), volume("1", "/x", 1, 5),
                         volume(" e:: ", "/mnt/e/", nullptr, 5), {{"letter", "F"}, {"fs", "ntfs"}, {"drive_type", 3}},
                         volume("G", "/g", 1, 5), {{"letter", "H"}, {"fs", "vfat"}, {"drive_type", 3},
                                                   {"root", "/h"}, {"free_bytes", -5}, {"total_bytes", 1.5}}}}};
    auto vols = volumes_with_fs(list);
    ASSERT_EQ(vols.size(), 4u);
    EXPECT_EQ(vols[0].root, "/");
    EXPECT_EQ(vols[1].letter, "E");
    EXPECT_EQ(vols[1].root, "/mnt/e");
    EXPECT_EQ(vols[1].disk_number, std::nullopt);
    EXPECT_EQ(vols[2].letter, "G");
    EXPECT_EQ(vols[3].free_bytes, 0u);
    EXPECT_EQ(vols[3].total_bytes, 0u);
}

TEST_F(Fixture, VolumeOfAPathIsTheLongestWholeComponentMountOfItsRealPath) {
    fs::create_directories(t + "/dd");
    fs::create_directories(t + "/card/DCIM");
    fs::create_symlink(t + "/card/DCIM", t + "/d/photos");
    std::vector<CandidateVolume> vols = volumes();
    vols.push_back({"F", t, 9, GiB, GiB});  // the folder holding them all
    struct Case {
        std::string path;
        std::string letter;  // "" for none
    } cases[] = {{t + "/d", "D"}, {t + "/dd", "F"}, {t + "/d/../card/DCIM", "E"}, {t + "/d/photos", "E"},
                 {t + "/c/home/u", "C"}, {t + "/missing", ""}};
    for (const auto& c : cases) {
        const CandidateVolume* v = volume_for_path(vols, c.path);
        EXPECT_EQ(v ? v->letter : "", c.letter) << c.path;
    }
    // A mount point that is a prefix by name but another file system underneath.
    if (fs::is_directory("/dev/shm")) {
        std::vector<CandidateVolume> root_only = {{"C", "/", 0, GiB, GiB}};
        EXPECT_EQ(volume_for_path(root_only, "/dev/shm"), nullptr);
    }
}

TEST_F(Fixture, ChosenParentPlansTargetAndPrivateWorkFolder) {
    auto r = plan("  " + t + "/d  ", volumes(GiB));  // exactly 1 GiB free is enough
    const TargetPlan p = plan_of(r);
    EXPECT_EQ(p.parent, t + "/d");
    EXPECT_EQ(p.target, t + "/d/本次恢复");
    EXPECT_EQ(p.work, t + "/d/.lvwork");
    EXPECT_EQ(p.volume, "D:");
    EXPECT_EQ(p.volume_root, t + "/d");
    EXPECT_EQ(p.disk, 2u);
    EXPECT_TRUE(p.tight);  // 1 GiB free for a 32 GiB card
    EXPECT_FALSE(fs::exists(p.target));
    struct stat st {};
    ASSERT_EQ(::lstat(p.work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const json j = plan_to_json(p);
    EXPECT_EQ(j["volume_label"], "D:");
    EXPECT_EQ(j["min_free"], 536870912);
    EXPECT_EQ(j.size(), 12u);
}

TEST_F(Fixture, WorkFolderIsPrivateUnderEveryUmask) {
    // Folders are made as the program makes them, under the umask a desktop gives: the work folder is
    // the owner's alone, the folder holding it an ordinary folder of the user's.
    for (mode_t mask : {mode_t(022), mode_t(002), mode_t(077)}) {
        SCOPED_TRACE(std::to_string(mask));
        fs::remove_all(t + "/d/.lvwork");
        fs::remove_all(t + "/c/home/u/Lumivor恢复");
        Umask umask(mask);
        const TargetPlan chosen = plan_of(plan(t + "/d", volumes()));
        EXPECT_EQ(mode_of(chosen.work), 0700u);
        const TargetPlan automatic = plan_of(plan(std::nullopt, volumes(10 * GiB, 80 * GiB)));
        EXPECT_EQ(automatic.work, t + "/c/home/u/Lumivor恢复/.lvwork");
        EXPECT_EQ(mode_of(automatic.work), 0700u);
        EXPECT_EQ(mode_of(automatic.parent), 0777u & ~mask);
    }
    // A work folder an earlier run left group-writable under umask 002 is the user's alone again.
    ::chmod((t + "/d/.lvwork").c_str(), 0775);
    plan_of(plan(t + "/d", volumes()));
    EXPECT_EQ(mode_of(t + "/d/.lvwork"), 0700u);
}

TEST_F(Fixture, RefusedPlanLeavesNothingBehind) {
    // The earlier target is taken by now: the re-check refuses and takes back the work folder it made.
    fs::create_directories(t + "/d/new/本次恢复");
    testsupport::write_file(t + "/d/new/本次恢复/a.jpg", "x");
    EXPECT_EQ(failure_of(plan_target_in_parent(t + "/d/new/本次恢复", 0, 1, volumes(), setting)), kCannotSaveHere);
    EXPECT_FALSE(fs::exists(t + "/d/new/.lvwork"));
    // A work folder that was there before stays.
    fs::create_directories(t + "/d/new/.lvwork");
    ::chmod((t + "/d/new/.lvwork").c_str(), 0700);
    EXPECT_EQ(failure_of(plan_target_in_parent(t + "/d/new/本次恢复", 0, 1, volumes(), setting)), kCannotSaveHere);
    EXPECT_TRUE(fs::is_directory(t + "/d/new/.lvwork"));

    // A device the engine does not list: refused before anything is made, here or at the top of a volume.
    json list = {{"disks", json::array({{{"number", 1}, {"size", 32 * GiB}}})},
                 {"volumes", {volume("D", t + "/d", 2, 50 * GiB)}}};
    setting.home.clear();
    for (const char* device : {"\\\\.\\PhysicalDrive7", "/dev/sdz", "/tmp/card.img"}) {
        EXPECT_EQ(failure_of(plan_target_on(list, device, std::nullopt, setting)), kNoSuchCard) << device;
        EXPECT_EQ(failure_of(plan_target_on(list, device, t + "/d", setting)), kNoSuchCard) << device;
    }
    EXPECT_FALSE(fs::exists(t + "/d/Lumivor恢复"));
    EXPECT_FALSE(fs::exists(t + "/d/.lvwork"));
    EXPECT_EQ(lines.back(), "scan|规划保存位置失败：没有找到这张存储卡，请重新选择。 源盘=None 指定=Some(\"" + t +
                                "/d\") 候选=[" + t + "/d(盘Some(2) 可用50.0 GB)]");
}

// The user's shell plans with her rights: the kernel decides where she may make a work folder, and what
// is made is hers.
TEST_F(Fixture, PlanningIsTheUsersOwn) {
    SKIP_UNLESS(testsupport::why_no_root());
    const unsigned nobody = 65534;
    setting.user = nobody;
    ::chmod(t.c_str(), 0755);
    for (const char* d : {"/c", "/c/home", "/d", "/card"}) ::chmod((t + d).c_str(), 0755);
    ASSERT_EQ(::chown((t + "/c/home/u").c_str(), nobody, nobody), 0);
    fs::create_directories(t + "/d/theirs");
    ASSERT_EQ(::chown((t + "/d/theirs").c_str(), nobody, nobody), 0);
    fs::create_directories(t + "/d/root-only");
    ::chmod((t + "/d/root-only").c_str(), 0700);

    EXPECT_TRUE(testsupport::as_user(nobody, nobody, [&] {
        // A folder of root's: she cannot make the work folder there.
        EXPECT_EQ(failure_of(plan(t + "/d", volumes())), kCannotMakeFolder);
        EXPECT_FALSE(fs::exists(t + "/d/.lvwork"));
        EXPECT_EQ(failure_of(plan(t + "/d/root-only", volumes())), kCannotMakeFolder);
        // Her own folder: the work folder is hers.
        const TargetPlan p = plan_of(plan(t + "/d/theirs", volumes()));
        struct stat st {};
        ASSERT_EQ(::lstat(p.work.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_gid, nobody);
        // Automatic mode passes over D, whose top she may not write, for her home folder on C.
        const TargetPlan a = plan_of(plan(std::nullopt, volumes(90 * GiB, 20 * GiB)));
        EXPECT_EQ(a.parent, t + "/c/home/u/Lumivor恢复");
        ASSERT_EQ(::lstat(a.parent.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_FALSE(fs::exists(t + "/d/Lumivor恢复"));
    }));
}

TEST_F(Fixture, RefusalsOfAChosenParent) {
    fs::create_directories(t + "/card/DCIM");
    fs::create_symlink(t + "/card", t + "/d/to-card");
    fs::create_directories(t + "/d/open");
    fs::create_directories(t + "/d/open/.lvwork");
    fs::permissions(t + "/d/open/.lvwork", fs::perms(0777));
    fs::create_directories(t + "/d/linked");
    fs::create_symlink(t + "/d", t + "/d/linked/.lvwork");
    testsupport::write_file(t + "/d/a-file", "x");
    struct Case {
        std::string parent;
        uint64_t d_free;
        std::string failure;
    } cases[] = {
        {t + "/d", GiB - 1, "这个位置空间不足（" + t + "/d 只剩 1023 MB），请换一个文件夹。"},
        {t + "/d/../card/DCIM", 50 * GiB, kNotOnCard},
        {t + "/d/to-card/DCIM", 50 * GiB, kNotOnCard},
        {t + "/d/open", 50 * GiB, kCannotMakeFolder},    // a work folder others may write to
        {t + "/d/linked", 50 * GiB, kCannotMakeFolder},  // a link in place of the work folder
        // What she can do depends on what went wrong: a folder gone, a file, a place on no local disk.
        {t + "/d/missing", 50 * GiB, kFolderGone},
        {t + "/d/a-file", 50 * GiB, kNotAFolder},
        {t, 50 * GiB, kNotALocalDisk},
        {"d", 50 * GiB, kCannotSaveHere},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(plan(c.parent, volumes(c.d_free))), c.failure) << c.parent;
    EXPECT_FALSE(fs::exists(t + "/card/DCIM/.lvwork"));
    EXPECT_FALSE(fs::exists(t + "/card/.lvwork"));
    EXPECT_EQ(lines.at(0), "target|" + t + "/d 可用 1023 MB 低于下限");
    EXPECT_EQ(lines.back(), "target|父目录不存在：d");
}

TEST_F(Fixture, ForeignOwnerOfTheWorkFolderIsRefused) {
    SKIP_UNLESS(testsupport::why_no_root());
    fs::create_directories(t + "/d/.lvwork");
    fs::permissions(t + "/d/.lvwork", fs::perms(0700));
    ASSERT_EQ(::chown((t + "/d/.lvwork").c_str(), 65534, 65534), 0);
    setting.user = 1000;
    EXPECT_EQ(failure_of(plan(t + "/d", volumes())), kCannotMakeFolder);
    ASSERT_EQ(::chown((t + "/d/.lvwork").c_str(), 1000, 1000), 0);
    plan_of(plan(t + "/d", volumes()));
}

TEST_F(Fixture, TakenNamesAreNumbered) {
    testsupport::write_file(t + "/d/本次恢复", "x");
    fs::create_directories(t + "/d/本次恢复 (2)");
    EXPECT_EQ(plan_of(plan(t + "/d", volumes())).target, t + "/d/本次恢复 (3)");
    for (int n = 3; n <= 999; ++n) fs::create_directories(t + "/d/本次恢复 (" + std::to_string(n) + ")");
    EXPECT_EQ(plan_of(plan(t + "/d", volumes())).target, t + "/d/本次恢复-4242");
}

TEST_F(Fixture, AutomaticModeSavesInTheHomeFolderOnItsVolume) {
    // C holds the home folder and has the most free space: <home>/Lumivor恢复, not <C>/Lumivor恢复.
    const TargetPlan p = plan_of(plan(std::nullopt, volumes(10 * GiB, 80 * GiB)));
    EXPECT_EQ(p.parent, t + "/c/home/u/Lumivor恢复");
    EXPECT_EQ(p.work, t + "/c/home/u/Lumivor恢复/.lvwork");
    EXPECT_FALSE(fs::exists(t + "/c/Lumivor恢复"));
    // Elsewhere the folder sits at the volume's top, and the card's volume is never taken.
    const TargetPlan q = plan_of(plan(std::nullopt, volumes(90 * GiB, 80 * GiB)));
    EXPECT_EQ(q.parent, t + "/d/Lumivor恢复");
}

TEST_F(Fixture, AutomaticModeTiesAndFailures) {
    json list = {{"volumes", {volume("D", t + "/d", 2, 5 * GiB), volume("C", t + "/c", 0, 5 * GiB)}}};
    setting.home.clear();
    EXPECT_EQ(plan_of(plan(std::nullopt, volumes_with_fs(list))).volume, "D:");

    EXPECT_EQ(failure_of(plan(std::nullopt, {})), kNotOnCard);
    EXPECT_EQ(lines.back(), "target|没有可用目标盘：源盘=Some(1) 候选=[] 下限=1.0 GB");

    // The refusal names the roomiest place too small: the home folder on its volume, else the volume's top.
    setting.home = t + "/c/home/u";
    EXPECT_EQ(failure_of(plan(std::nullopt, volumes(GiB - 1, GiB - 1))),
              "这个位置空间不足（" + t + "/c/home/u 只剩 1023 MB），请换一个文件夹。");
    EXPECT_EQ(failure_of(plan(std::nullopt, volumes(GiB - 1, GiB / 2))), "这个位置空间不足（" + t + "/d 只剩 1023 MB），请换一个文件夹。");
    EXPECT_EQ(lines.back(), "target|没有可用目标盘：源盘=Some(1) 候选=[\"" + t + "/c(盘Some(0))\", \"" + t +
                                "/card(盘Some(1))\", \"" + t + "/d(盘Some(2))\"] 下限=1.0 GB");

    // An unknown source disk lets any volume be taken, one of unknown disk included.
    json unknown = {{"volumes", {volume("D", t + "/d", nullptr, 5 * GiB)}}};
    EXPECT_EQ(plan_of(plan(std::nullopt, volumes_with_fs(unknown), std::nullopt)).volume, "D:");
    EXPECT_EQ(failure_of(plan(std::nullopt, volumes_with_fs(unknown), 1)), kNotOnCard);
}

// A disk of the card's very size is one the scan's own check cannot tell from the card: the planner
// never offers it, and refuses it when chosen, in words that say so.
TEST_F(Fixture, ADiskOfTheCardsSizeIsNotPlanned) {
    setting.disk_sizes = {{1, 32 * GiB}, {2, 32 * GiB}, {0, 500 * GiB}};
    EXPECT_EQ(failure_of(plan(t + "/d", volumes())), kLikeTheCard);
    EXPECT_EQ(lines.back(), "target|" + t + "/d 所在盘Some(2) 与卡容量相同");
    // D is the roomiest, but C is taken.
    EXPECT_EQ(plan_of(plan(std::nullopt, volumes(90 * GiB, 20 * GiB))).volume, "C:");
    EXPECT_FALSE(fs::exists(t + "/d/Lumivor恢复"));
    setting.disk_sizes[0] = 32 * GiB;
    EXPECT_EQ(failure_of(plan(std::nullopt, volumes())), kLikeTheCard);
    // Another size, or a size the list does not give, is left to the scan's check as before.
    setting.disk_sizes = {{2, 64 * GiB}};
    EXPECT_EQ(plan_of(plan(t + "/d", volumes())).volume, "D:");

    // The commands take the sizes from the device list itself.
    setting.disk_sizes.clear();
    json list = {{"disks", json::array({{{"number", 1}, {"size", 32 * GiB}}, {{"number", 2}, {"size", 32 * GiB}}})},
                 {"volumes", {volume("D", t + "/d", 2, 50 * GiB)}}};
    EXPECT_EQ(failure_of(plan_target_on(list, "\\\\.\\PhysicalDrive1", t + "/d", setting)), kLikeTheCard);
    EXPECT_EQ(failure_of(recheck_on(list, "\\\\.\\PhysicalDrive1", t + "/d/本次恢复", setting)), kLikeTheCard);
}

TEST_F(Fixture, HolderLinkedOntoTheCardIsSkipped) {
    fs::create_symlink(t + "/card", t + "/d/Lumivor恢复");
    json list = {{"volumes", {volume("E", t + "/card", 1, 30 * GiB), volume("D", t + "/d", 2, 50 * GiB)}}};
    setting.home.clear();
    EXPECT_EQ(failure_of(plan(std::nullopt, volumes_with_fs(list))), kNotOnCard);
    EXPECT_FALSE(fs::exists(t + "/card/.lvwork"));
    EXPECT_EQ(lines.at(0), "target|建不出工作区 " + t + "/d/Lumivor恢复/.lvwork");
}

TEST_F(Fixture, RecheckKeepsAnEarlierTargetWhileMissingOrEmpty) {
    auto vols = volumes();
    const std::string target = t + "/d/本次恢复";
    EXPECT_EQ(plan_of(plan_target_in_parent(target, 0, 1, vols, setting)).target, target);
    fs::create_directories(target);
    const TargetPlan p = plan_of(plan_target_in_parent(target + "/", 0, 1, vols, setting));
    EXPECT_EQ(p.target, target);
    EXPECT_FALSE(p.tight);
    testsupport::write_file(target + "/a.jpg", "x");
    EXPECT_EQ(failure_of(plan_target_in_parent(target, 0, 1, vols, setting)), kCannotSaveHere);
    EXPECT_EQ(plan_of(plan_target_in_parent(t + "/d/old", 0, 1, vols, setting)).target, t + "/d/old");
    EXPECT_EQ(failure_of(plan_target_in_parent("/", 0, 1, vols, setting)), kCannotSaveHere);
    EXPECT_EQ(failure_of(plan_target_in_parent("   ", 0, 1, vols, setting)), kCannotSaveHere);
}

TEST(TargetPlanLines, FormsOfTheLogLines) {
    EXPECT_EQ(free_text(1073741823), "1023 MB");
    EXPECT_EQ(free_text(1073741824), "1.0 GB");
    EXPECT_EQ(free_text(812ull * 1048576 + 1048575), "812 MB");
    EXPECT_EQ(free_text(static_cast<uint64_t>(35.2 * GiB)), "35.2 GB");
    EXPECT_EQ(debug_quoted("a\\b\"c"), "\"a\\\\b\\\"c\"");

    TargetPlan p;
    p.target = "/mnt/d/Lumivor恢复/本次恢复";
    p.disk = 2;
    p.free = 62 * GiB + GiB / 5;
    EXPECT_EQ(plan_success_line(p, 1), "规划保存位置：/mnt/d/Lumivor恢复/本次恢复 源盘=Some(1) 所在盘=Some(2) 可用=62.2 GB");

    std::vector<CandidateVolume> vols = {{"C", "/", 0, 0, static_cast<uint64_t>(35.2 * GiB)},
                                         {"D", "/mnt/d", std::nullopt, 0, 812ull * 1048576}};
    EXPECT_EQ(plan_failure_line(kNotOnCard, 1, std::string("/mnt/照\"片\\"), vols),
              "规划保存位置失败：请选择存储卡以外的位置。 源盘=Some(1) 指定=Some(\"/mnt/照\\\"片\\\\\") "
              "候选=[/(盘Some(0) 可用35.2 GB) /mnt/d(盘None 可用812 MB)]");
    EXPECT_EQ(plan_failure_line(kCannotSaveHere, std::nullopt, std::nullopt, {}),
              "规划保存位置失败：这个位置无法保存文件，请换一个文件夹。 源盘=None 指定=None 候选=[]");
}

TEST_F(Fixture, SessionsAndDestinationsMustBePlanned) {
    PlannedPlaces places;
    const TargetPlan p = plan_of(plan(t + "/d", volumes()));
    const std::string session = p.work + "/20261213-101010-abcd1234";
    fs::create_directories(session);
    testsupport::write_file(session + "/session.json", "{}");
    EXPECT_EQ(checked_session(session, places), std::nullopt);
    places.remember_plan(p);
    EXPECT_EQ(checked_session(session, places), session);
    EXPECT_EQ(checked_session(t + "/d/.lvwork/../.lvwork/20261213-101010-abcd1234", places), session);

    const std::string bare = p.work + "/no-json";
    fs::create_directories(bare);
    fs::create_directories(t + "/c/elsewhere");
    testsupport::write_file(t + "/c/elsewhere/session.json", "{}");
    fs::create_symlink(t + "/c/elsewhere", p.work + "/linked");
    for (const std::string& s : {bare, p.work + "/linked", std::string("20261213-101010-abcd1234"),
                                 p.work + "/missing", p.work})
        EXPECT_EQ(checked_session(s, places), std::nullopt) << s;

    EXPECT_TRUE(places.is_destination(p.target));
    EXPECT_TRUE(places.is_destination(p.target + "/"));
    EXPECT_FALSE(places.is_destination(t + "/d"));
    places.remember_destination(t + "/d/本次恢复 (2)");
    EXPECT_TRUE(places.is_destination(t + "/d/本次恢复 (2)"));
}

TEST_F(Fixture, PlanTargetLogsItsOutcome) {
    json list = {{"disks", json::array({{{"number", 1}, {"size", 32 * GiB}}})},
                 {"volumes", {volume("E", t + "/card", 1, 30 * GiB), volume("D", t + "/d", 2, 50 * GiB)}}};
    auto r = plan_target_on(list, "\\\\.\\PhysicalDrive1", std::nullopt, setting);
    EXPECT_EQ(lines.back(), "scan|规划保存位置：" + t + "/d/Lumivor恢复/本次恢复 源盘=Some(1) 所在盘=Some(2) 可用=50.0 GB");
    EXPECT_EQ(plan_of(r).estimate, 32 * GiB);
    auto f = plan_target_on(list, "\\\\.\\PhysicalDrive1", t + "/card", setting);
    EXPECT_EQ(failure_of(f), kNotOnCard);
    EXPECT_EQ(lines.back(), "scan|规划保存位置失败：请选择存储卡以外的位置。 源盘=Some(1) 指定=Some(\"" + t + "/card\") 候选=[" +
                                t + "/card(盘Some(1) 可用30.0 GB) " + t + "/d(盘Some(2) 可用50.0 GB)]");
}

TEST_F(Fixture, RecheckBeforeAScanTakesOnlyAListedCard) {
    json list = {{"disks", json::array({{{"number", 1}, {"size", 32 * GiB}}})},
                 {"volumes", {volume("D", t + "/d", 2, 50 * GiB)}}};
    for (const char* device : {"\\\\.\\PhysicalDrive2", "/dev/sda", "\\\\.\\PhysicalDrive1 --x", "/tmp/card.img"})
        EXPECT_EQ(failure_of(recheck_on(list, device, std::nullopt, setting)), kNoSuchCard) << device;
    EXPECT_EQ(plan_of(recheck_on(list, "\\\\.\\PhysicalDrive1", std::string("  "), setting)).parent,
              t + "/d/Lumivor恢复");
    EXPECT_EQ(plan_of(recheck_on(list, "\\\\.\\PhysicalDrive1", t + "/d/mine", setting)).target, t + "/d/mine");
}
