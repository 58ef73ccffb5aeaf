// Which whole disks are in use by the system, judged from what the kernel shows: one machine written
// down as sysfs nodes, mountinfo and /proc/swaps, and each of its disks with the use it must get.
#include "platform/diskuse.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>

#include "platform/asuser.h"
#include "platform/disks.h"
#include "platform/files.h"
#include "platform/rootrights.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using platform::BlockFacts;
using platform::DiskUse;

BlockFacts::Node node(std::string name, std::string parent, std::string dev, std::vector<std::string> holders = {}) {
    BlockFacts::Node n;
    n.name = std::move(name);
    n.parent = std::move(parent);
    n.dev = std::move(dev);
    n.holders = std::move(holders);
    return n;
}

BlockFacts machine() {
    BlockFacts f;
    auto add = [&](BlockFacts::Node n) { f.nodes.push_back(std::move(n)); };
    // "/" on LVM over nvme0n1p2; /boot/efi on nvme0n1p1.
    add(node("nvme0n1", "", "259:0"));
    add(node("nvme0n1p1", "nvme0n1", "259:1"));
    add(node("nvme0n1p2", "nvme0n1", "259:2", {"dm-0"}));
    auto root = node("dm-0", "", "253:0");
    root.dm_name = "vg-root";
    add(root);
    // A card reader's card, mounted for alice by udisks.
    auto card = node("sdb", "", "8:16");
    card.removable = true;
    add(card);
    add(node("sdb1", "sdb", "8:17"));
    // Two RAID members (one by a partition, one whole), the set not mounted.
    add(node("sdc", "", "8:32"));
    add(node("sdc1", "sdc", "8:33", {"md0"}));
    add(node("sdd", "", "8:48", {"md0"}));
    add(node("md0", "", "9:0"));
    // An LVM physical volume whose volume is not mounted.
    add(node("sde", "", "8:64", {"dm-1"}));
    auto data = node("dm-1", "", "253:1");
    data.dm_name = "vg-data";
    add(data);
    // Swap on a partition; swap on an encrypted partition, named by its mapper path.
    add(node("sdf", "", "8:80"));
    add(node("sdf1", "sdf", "8:81"));
    add(node("sdg", "", "8:96"));
    add(node("sdg1", "sdg", "8:97", {"dm-2"}));
    auto crypt = node("dm-2", "", "253:2");
    crypt.dm_name = "cryptswap";
    add(crypt);
    // Bob's stick, mounted for him; an internal disk mounted under alice's media folder; a stick of
    // alice's also bound elsewhere; a stick under a folder that only begins like hers.
    auto bobs = node("sdh", "", "8:112");
    bobs.removable = true;
    add(bobs);
    add(node("sdh1", "sdh", "8:113"));
    add(node("sdi", "", "8:128"));
    add(node("sdi1", "sdi", "8:129"));
    auto bound = node("sdm", "", "8:192");
    bound.removable = true;
    add(bound);
    add(node("sdm1", "sdm", "8:193"));
    auto lookalike = node("sdn", "", "8:208");
    lookalike.removable = true;
    add(lookalike);
    // btrfs reports an anonymous device number: only its source names the partition.
    add(node("sdk", "", "8:160"));
    add(node("sdk1", "sdk", "8:161"));
    // A loop device set up over a partition, and mounted.
    add(node("sdl", "", "8:176"));
    add(node("sdl1", "sdl", "8:177"));
    auto over = node("loop5", "", "7:5");
    over.backing_file = "/dev/sdl1";
    add(over);
    // A loop device over an image file, mounted: the image's loop is in use, not the disk holding it.
    auto image = node("loop6", "", "7:6");
    image.backing_file = "/home/alice/card.img";
    add(image);
    add(node("sdj", "", "8:144"));
    // What only trying shows. Her card claimed by its mount for her; a partition and a whole disk claimed
    // with nothing here to show why (mounted in another mount namespace); an LVM member whose claim is
    // the map's. Loop devices over files she could not open, one of them mounted as well.
    auto claimed_card = node("sdo", "", "8:224");
    claimed_card.removable = true;
    add(claimed_card);
    auto card_part = node("sdo1", "sdo", "8:225");
    card_part.claimed = true;
    add(card_part);
    add(node("sdp", "", "8:240"));
    auto elsewhere = node("sdp1", "sdp", "8:241");
    elsewhere.claimed = true;
    add(elsewhere);
    auto whole_elsewhere = node("sdq", "", "65:0");
    whole_elsewhere.claimed = true;
    add(whole_elsewhere);
    auto member = node("sdr", "", "65:16", {"dm-3"});
    member.claimed = true;
    add(member);
    add(node("dm-3", "", "253:3"));
    auto roots_image = node("loop7", "", "7:7");
    roots_image.backing_file = "/root/disk.img";
    roots_image.backing_barred = true;
    add(roots_image);
    auto roots_mounted = node("loop8", "", "7:8");
    roots_mounted.backing_file = "/root/other.img";
    roots_mounted.backing_barred = roots_mounted.claimed = true;
    add(roots_mounted);

    f.mounts = platform::parse_mountinfo(
        "22 1 253:0 / / rw - ext4 /dev/mapper/vg-root rw\n"
        "23 22 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
        "24 22 8:17 / /media/alice/CANON rw - vfat /dev/sdb1 rw\n"
        "25 22 8:113 / /media/bob/STICK rw - vfat /dev/sdh1 rw\n"
        "26 22 8:129 / /media/alice/Data rw - ext4 /dev/sdi1 rw\n"
        "27 22 8:193 / /media/alice/M rw - vfat /dev/sdm1 rw\n"
        "28 22 8:193 / /mnt/x rw - vfat /dev/sdm1 rw\n"
        "29 22 8:208 / /media/alicex/S rw - vfat /dev/sdn rw\n"
        "30 22 0:45 / /data rw - btrfs /dev/sdk1 rw\n"
        "31 22 7:5 / /mnt/l rw - ext4 /dev/loop5 rw\n"
        "32 22 7:6 / /mnt/img rw - ext4 /dev/loop6 rw\n"
        "33 22 0:21 / /proc rw - proc proc rw\n"
        "34 22 8:225 / /media/alice/CARD rw - vfat /dev/sdo1 rw\n"
        "35 22 7:8 / /mnt/r rw - ext4 /dev/loop8 rw\n"
        // FUSE volumes of hers, whose source she writes: naming a disk makes it no volume of that disk.
        "36 22 0:52 / /home/alice/net rw - fuse.sshfs /dev/sdj rw\n"
        "37 22 0:53 / /home/alice/shm rw - fuse /dev/shm/sdj rw\n");
    f.swaps = {"/dev/sdf1", "/dev/mapper/cryptswap", "/swapfile"};
    return f;
}

TEST(DiskUse, EachDiskOfTheMachine) {
    const BlockFacts f = machine();
    struct Case {
        const char* disk;
        const char* user;
        DiskUse use;
    } cases[] = {
        {"nvme0n1", "alice", DiskUse::System},  // "/" through LVM outweighs the mount of /boot/efi
        {"sdb", "alice", DiskUse::Free},        // her card, where udisks mounts it for her
        {"sdb", "bob", DiskUse::Mounted},       // not his
        {"sdb", "", DiskUse::Mounted},          // nobody's name known: nobody's media
        {"sdc", "alice", DiskUse::Raid},
        {"sdd", "alice", DiskUse::Raid},
        {"sde", "alice", DiskUse::DeviceMapper},
        {"sdf", "alice", DiskUse::Swap},
        {"sdg", "alice", DiskUse::Swap},
        {"sdh", "alice", DiskUse::Mounted},
        {"sdh", "bob", DiskUse::Free},
        {"sdi", "alice", DiskUse::Mounted},  // under her folder, but no removable media
        {"sdm", "alice", DiskUse::Mounted},  // her stick, but also mounted elsewhere
        {"sdn", "alice", DiskUse::Mounted},  // /media/alicex is not hers
        {"sdk", "alice", DiskUse::Mounted},
        {"sdl", "alice", DiskUse::Mounted},
        {"loop6", "alice", DiskUse::Mounted},
        {"sdj", "alice", DiskUse::Free},  // named as the source of her FUSE volumes
        {"sdz", "alice", DiskUse::Free},  // not there at all
        {"sdo", "alice", DiskUse::Free},  // the claim is her mount's
        {"sdo", "bob", DiskUse::Mounted},
        {"sdp", "alice", DiskUse::Held},
        {"sdq", "alice", DiskUse::Held},
        {"sdr", "alice", DiskUse::DeviceMapper},
        {"loop7", "alice", DiskUse::OthersImage},
        {"loop8", "alice", DiskUse::Mounted},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::disk_use(f, c.disk, c.user), c.use) << c.disk << " for " << c.user;
    EXPECT_EQ(platform::disk_use_key(DiskUse::DeviceMapper), "lvm");
    EXPECT_EQ(platform::disk_use_key(DiskUse::Held), "held");
    EXPECT_EQ(platform::disk_use_key(DiskUse::OthersImage), "image");
    EXPECT_EQ(platform::disk_use_key(DiskUse::Free), "");
}

// The facts as read from a sysfs tree, a mountinfo file and /proc/swaps (its names escaped as the
// kernel escapes them).
TEST(DiskUse, FactsFromTheSystemFiles) {
    testsupport::TempDir dir;
    platform::SystemRoots roots;
    roots.sysfs = (dir / "sys").string();
    roots.proc = (dir / "proc").string();
    roots.mountinfo = (dir / "mountinfo").string();
    roots.udev_data = (dir / "udev").string();
    const fs::path block = dir / "sys" / "block";
    auto attr = [&](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        testsupport::write_file(p, text + "\n");
    };
    attr(block / "sdb" / "dev", "8:16");
    attr(block / "sdb" / "removable", "1");
    attr(block / "sdb" / "sdb1" / "dev", "8:17");
    // A laptop's card slot: the SD card in it is removable media, though the MMC driver never says so;
    // the soldered eMMC beside it is not.
    attr(block / "mmcblk0" / "dev", "179:0");
    attr(block / "mmcblk0" / "removable", "0");
    attr(block / "mmcblk0" / "device" / "type", "SD");
    attr(block / "mmcblk1" / "dev", "179:8");
    attr(block / "mmcblk1" / "removable", "0");
    attr(block / "mmcblk1" / "device" / "type", "MMC");
    attr(block / "sdb" / "sdb1" / "partition", "1");
    fs::create_directories(block / "sdb" / "sdb1" / "holders" / "md0");
    attr(block / "md0" / "dev", "9:0");
    attr(block / "dm-0" / "dev", "253:0");
    attr(block / "dm-0" / "dm" / "name", "vg-home");
    attr(block / "loop2" / "dev", "7:2");
    attr(block / "loop2" / "loop" / "backing_file", "/srv/a b.img");
    attr(dir / "proc" / "swaps",
         "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
         "/dev/dm-0                               partition\t8388604\t\t0\t\t-2\n"
         "/var/my\\040swap                         file\t\t1024\t\t0\t\t-3");
    attr(dir / "mountinfo",
         "24 22 8:17 / /media/u/C rw - vfat /dev/sdb1 rw\n"
         "25 22 179:0 / /media/u/SD rw - exfat /dev/mmcblk0 rw\n"
         "26 22 179:8 / /media/u/E rw - vfat /dev/mmcblk1 rw");

    const BlockFacts f = platform::read_block_facts(roots);
    std::string seen;
    for (const auto& n : f.nodes) {
        seen += n.name + "(" + n.dev + (n.parent.empty() ? "" : " in " + n.parent) + (n.removable ? " removable" : "");
        for (const auto& h : n.holders) seen += " held by " + h;
        if (!n.dm_name.empty()) seen += " mapper " + n.dm_name;
        if (!n.backing_file.empty()) seen += " over " + n.backing_file;
        seen += ") ";
    }
    EXPECT_EQ(seen,
              "dm-0(253:0 mapper vg-home) loop2(7:2 over /srv/a b.img) md0(9:0) mmcblk0(179:0 removable) mmcblk1(179:8) "
              "sdb(8:16 removable) "
              "sdb1(8:17 in sdb held by md0) ");
    EXPECT_EQ(f.swaps, (std::vector<std::string>{"/dev/dm-0", "/var/my swap"}));
    ASSERT_EQ(f.mounts.size(), 3u);
    EXPECT_EQ(platform::disk_use(f, "sdb", "u"), DiskUse::Raid);  // hers, but a RAID member all the same
    EXPECT_EQ(platform::disk_use(f, "mmcblk0", "u"), DiskUse::Free);  // her card, mounted for her
    EXPECT_EQ(platform::disk_use(f, "mmcblk1", "u"), DiskUse::Mounted);
    EXPECT_EQ(platform::disk_use(f, "dm-0", "u"), DiskUse::Swap);
}

// What only trying shows, on the kernel itself, for an engine elevated for nobody. A loop device is hers
// when the very file it reads opens for her: not over a file only root may read, nor when the path the
// kernel shows for a removed file names a file of hers now. A loop device over her own image is free
// until a namespace this one cannot see mounts it, and free again once that namespace is gone.
TEST(DiskUse, ProbedForHerOnTheKernel) {
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"unshare", "mkfs.ext4"}));
    testsupport::TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    fs::create_directories(t / "root-only");
    fs::permissions(t / "root-only", fs::perms::owner_all);
    for (const fs::path& img : {t / "hers.img", t / "gone.img", t / "root-only" / "disk.img"})
        testsupport::sh("truncate -s 8M " + testsupport::q(img) + " && mkfs.ext4 -q " + testsupport::q(img));
    testsupport::LoopDevice hers(t / "hers.img"), roots(t / "root-only" / "disk.img"), gone(t / "gone.img");
    // Removed while attached: the kernel shows "<path> (deleted)", and she puts files at both names.
    fs::remove(t / "gone.img");
    testsupport::write_file(t / "gone.img", "hers");
    testsupport::write_file(t / "gone.img (deleted)", "hers");

    auto use = [](const std::string& device) {
        const std::string name = fs::path(device).filename().string();
        BlockFacts f = platform::read_block_facts();
        platform::probe_for_user(f, name, platform::FileOwner{testsupport::kUser, testsupport::kUser});
        return platform::disk_use(f, name, "nobody");
    };
    EXPECT_EQ(use(hers.device()), DiskUse::Free);
    EXPECT_EQ(use(roots.device()), DiskUse::OthersImage);
    EXPECT_EQ(use(gone.device()), DiskUse::OthersImage);
    {
        const testsupport::MountedElsewhere there(hers.device(), t / "mnt");
        ASSERT_EQ(there.error(), "");
        EXPECT_EQ(use(hers.device()), DiskUse::Held);
    }
    EXPECT_EQ(use(hers.device()), DiskUse::Free);
}

// What the engine elevated for her opens as a card (open_card, with her identity on the thread and root's
// rights only for a disk of the list): a whole disk of the list that is not in use, or a file as she may
// open it. Every node here is one she may open herself, so that nothing but the rule refuses it, and it
// is refused on the descriptor, before a byte is read.
TEST(DiskUse, OpenCardRefusesForHerWhatIsNoFreeDiskOfTheList) {
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"sfdisk", "partx", "mkfs.ext4"}));
    testsupport::TempDir t;
    fs::permissions(t.path(), fs::perms(0755));
    fs::create_directories(t / "root-only");
    fs::permissions(t / "root-only", fs::perms::owner_all);
    const auto q = [](const fs::path& p) { return testsupport::q(p); };
    testsupport::sh("truncate -s 8M " + q(t / "card.img") + " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " +
                    q(t / "card.img") + " && chmod 644 " + q(t / "card.img"));
    testsupport::sh("truncate -s 8M " + q(t / "data.img") + " && mkfs.ext4 -q " + q(t / "data.img"));
    testsupport::sh("truncate -s 8M " + q(t / "root-only" / "disk.img"));
    testsupport::LoopDevice card(t / "card.img"), data(t / "data.img"), over_roots(t / "root-only" / "disk.img");
    // The kernel may have read the table itself already.
    testsupport::run({"partx", "-a", card.device()});
    const testsupport::Mounted mounted(data.device(), t / "mnt", "ext4", "ro");
    ASSERT_EQ(mounted.error(), "");
    // Nodes of hers: the card's partition, and a block device the list leaves out (zram, dm, md, ...).
    auto node_of = [&](const std::string& dev, const fs::path& at) {
        const size_t colon = dev.find(':');
        const dev_t number = makedev(std::stoul(dev.substr(0, colon)), std::stoul(dev.substr(colon + 1)));
        EXPECT_EQ(::mknod(at.c_str(), S_IFBLK | 0644, number), 0) << at;
        ::chmod(at.c_str(), 0644);
        return at.string();
    };
    const std::string card_name = fs::path(card.device()).filename().string();
    const std::string part_number = platform::sysfs_attr(fs::path("/sys/block") / card_name / (card_name + "p1") / "dev");
    ASSERT_NE(part_number, "") << "no partition of " << card.device();
    const std::string part = node_of(part_number, t / "part");
    std::string unlisted;
    const auto listed = platform::whole_disks();
    for (const auto& d : platform::block_devices(platform::system_roots()))
        if (d.parent.empty() && !d.name.starts_with("loop") &&
            std::none_of(listed.begin(), listed.end(), [&](const platform::WholeDisk& w) { return w.name == d.name; }))
            unlisted = node_of(d.dev, t / "unlisted");

    struct Case {
        std::string name, path;
        platform::OpenFor why;
        int error;
        std::optional<platform::DiskBar> bar;
    };
    using platform::DiskBar;
    const auto contents = platform::OpenFor::Contents;
    std::vector<Case> cases = {
        {"her card", card.device(), contents, 0, std::nullopt},
        {"her image", (t / "card.img").string(), contents, 0, std::nullopt},
        {"root's image, as she may open it", (t / "root-only" / "disk.img").string(), contents, EACCES, std::nullopt},
        {"a partition of her card", part, contents, EACCES, DiskBar{false, DiskUse::Free}},
        {"a card mounted here", data.device(), contents, EACCES, DiskBar{true, DiskUse::Mounted}},
        {"a card mounted here, for its layout", data.device(), platform::OpenFor::Layout, 0, std::nullopt},
        {"a card over root's file", over_roots.device(), contents, EACCES, DiskBar{true, DiskUse::OthersImage}},
    };
    if (!unlisted.empty()) cases.push_back({"a node of no disk of the list", unlisted, contents, EACCES, DiskBar{false, DiskUse::Free}});
    else std::printf("every block device here is a disk of the list: the unlisted node's row did not run\n");

    ::setenv("PKEXEC_UID", std::to_string(testsupport::kUser).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::ActingAsUser her(platform::FileOwner{testsupport::kUser, testsupport::kUser});
        platform::Fd fd;
        std::optional<DiskBar> refused;
        EXPECT_EQ(platform::open_card(c.path, fd, c.why, &refused), c.error);
        EXPECT_EQ(fd.valid(), c.error == 0);
        EXPECT_EQ(refused.has_value(), c.bar.has_value());
        if (refused && c.bar) {
            EXPECT_EQ(refused->whole_disk, c.bar->whole_disk);
            EXPECT_EQ(refused->use, c.bar->use);
        }
    }
    ::unsetenv("PKEXEC_UID");
}

}  // namespace
