// The gate a save place passes: the disk rules with the machine's answers replaced where several disks
// are needed, the file system parts (is it a file, the probe, the folder creation) real; and her path
// judged with her rights alone when the engine runs elevated for her.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "engine/destination/destination.h"
#include "tests/support.h"

using namespace salvor;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

const ExportError* error_of(const auto& result) { return result ? nullptr : &result.failure(); }

// This process elevated for kUser while it lives, as pkexec's variable tells the engine.
struct ElevatedForHer {
    ElevatedForHer() { ::setenv("PKEXEC_UID", std::to_string(testsupport::kUser).c_str(), 1); }
    ~ElevatedForHer() { ::unsetenv("PKEXEC_UID"); }
};

}  // namespace

namespace {

// The machine's answers for the disk-level rules; the file system parts (is it a file, the probe, the
// folder creation) stay real.
struct FakeMachine : DestinationSystem {
    std::optional<DestVolume> volume = DestVolume{"/mnt/dest", {5}, {{"sdc1", "sdc"}, {}}};
    std::optional<uint64_t> free = 1ull << 40;
    platform::StorageReach card_reach{{"sdb"}, {}};
    std::map<uint32_t, DeviceIdentity> disks;
    std::vector<uint32_t> identified;
    std::vector<VolumeInfo> vols;
    int probe = 0;

    std::optional<DestVolume> volume_of(const std::string&) override { return volume; }
    std::optional<uint64_t> free_bytes(const std::string&) override { return free; }
    platform::StorageReach source_reach(const std::string&) override { return card_reach; }
    lumivor::Result<DeviceIdentity> identify_disk(uint32_t n) override {
        identified.push_back(n);
        auto it = disks.find(n);
        if (it == disks.end()) return lumivor::fail("打开设备失败: 打开失败");
        return it->second;
    }
    std::vector<VolumeInfo> volumes() override { return vols; }
    int probe_writable(const std::string&) override { return probe; }
    // The folders she may write, by volume; a volume missing here is one she cannot write to at all.
    std::map<std::string, std::string> places = {{"/", "/home/u"}, {"/data", "/data"}, {"/usb", "/usb"},
                                                 {"/media/card", "/media/card"}, {"/small", "/small"}};
    std::optional<std::string> place_for_user(const VolumeInfo& v) override {
        auto it = places.find(v.root);
        if (it == places.end()) return std::nullopt;
        return it->second;
    }
    std::string device_name(const std::string& device) override {
        if (device == "\\\\.\\PhysicalDrive2") return "/dev/sdb";
        return device == "\\\\.\\PhysicalDrive5" ? "/dev/sdf" : device;
    }
};

DeviceIdentity physical_card() {
    DeviceIdentity c;
    c.device_kind = "physical";
    c.device = "\\\\.\\PhysicalDrive2";
    c.disk_number = 2;
    c.device_bytes = 64ull << 20;
    c.fingerprint = "a948d61f";
    c.fingerprint_basis = "serial:CARD1";
    c.disk_hash = "dk-0011223344556677";
    return c;
}

DeviceIdentity disk_identity(uint64_t bytes, std::string basis, std::string fp, std::string hash) {
    DeviceIdentity d;
    d.device_bytes = bytes;
    d.fingerprint_basis = std::move(basis);
    d.fingerprint = std::move(fp);
    d.disk_hash = std::move(hash);
    return d;
}

std::string message_of(const ExportResult<DestinationInfo>& r) {
    return r ? std::string("passed") : r.failure().message;
}

}  // namespace

TEST(Destination, ClassifyingTheDestinationDisk) {
    FakeMachine m;
    m.disks[5] = disk_identity(64ull << 20, "serial:OTHER", "11111111", "dk-ffff");
    m.disks[6] = disk_identity(64ull << 20, "layout", "22222222", "dk-eeee");
    m.disks[7] = disk_identity(128ull << 20, "layout", "a948d61f", "dk-0011223344556677");
    m.disks[8] = disk_identity(0, "layout", "33333333", "dk-dddd");
    m.disks[9] = disk_identity(32ull << 20, "serial:CARD1", "a948d61f", "dk-cccc");
    const auto c = physical_card();
    struct Case {
        std::string fp, basis, hash;
        uint64_t bytes;
        uint32_t disk;
        DiskVerdict want;
    } cases[] = {
        {"", "", "", c.device_bytes, 5, DiskVerdict::NoSessionIdentity},
        {c.fingerprint, c.fingerprint_basis, c.disk_hash, c.device_bytes, 4, DiskVerdict::DestIdentityUnreadable},
        {c.fingerprint, c.fingerprint_basis, c.disk_hash, c.device_bytes, 7, DiskVerdict::SameCard},
        {c.fingerprint, c.fingerprint_basis, "", c.device_bytes, 9, DiskVerdict::SameCard},
        {c.fingerprint, "layout", "", c.device_bytes, 9, DiskVerdict::DifferentDisk},
        {c.fingerprint, c.fingerprint_basis, c.disk_hash, c.device_bytes, 5, DiskVerdict::DifferentDisk},
        {c.fingerprint, "layout", c.disk_hash, c.device_bytes, 5, DiskVerdict::SameCapacityUnproven},
        {c.fingerprint, c.fingerprint_basis, c.disk_hash, c.device_bytes, 6, DiskVerdict::SameCapacityUnproven},
        {c.fingerprint, c.fingerprint_basis, c.disk_hash, c.device_bytes, 8, DiskVerdict::SameCapacityUnproven},
        {c.fingerprint, "layout", c.disk_hash, 0, 5, DiskVerdict::SameCapacityUnproven},
    };
    for (const auto& k : cases)
        EXPECT_EQ(classify_dest_disk(k.fp, k.basis, k.hash, k.bytes, k.disk, m), k.want) << k.disk << " " << k.basis;
}

TEST(Destination, RefusalsInCheckOrder) {
    TempDir t;
    write_file(t / "file", "x");
    const std::string dest = (t / "out").string();
    const auto card = physical_card();
    const uint64_t need = 209715200;

    struct Case {
        std::string name;
        std::function<void(FakeMachine&, DeviceIdentity&, std::string&)> setup;
        ExportErrorKind kind;
        std::string starts;
    } cases[] = {
        {"a file", [&](FakeMachine&, DeviceIdentity&, std::string& d) { d = (t / "file").string(); },
         ExportErrorKind::Other, "目标必须是目录，而不是文件：" + (t / "file").string()},
        {"no volume", [](FakeMachine& m, DeviceIdentity&, std::string&) { m.volume.reset(); }, ExportErrorKind::Other,
         "无法确定目标路径所在卷（是不是网络路径或盘符不存在？）：" + dest},
        {"free space unknown", [](FakeMachine& m, DeviceIdentity&, std::string&) { m.free.reset(); },
         ExportErrorKind::Other, "无法读取目标盘剩余空间：/mnt/dest"},
        {"card without number", [](FakeMachine& m, DeviceIdentity& c, std::string&) { c.disk_number.reset(); m.volume->disks = {2}; },
         ExportErrorKind::Other, "无法确认源设备是哪一块物理磁盘：/dev/sdb\n\n为了不把文件写回源盘"},
        {"network folder", [](FakeMachine& m, DeviceIdentity&, std::string&) { m.volume->disks.clear(); },
         ExportErrorKind::TargetBlocked, "无法确认保存位置在哪块物理磁盘上：" + dest},
        {"same number", [](FakeMachine& m, DeviceIdentity&, std::string&) { m.volume->disks = {2}; },
         ExportErrorKind::TargetBlocked,
         "不能把文件救回到原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdb\n两者在同一块盘上。"},
        {"one member of several is the card", [](FakeMachine& m, DeviceIdentity&, std::string&) { m.volume->disks = {5, 2}; },
         ExportErrorKind::TargetBlocked, "不能把文件救回到原来那张卡"},
        {"a loop over the card", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.volume->reach = {{"loop3", "loop1"}, {"file:1:2"}};
             m.card_reach = {{"loop1"}, {"file:1:2"}};
         },
         ExportErrorKind::TargetBlocked, "不能把文件救回到原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdb\n两者在同一块盘上。"},
        {"renumbered card", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.disks[5] = disk_identity(64ull << 20, "serial:X", "x", "dk-0011223344556677");
         },
         ExportErrorKind::TargetBlocked,
         "不能把文件救回到原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdb\n保存位置所在的 /dev/sdf 就是这张卡：设备标识 "
             "dk-0011223344556677 与扫描时完全一致"},
        {"renumbered card, fingerprint only", [](FakeMachine& m, DeviceIdentity& c, std::string&) {
             c.disk_hash.clear();
             m.disks[5] = disk_identity(64ull << 20, "serial:CARD1", "a948d61f", "dk-9");
         },
         ExportErrorKind::TargetBlocked, "不能把文件救回到原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdb\n保存位置所在的 /dev/sdf 就是这张卡：设备标识 a948d61f "},
        {"old record", [](FakeMachine&, DeviceIdentity& c, std::string&) { c.fingerprint.clear(), c.disk_hash.clear(); },
         ExportErrorKind::TargetBlocked,
         "没法确认保存位置不是原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdf（保存位置所在的盘）\n这个恢复记录是旧版本写的"},
        {"unreadable disk", [](FakeMachine&, DeviceIdentity&, std::string&) {}, ExportErrorKind::TargetBlocked,
         "没法确认保存位置不是原来那张卡\n\n你要保存的位置：" + dest + "\n出问题的设备：/dev/sdf（保存位置所在的盘）\n读不到保存位置所在磁盘的设备标识"},
        {"same capacity", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.disks[5] = disk_identity(64ull << 20, "layout", "x", "dk-1");
         },
         ExportErrorKind::TargetBlocked, "没法确认保存位置不是原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/dev/sdf（保存位置所在的盘）\n保存位置的磁盘容量和原来那张卡一模一样"},
        {"image volume built on the image", [](FakeMachine& m, DeviceIdentity& c, std::string&) {
             c.device_kind = "image";
             c.device = "/cards/card.img";
             m.card_reach = {{}, {"file:7:9"}};
             m.volume->reach = {{"loop4"}, {"file:7:9"}};
         },
         ExportErrorKind::TargetBlocked, "不能把文件救回到原来那张卡\n\n你要保存的位置：" + dest +
             "\n出问题的设备：/cards/card.img\n保存位置所在的卷就建在这个源设备上"},
        {"one byte short", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
             m.free = 209715199;
         },
         ExportErrorKind::NoSpace,
         "目标盘空间不够\n\n要导出的 3 个文件共 1000 B，按 10% 余量（最少 200MB）需要 200.0 MB。\n/mnt/dest 现在只剩 200.0 MB。\n"
         "请清理目标盘里不需要的文件，或者换一块更大的盘。"},
        {"refused write", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
             m.probe = 30;
         },
         ExportErrorKind::Other,
         "这个位置写不进去（" + t.path().string() + "）：这块盘是只读的，不能往里存文件 (os error 30)\n\n换一个你自己能存文件的文件夹，或者换一块硬盘。"},
        {"write not allowed", [](FakeMachine& m, DeviceIdentity&, std::string&) {
             m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
             m.probe = 13;
         },
         ExportErrorKind::Other, "这个位置写不进去（" + t.path().string() + "）：你没有往这个文件夹里存文件的权限 (os error 13)"},
        {"below a file", [&](FakeMachine& m, DeviceIdentity&, std::string& d) {
             m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
             d = (t / "file/sub").string();
         },
         ExportErrorKind::Other, "这个位置写不进去（" + (t / "file").string() + "）：这条路径上有一项是文件，不是文件夹 (os error 20)"},
    };
    for (const auto& c : cases) {
        FakeMachine m;
        DeviceIdentity id = card;
        std::string d = dest;
        c.setup(m, id, d);
        auto r = check_destination(id, d, need, 3, 1000, true, m);
        const ExportError* e = error_of(r);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->kind, c.kind) << c.name << ": " << e->message;
        EXPECT_TRUE(e->message.starts_with(c.starts)) << c.name << ":\n" << e->message;
        EXPECT_FALSE(fs::exists(t / "out")) << c.name << ": a refusal creates nothing";
    }
}

TEST(Destination, PassingChecksAndFolderCreation) {
    TempDir t;
    FakeMachine m;
    m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
    m.free = 209715200;  // exactly what is needed
    const std::string dest = (t / "a/b").string();

    auto dry = check_destination(physical_card(), dest, 209715200, 1, 1000, false, m);
    ASSERT_EQ(message_of(dry), "passed");
    EXPECT_FALSE(fs::exists(t / "a")) << "the dry run creates nothing";
    const auto& info = *dry;
    EXPECT_EQ(info.dest_dir, dest);
    EXPECT_EQ(info.volume_root, "/mnt/dest");
    EXPECT_EQ(info.dest_disk, 5u);
    EXPECT_EQ(info.free_bytes, 209715200u);

    auto real = check_destination(physical_card(), dest, 209715200, 1, 1000, true, m);
    ASSERT_EQ(message_of(real), "passed");
    EXPECT_TRUE(fs::is_directory(t / "a/b"));

    // An image card never reaches the disk rules: an unreadable destination disk does not matter.
    FakeMachine img;
    DeviceIdentity card = physical_card();
    card.device_kind = "image";
    card.disk_number.reset();
    img.volume->disks.clear();
    img.card_reach = {{}, {"file:1:1"}};
    EXPECT_EQ(message_of(check_destination(card, dest, 1, 1, 1, false, img)), "passed");
    EXPECT_TRUE(img.identified.empty());

    // The same number is refused without asking any disk who it is.
    FakeMachine same;
    same.volume->disks = {2};
    EXPECT_NE(message_of(check_destination(physical_card(), dest, 1, 1, 1, false, same)), "passed");
    EXPECT_TRUE(same.identified.empty());
}

// Volumes by their mount point and label, never by the letters the programs use among themselves.
TEST(Destination, SuggestionsNameOtherDisksWithRoom) {
    auto vol = [](char letter, std::optional<uint32_t> disk, uint64_t free, std::string root) {
        VolumeInfo v;
        v.letter = letter;
        v.label = letter == 'D' ? "数据" : "";
        v.disk_number = disk;
        v.free_bytes = free;
        v.root = std::move(root);
        return v;
    };
    const uint64_t gb = 1ull << 30;
    const std::vector<VolumeInfo> vols = {
        vol('C', 0, 10 * gb, "/"),        vol('D', 1, 50 * gb, "/data"), vol('E', 2, 90 * gb, "/media/card"),
        vol('F', std::nullopt, 99 * gb, "/net"), vol('G', 3, 1 * gb, "/small"), vol('H', 4, 10 * gb, "/usb"),
        vol('I', 5, 99 * gb, "/dest"),
    };
    EXPECT_EQ(destination_suggestions(vols, {5, 2}, 2 * gb),
              "    - /data（卷标 数据，剩 50.0 GB）\n    - /（剩 10.0 GB）\n    - /usb（剩 10.0 GB）");
    // However small the export, a volume is offered only with the room a save place is planned with:
    // /small, with 1 GB free, is the least that can be picked again.
    EXPECT_EQ(destination_suggestions(vols, {0, 1, 2, 4, 5}, 200u << 20), "    - /small（剩 1.0 GB）");
    EXPECT_EQ(destination_suggestions({vol('J', 6, gb - 1, "/tight")}, {}, 200u << 20),
              "    （暂时没找到空间足够的其他盘，请先清理或插入一张别的盘）");
    EXPECT_EQ(destination_suggestions(vols, {0, 1, 2, 4, 5}, 2 * gb),
              "    （暂时没找到空间足够的其他盘，请先清理或插入一张别的盘）");

    // The refusal ends with the list after "例如：\n"; the card's own volumes are never offered.
    FakeMachine m;
    m.volume->disks = {5, 2};
    m.vols = vols;
    TempDir t;
    auto r = check_destination(physical_card(), (t / "x").string(), 2 * gb, 1, 1, false, m);
    EXPECT_TRUE(message_of(r).ends_with(
        "请换一块盘保存，例如：\n    - /data（卷标 数据，剩 50.0 GB）\n    - /home/u（剩 10.0 GB）\n    - /usb（剩 10.0 GB）"))
        << message_of(r);
    // Volumes she cannot write to are not offered: on / only her home is hers, and /usb is not at all.
    m.places.erase("/usb");
    r = check_destination(physical_card(), (t / "x").string(), 2 * gb, 1, 1, false, m);
    EXPECT_TRUE(message_of(r).ends_with("例如：\n    - /data（卷标 数据，剩 50.0 GB）\n    - /home/u（剩 10.0 GB）"))
        << message_of(r);
}

// Elevated for her, her path is looked at as she would look at it. In a folder only root may enter, a
// file of root's, a name that is not there and a folder further down get one and the same answer, which
// names nothing she could not see herself.
TEST(Destination, HerPathIsJudgedWithHerRights) {
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    const fs::path closed = t / "closed";
    fs::create_directories(closed / "deeper");
    write_file(closed / "file", "root's");
    fs::permissions(closed, fs::perms::owner_all);
    const ElevatedForHer elevated;

    FakeMachine m;
    m.disks[5] = disk_identity(1ull << 40, "serial:D", "d", "dk-d");
    std::vector<std::string> answers;
    for (const fs::path& dest : {closed / "file", closed / "missing", closed / "deeper" / "missing"}) {
        const std::string message = message_of(check_destination(physical_card(), dest.string(), 1, 1, 1, true, m));
        std::string answer = message;
        if (const size_t at = answer.find(dest.string()); at != std::string::npos)
            answer.replace(at, dest.string().size(), "{dest}");
        answers.push_back(answer);
        EXPECT_EQ(message.find("目标必须是目录"), std::string::npos) << message;
        EXPECT_EQ(message.find((closed / "deeper").string() + "）"), std::string::npos) << message;
    }
    EXPECT_TRUE(answers[0].starts_with("这个位置写不进去（")) << answers[0];
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], answers[0]);
    EXPECT_FALSE(fs::exists(closed / "missing"));

    // Her own folder still passes, and the folder made there is hers.
    const fs::path hers = t / "hers";
    fs::create_directories(hers);
    ASSERT_EQ(::chown(hers.c_str(), testsupport::kUser, testsupport::kUser), 0);
    EXPECT_EQ(message_of(check_destination(physical_card(), (hers / "out").string(), 1, 1, 1, true, m)), "passed");
    EXPECT_EQ(testsupport::owner_of(hers / "out"), testsupport::kUser);
}
