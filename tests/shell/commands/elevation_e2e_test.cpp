// An ordinary user's shell asks for administrator rights, as the page does after "继续授权": pkexec (a
// set-uid stand-in that does what the real one does) starts the engine helper as root, and the shell
// itself stays the user's. The helper must be the only root process that appears, carry no desktop
// library, scan the card she chose into her folders as hers, and end with everything it started within
// a second of her shell's kill -9.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/blockdev.h"
#include "platform/packets.h"
#include "platform/process.h"
#include "tests/shell/invoker.h"
#include "tests/shell/realdisks.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::kUser;

std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    if (auto r = testsupport::ReadThrottle::why_unavailable(); !r.empty()) return r;
    return testsupport::why_no_tools({"setpriv", "photorec", "mkfs.vfat", "mcopy", "mdel", "convert"});
}

// The program name the kernel keeps for a process (at most 15 bytes); empty once it has ended.
std::string comm_of(pid_t pid) {
    std::string comm = testsupport::read_file(fmt::format("/proc/{}/comm", pid));
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

uid_t uid_of(pid_t pid) {
    struct stat st {};
    return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

bool alive(pid_t pid) {
    // A zombie has ended: only its parent's collection is left.
    const std::string stat = testsupport::read_file(fmt::format("/proc/{}/stat", pid));
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The libraries a process has mapped that belong to a desktop: none may be in a root process.
std::vector<std::string> desktop_libraries(pid_t pid) {
    std::set<std::string> found;
    for (const std::string& line : testsupport::lines_of(testsupport::read_file(fmt::format("/proc/{}/maps", pid))))
        for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libatk", "libgio-2", "libdbus"})
            if (line.find(lib) != std::string::npos) found.insert(line.substr(line.rfind(' ') + 1));
    return {found.begin(), found.end()};
}

// `root` and everything under it whose permission bits are not `folder` (for a folder) or `file` (for
// anything else), each as "<path> <mode in octal>": what was made there against the umask given.
std::vector<std::string> modes_unlike(const fs::path& root, unsigned file, unsigned folder) {
    std::vector<std::string> found;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return found.push_back(p.string() + " gone");
        const unsigned mode = st.st_mode & 07777;
        if (mode != (S_ISDIR(st.st_mode) ? folder : file)) found.push_back(fmt::format("{} {:04o}", p.string(), mode));
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return found;
}

class ElevationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = why_not(); !why.empty()) GTEST_SKIP() << why;
        fs::permissions(t_.path(), fs::perms(0755));
        fs::create_directories(home());
        ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
        // The stand-in is root's and set-uid, in a folder only root may change, as /usr/bin/pkexec is.
        fs::create_directories(t_ / "bin");
        fs::copy_file(STAND_IN_PKEXEC, t_ / "bin" / "pkexec");
        ASSERT_EQ(::chmod((t_ / "bin" / "pkexec").c_str(), 04755), 0);
        testsupport::write_file(t_ / "config.json", json{{"core_exe", SALVOR_BIN}, {"service_base", "http://127.0.0.1:9"}}.dump());
        // A card of 256 MB with deleted photos, read at 8 MB/s: the scan is caught running.
        testsupport::sh(fmt::format("cd '{0}' && convert -size 320x240 gradient:navy-orange -quality 90 a.jpg && "
                                    "truncate -s 256M card.img && mkfs.vfat -F 32 card.img >/dev/null && "
                                    "for i in 1 2 3; do mcopy -i card.img a.jpg ::a$i.jpg; done && "
                                    "mdel -i card.img ::a1.jpg ::a2.jpg ::a3.jpg",
                                    t_.path().string()));
        card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
        throttle_ = std::make_unique<testsupport::ReadThrottle>(card_->device());
        throttle_->limit(8 << 20);
        // Her shell: her ids, her umask, the C locale, a plain environment with the stand-in first on PATH,
        // and a group of her own, as a desktop user has it.
        std::string users;
        for (const std::string& word : testsupport::with_user_database(t_.path())) {
            std::string quoted;
            for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            users += "'" + quoted + "' ";
        }
        testsupport::write_file(t_ / "run.sh",
                                fmt::format("#!/bin/sh\numask 002\nexec {5}env -i HOME={0} USER=nobody LANG=C LC_ALL=C "
                                            "PATH={1}:/usr/bin:/bin LUMIVOR_CONFIG={2} setpriv --reuid={3} "
                                            "--regid={3} --clear-groups {4}\n",
                                            home().string(), (t_ / "bin").string(), (t_ / "config.json").string(),
                                            kUser, LUMIVOR_INVOKE, users));
        fs::permissions(t_ / "run.sh", fs::perms::owner_all);
    }

    fs::path home() const { return t_ / "home"; }
    // Where her scans save: a folder of hers on a volume of its own. Not her home: the disk under it may
    // be one the recovery cannot tell from her card, and then it refuses the place before the scan.
    fs::path save_place() {
        if (save_.empty()) save_ = disks_.save_volume(t_ / "save.img", t_ / "save");
        return save_;
    }

    // The card as the page names it: the disk of the loop device attached for it.
    std::string card_device(testsupport::Invoker& shell) {
        return realdisks::drive_named(shell.call("list_devices"), card_->device());
    }

    // What under the work folder (itself included) is not hers.
    static std::vector<std::string> not_hers(const fs::path& work) {
        std::vector<std::string> found;
        auto check = [&](const fs::path& p) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || st.st_uid != kUser) found.push_back(p.string());
        };
        check(work);
        for (const auto& e : fs::recursive_directory_iterator(work)) check(e.path());
        return found;
    }

    // The photos carved under the work folder.
    static size_t carved_photos(const fs::path& work) {
        size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(work)) n += e.path().extension() == ".jpg";
        return n;
    }

    // The helper the shell started: its child of that name.
    static pid_t helper_of(pid_t shell) {
        for (pid_t p : platform::process_tree(shell))
            if (p != shell && testsupport::read_file(fmt::format("/proc/{}/comm", p)).starts_with("lumivor-engine"))
                return p;
        return -1;
    }

    // Her shell, in the throttled group with all it starts. Her save place is mounted first: her shell
    // gets its user database in a mount namespace of its own, which sees what was mounted before it.
    std::unique_ptr<testsupport::Invoker> her_shell() {
        save_place();
        testsupport::ReadThrottle::Inside inside(*throttle_);
        return std::make_unique<testsupport::Invoker>((t_ / "run.sh").string(), std::vector<std::string>{});
    }

    testsupport::TempDir t_;
    testsupport::Disks disks_;
    fs::path save_;
    std::unique_ptr<testsupport::LoopDevice> card_;
    std::unique_ptr<testsupport::ReadThrottle> throttle_;
};

TEST_F(ElevationE2E, OnlyTheHelperIsRootAndHerScanIsHers) {
    auto her = her_shell();
    testsupport::Invoker& shell = *her;
    EXPECT_EQ(shell.call("bootstrap")["value"]["elevated"], false);
    const json asked = shell.call("relaunch");
    ASSERT_EQ(asked.value("ok", false), true) << asked;
    EXPECT_EQ(shell.call("bootstrap")["value"]["elevated"], true);

    const std::string device = card_device(shell);
    const json plan = shell.call("plan_target", {{"device", device}, {"parent", save_place().string()}});
    ASSERT_EQ(plan.value("ok", false), true) << plan;
    const json start = shell.call("start_scan", {{"device", device}, {"targetPath", plan["value"]["target"]}});
    ASSERT_EQ(start.value("ok", false), true) << start;
    // While the engine scans, its progress reaches her shell (root's folder stays readable to her), the
    // shell is hers, and every root process under it is the helper's.
    ASSERT_TRUE(shell.event("scan-progress", 0, 120000).is_object());
    EXPECT_EQ(uid_of(shell.pid()), kUser);
    const pid_t helper = helper_of(shell.pid());
    ASSERT_GT(helper, 0) << "no engine helper under the shell";
    const std::vector<pid_t> helpers_tree = platform::process_tree(helper);
    EXPECT_GT(helpers_tree.size(), 1u) << "the scan's engine is not the helper's";
    for (pid_t p : platform::process_tree(shell.pid())) {
        if (uid_of(p) != 0) continue;
        EXPECT_NE(std::find(helpers_tree.begin(), helpers_tree.end(), p), helpers_tree.end())
            << "root process " << p << " outside the helper";
        EXPECT_EQ(desktop_libraries(p), std::vector<std::string>{}) << "root process " << p;
    }
    // Root only for the helper, the engine and the sandbox it builds; PhotoRec is hers.
    size_t photorecs = 0;
    for (pid_t p : helpers_tree) {
        const std::string comm = comm_of(p);
        if (comm == "photorec") {
            ++photorecs;
            EXPECT_EQ(uid_of(p), kUser) << "PhotoRec " << p << " is not hers";
        } else if (uid_of(p) == 0) {
            EXPECT_TRUE(comm == "lumivor-engine-" || comm == "salvor" || comm == "bwrap") << comm << " runs as root";
        }
    }
    EXPECT_EQ(photorecs, 1u);

    const json done = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(done.is_object()) << "no scan-done";
    EXPECT_EQ(done.value("exit_code", -1), 0) << done;
    const fs::path session = done.value("session", "");
    ASSERT_FALSE(session.empty()) << done;
    EXPECT_EQ(not_hers(plan["value"]["work"].get<std::string>()), std::vector<std::string>{});
    EXPECT_GE(carved_photos(plan["value"]["work"].get<std::string>()), 3u) << "the deleted photos were not found";
}

// What in the carving folders of `session` has another mode than her umask 002 gives.
std::vector<std::string> carved_unlike_umask_002(const fs::path& session) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(session))
        if (e.path().filename().string().starts_with("recovered"))
            for (std::string& m : modes_unlike(e.path(), 0664, 0775)) found.push_back(std::move(m));
    return found;
}

// Elevated, what PhotoRec carves into her session on her ext4 save place and what the export writes for
// her are made as she makes files herself under her umask 002: folders 0775, files 0664.
TEST_F(ElevationE2E, WhatIsMadeForHerFollowsHerUmask) {
    throttle_->limit(0);
    auto her = her_shell();
    testsupport::Invoker& shell = *her;
    ASSERT_EQ(shell.call("relaunch").value("ok", false), true);
    const std::string device = card_device(shell);
    const json plan = shell.call("plan_target", {{"device", device}, {"parent", save_place().string()}});
    ASSERT_EQ(plan.value("ok", false), true) << plan;
    const std::string target = plan["value"]["target"];
    const json start = shell.call("start_scan", {{"device", device}, {"targetPath", target}});
    ASSERT_EQ(start.value("ok", false), true) << start;
    const json done = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(done.is_object()) << "no scan-done";
    ASSERT_EQ(done.value("exit_code", -1), 0) << done;
    const fs::path session = done.value("session", "");
    ASSERT_FALSE(session.empty()) << done;
    ASSERT_GE(carved_photos(session), 3u);
    EXPECT_EQ(carved_unlike_umask_002(session), std::vector<std::string>{});

    const json preview = shell.call("run_preview", {{"session", session.string()}}, 300000);
    ASSERT_EQ(preview["value"]["organize"]["phase"], "done") << preview;
    std::vector<std::string> files;
    for (const json& f : preview["value"]["files"]) files.push_back(f["rel"]);
    const json exported = shell.call("export_files", {{"session", session.string()}, {"dest", target}, {"files", files}}, 300000);
    ASSERT_EQ(exported.value("ok", false), true) << exported;
    EXPECT_EQ(exported["value"]["code"], 0) << exported;
    EXPECT_GE(carved_photos(target), 3u);
    EXPECT_EQ(modes_unlike(target, 0664, 0775), std::vector<std::string>{});
}

// Her save place on a USB disk formatted exFAT or NTFS, mounted for her by FUSE as a desktop mounts it
// (by root, her ids on every file): through her window's commands the scan is planned there, carves the
// card into it, and all it made there is hers.
TEST_F(ElevationE2E, HerScanThroughTheWindowCarvesOntoExfatAndNtfs) {
    if (auto why = testsupport::why_no_tools({"mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g"}); !why.empty())
        GTEST_SKIP() << why;
    throttle_->limit(0);
    struct Case {
        std::string name, make, type;
    };
    for (const Case& c : std::vector<Case>{{"exfat", "mkfs.exfat {0} >/dev/null", "exfat-fuse"},
                                           {"ntfs", "mkntfs -q -F -f {0} >/dev/null", "ntfs-3g"}}) {
        SCOPED_TRACE(c.name);
        testsupport::Disks usb;
        const fs::path image = t_ / (c.name + ".img");
        testsupport::sh("truncate -s 1300M '" + image.string() + "' && " +
                        fmt::format(fmt::runtime(c.make), "'" + image.string() + "'"));
        const fs::path volume = usb.mount(usb.attach(image, {}), t_ / c.name,
                                          fmt::format("uid={0},gid={0},umask=022", kUser), c.type);
        const fs::path parent = volume / "saved";
        testsupport::sh(fmt::format("setpriv --reuid={0} --regid={0} --clear-groups mkdir '{1}'", kUser, parent.string()));

        auto her = her_shell();
        testsupport::Invoker& shell = *her;
        ASSERT_EQ(shell.call("relaunch").value("ok", false), true);
        const std::string device = card_device(shell);
        const json plan = shell.call("plan_target", {{"device", device}, {"parent", parent.string()}});
        ASSERT_EQ(plan.value("ok", false), true) << plan;
        const json start = shell.call("start_scan", {{"device", device}, {"targetPath", plan["value"]["target"]}});
        ASSERT_EQ(start.value("ok", false), true) << start;
        const json done = shell.event("scan-done", 0, 300000);
        ASSERT_TRUE(done.is_object()) << "no scan-done";
        EXPECT_EQ(done.value("exit_code", -1), 0) << done;
        const std::string work = plan["value"]["work"];
        EXPECT_GE(carved_photos(work), 3u) << "the deleted photos were not carved onto " << c.name;
        EXPECT_EQ(not_hers(work), std::vector<std::string>{});
    }
}

TEST_F(ElevationE2E, KillingHerShellEndsTheHelperAndItsEnginesWithinASecond) {
    auto her = her_shell();
    testsupport::Invoker& shell = *her;
    ASSERT_EQ(shell.call("relaunch").value("ok", false), true);
    const std::string device = card_device(shell);
    const json plan = shell.call("plan_target", {{"device", device}, {"parent", save_place().string()}});
    ASSERT_EQ(shell.call("start_scan", {{"device", device}, {"targetPath", plan["value"]["target"]}}).value("ok", false),
              true);
    ASSERT_TRUE(shell.event("scan-progress", 0, 120000).is_object());
    const pid_t helper = helper_of(shell.pid());
    ASSERT_GT(helper, 0);
    std::vector<pid_t> root_tree = platform::process_tree(helper);
    ASSERT_GT(root_tree.size(), 1u) << "no engine running under the helper";

    ::kill(shell.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    shell.wait_exit(5000);
    std::vector<pid_t> left = root_tree;
    while (!left.empty() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(1)) {
        std::erase_if(left, [](pid_t p) { return !alive(p); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::erase_if(left, [](pid_t p) { return !alive(p); });
    EXPECT_EQ(left, std::vector<pid_t>{}) << "still running a second after her shell was killed";
    // The killed engine could not give her folder back; the helper did before it ended.
    EXPECT_EQ(not_hers(plan["value"]["work"].get<std::string>()), std::vector<std::string>{});
}

// With rights, the card is known for what it is. Two cards alike (same size and layout, so one
// fingerprint) are attached; she clicks the second, and the second is read. It is pulled while it is
// scanned (its image emptied under the loop device, as a reader loses its card) and put back under
// another number, with another disk attached between so that the number really changes; the resume goes
// on there. Put back again after the scan, while the other card alike is still in, the organize step
// takes only the card that holds what the scan found, under its new number, as does the export, which
// checks every file against a fresh read of the card.
TEST_F(ElevationE2E, ACardPutBackIsFoundUnderItsNewNumber) {
    testsupport::Disks disks;
    // The other card alike, attached first so that it is listed first; a photo of its own on it. Both
    // of a size no disk on the machine has now, so that no card from elsewhere is alike.
    throttle_.reset();
    card_.reset();
    testsupport::sh(fmt::format("cd '{0}' && convert -seed 3 -size 320x240 plasma:fractal -quality 90 b.jpg && "
                                "rm card.img && truncate -s {1}M card.img twin.img && "
                                "mkfs.vfat -F 32 card.img >/dev/null && mkfs.vfat -F 32 twin.img >/dev/null && "
                                "for i in 1 2 3; do mcopy -i card.img a.jpg ::a$i.jpg; done && "
                                "mdel -i card.img ::a1.jpg ::a2.jpg ::a3.jpg && "
                                "mcopy -i twin.img b.jpg ::b.jpg && mdel -i twin.img ::b.jpg && "
                                "cp --sparse=always card.img card.kept && truncate -s 32M filler1.img filler2.img",
                                t_.path().string(), testsupport::mib_no_disk_has(200, 300)));
    auto twin_card = std::make_unique<testsupport::LoopDevice>(t_ / "twin.img");
    const std::string twin = twin_card->device();
    card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
    throttle_ = std::make_unique<testsupport::ReadThrottle>(card_->device());
    throttle_->limit(8 << 20);
    // The card under another loop device: a device with the card's old number comes in between.
    auto put_back = [&](const char* filler) {
        card_.reset();
        disks.attach(t_ / filler);
        testsupport::sh(fmt::format("cp --sparse=always '{0}/card.kept' '{0}/card.img'", t_.path().string()));
        card_ = std::make_unique<testsupport::LoopDevice>(t_ / "card.img");
    };

    auto her = her_shell();
    testsupport::Invoker& shell = *her;
    ASSERT_EQ(shell.call("relaunch").value("ok", false), true);
    auto listed = [&](const std::string& dev) {
        const json list = shell.call("list_devices");
        for (const json& d : list["value"]["disks"])
            if (d.value("dev", "") == dev) return d;
        ADD_FAILURE() << dev << " is not listed: " << list;
        return json();
    };
    auto drive = [](const json& d) { return "\\\\.\\PhysicalDrive" + std::to_string(d["number"].get<uint64_t>()); };
    const json first = listed(twin), clicked = listed(card_->device());
    ASSERT_TRUE(first.is_object() && clicked.is_object());
    ASSERT_EQ(first["fingerprint"], clicked["fingerprint"]) << "the two cards are not alike";
    ASSERT_EQ(first["size"], clicked["size"]);
    ASSERT_LT(first["number"], clicked["number"]);
    const json card = {{"fingerprint", clicked["fingerprint"]}, {"size", clicked["size"]}};

    const json plan =
        shell.call("plan_target", {{"device", drive(clicked)}, {"parent", save_place().string()}, {"card", card}});
    ASSERT_EQ(plan.value("ok", false), true) << plan;
    const std::string target = plan["value"]["target"];
    const json start = shell.call("start_scan", {{"device", drive(clicked)}, {"targetPath", target}, {"card", card}});
    ASSERT_EQ(start.value("ok", false), true) << start;
    ASSERT_TRUE(shell.event("scan-progress", 0, 120000).is_object());
    // Pulled while it is read.
    testsupport::sh(fmt::format("truncate -s 0 '{}/card.img' && losetup -c {}", t_.path().string(), card_->device()));
    const json cut = shell.event("scan-done", 0, 300000);
    ASSERT_TRUE(cut.is_object()) << "no scan-done";
    const fs::path session = cut.value("session", "");
    ASSERT_FALSE(session.empty()) << cut;
    EXPECT_EQ(json::parse(testsupport::read_file(session / "session.json"))["device"], drive(clicked))
        << "another disk than the clicked one was scanned";

    put_back("filler1.img");
    const json back = listed(card_->device());
    ASSERT_NE(back["number"], clicked["number"]) << "the card came back under its old number";
    const json resumed = shell.call("resume_scan", {{"device", drive(back)}, {"session", session.string()}, {"card", card}});
    ASSERT_EQ(resumed.value("ok", false), true) << resumed;
    const json done = shell.event("scan-done", 1, 300000);
    ASSERT_TRUE(done.is_object()) << "no scan-done of the resume";
    EXPECT_EQ(done.value("exit_code", -1), 0) << done;

    // Put back again after the scan, the other card alike still in: of the same size and layout, but
    // holding other photos, it is not taken for the scanned card, and there is nothing to choose.
    put_back("filler2.img");
    const json preview = shell.call("run_preview", {{"session", session.string()}}, 300000);
    ASSERT_EQ(preview["value"]["organize"]["phase"], "done") << preview;
    std::vector<std::string> files;
    for (const json& f : preview["value"]["files"]) files.push_back(f["rel"]);
    ASSERT_GE(files.size(), 3u) << preview;
    const json exported = shell.call("export_files", {{"session", session.string()}, {"dest", target}, {"files", files}}, 300000);
    ASSERT_EQ(exported.value("ok", false), true) << exported;
    EXPECT_EQ(exported["value"]["code"], 0) << exported;
    size_t listed_photos = 0, photos = 0;
    for (const std::string& f : files) listed_photos += f.ends_with(".jpg");
    EXPECT_GE(listed_photos, 3u) << preview;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        if (e.path().extension() != ".jpg") continue;
        ++photos;
        EXPECT_EQ(testsupport::sha256sum_of(e.path()), testsupport::sha256sum_of(t_ / "a.jpg")) << e.path();
    }
    EXPECT_EQ(photos, listed_photos) << "not every photo was recovered";
}

// The helper itself, as pkexec starts it, spoken to as her window would be, or as a program of hers
// that took her window over: only the engine's verbs and options the window uses are run.
TEST(EngineHelper, RunsOnlyTheEnginesOwnVerbsAndOptions) {
    if (auto why = testsupport::why_no_root(); !why.empty()) GTEST_SKIP() << why;
    platform::Fd ours, theirs;
    ASSERT_EQ(platform::packet_pair(ours, theirs), 0);
    platform::SpawnRequest req;
    req.own_env_only = true;
    req.env = {"PKEXEC_UID=65534", "PATH=/usr/bin:/bin"};
    req.inherit_fds = {theirs.get()};
    // Its standard input is the socket: the descriptor handed over as 3 is moved there by a shell.
    req.argv = {"/bin/sh", "-c", "exec \"$0\" <&3 3<&-", ENGINE_HELPER};
    platform::ChildProcess helper;
    ASSERT_EQ(platform::spawn(req, helper), 0);
    theirs.reset();
    platform::Packet said;
    ASSERT_EQ(platform::receive_packet(ours.get(), said), 0);
    ASSERT_EQ(said.fields, std::vector<std::string>{"ready"});

    struct Case {
        std::vector<std::string> args;
        bool runs;
    };
    const std::vector<Case> cases = {
        {{"list", "--json"}, true},
        {{"hash", "--device", "/dev/sda"}, false},
        {{"selftest"}, false},
        {{"scan", "--device", "/dev/loop0", "--photorec", "/tmp/mine"}, false},
        {{"list", "--json", "--json"}, false},
        {{"preview", "--dir"}, false},
        {{"preview", "--dir", "--json"}, false},
        {{"organize-status", "--session", "-x"}, false},
        {{"export", "--session", "/s", "--files", "@/tmp/list\nmore", "--dest", "/d"}, false},
        {{"export", "--session", "/s", "--files", "@-", "--dest", "/d"}, false},
        {{}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(cases[i].args, " ")));
        std::vector<std::string> message{"run", std::to_string(i)};
        message.insert(message.end(), cases[i].args.begin(), cases[i].args.end());
        ASSERT_EQ(platform::send_packet(ours.get(), message), 0);
        ASSERT_EQ(platform::receive_packet(ours.get(), said), 0);
        ASSERT_GE(said.fields.size(), 2u);
        EXPECT_EQ(said.fields[1], std::to_string(i));
        EXPECT_EQ(said.fields[0], cases[i].runs ? "started" : "refused") << fmt::format("{}", fmt::join(said.fields, "|"));
        if (!cases[i].runs) continue;
        ASSERT_EQ(said.fds.size(), 2u);
        std::string out;
        platform::drain_streams(said.fds[0], said.fds[1], platform::monotonic_ms() + 60000,
                                [&](int stream, const char* b, size_t n) { if (stream == 1) out.append(b, n); });
        ASSERT_EQ(platform::receive_packet(ours.get(), said), 0);
        EXPECT_EQ(said.fields, (std::vector<std::string>{"ended", std::to_string(i), "0", "0"}));
        EXPECT_NE(out.find("\"disks\""), std::string::npos) << out;
    }
    // Her window's end closes: the helper ends.
    ours.reset();
    EXPECT_TRUE(helper.wait_for_end(5000));
}

TEST(EngineHelper, StartsOnlyAsPkexecStartsIt) {
    if (auto why = testsupport::why_no_root(); !why.empty()) GTEST_SKIP() << why;
    // No user to work for, or no window at the other end of its input: it refuses before anything else.
    for (const std::vector<std::string>& env : {std::vector<std::string>{}, std::vector<std::string>{"PKEXEC_UID=65534"}}) {
        const testsupport::RunResult r = testsupport::run({ENGINE_HELPER}, env);
        EXPECT_EQ(r.exit_code, 2) << r.err;
    }
}

// Neither the window nor lumivor-invoke runs as root on behalf of another user, as pkexec or sudo would
// start them for her: one line says why, and nothing of hers is touched. Root in its own run starts.
TEST(RootForAnotherUser, NeitherDoorStarts) {
    if (auto why = testsupport::why_no_root(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* program;
        std::string as;  // "NAME=value" telling whom root runs for; empty: nobody
        bool starts;
    };
    const std::vector<Case> cases = {
        {LUMIVOR_INVOKE, "PKEXEC_UID=65534", false}, {LUMIVOR_INVOKE, "SUDO_UID=1000", false},
        {LUMIVOR_RECOVERY, "PKEXEC_UID=65534", false}, {LUMIVOR_RECOVERY, "SUDO_UID=1000", false},
        {LUMIVOR_INVOKE, "SUDO_UID=0", true},          {LUMIVOR_INVOKE, "PKEXEC_UID=", true},
        {LUMIVOR_INVOKE, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.program, c.as));
        testsupport::TempDir t;
        std::vector<std::string> env = {"HOME=" + (t / "home").string(), "XDG_DATA_HOME=" + (t / "data").string()};
        if (!c.as.empty()) env.push_back(c.as);
        const testsupport::RunResult r = testsupport::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", c.program}, env);
        if (c.starts) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.out.find("{\"exit\":0}"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto lines = testsupport::lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(lines[0].starts_with("Lumivor·恢复 不能以 root 身份替其他用户运行（" + c.as + "）")) << lines[0];
        EXPECT_FALSE(fs::exists(t / "data")) << "it wrote into the data folder";
        EXPECT_FALSE(fs::exists(t / "home")) << "it wrote into the home folder";
    }
}

// The free space her window shows is what she may still fill: on a disk that keeps half its blocks for
// root, half of it.
TEST(FreeSpace, IsWhatAnOrdinaryUserMayFill) {
    if (auto why = testsupport::why_no_root(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = testsupport::why_no_loop(); !why.empty()) GTEST_SKIP() << why;
    testsupport::TempDir t;
    testsupport::sh(fmt::format("truncate -s 32M '{0}/disk.img' && mkfs.ext4 -q -m 50 '{0}/disk.img'", t.path().string()));
    testsupport::LoopDevice disk(t / "disk.img");
    const testsupport::Mounted mounted(disk.device(), t / "mnt", "ext4", "ro");
    ASSERT_EQ(mounted.error(), "");
    const auto space = platform::volume_space((t / "mnt").string());
    ASSERT_TRUE(space);
    EXPECT_LT(space->free_bytes, space->total_bytes / 2);
    EXPECT_GT(space->free_bytes, 0u);
}

}  // namespace
