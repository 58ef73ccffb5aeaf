// The session folder's own files: atomic replacement, the space reserve, session.json and the listing
// of PhotoRec's output folders, on real temporary folders.
#include "engine/card/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "engine/base/atomicio.h"
#include "platform/elevation.h"
#include "tests/support.h"

using namespace salvor;
namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Google tests that call the session functions for real and then check both the result and what
// lies on disk afterwards. write_file_atomic returns an error code, so ASSERT_FALSE there means
// the write succeeded; create_reserve, write_session_json, read_session_json and
// create_session_folder return results that are true on success and otherwise carry their message.
// The session.json tests mostly start from image_identity and change their own copy, and exact
// text comparisons first go through without_created_at. No test leans on files left by another, so
// each can run alone and in any order.
constexpr uint64_t MiB = 1024 * 1024;

// Directory iteration has no defined order, so the names are sorted before being compared with
// literal lists. Dot files are listed too, which is how a forgotten temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Spelled out here instead of calling atomic_temp_name, so that a change of the pattern is
// noticed. In process 4321, session.json gives ".session.json.4321.tmp".
std::string temp_name_for(const std::string& name) { return "." + name + "." + std::to_string(getpid()) + ".tmp"; }

// The created_at line is the clock's; tests compare everything else.
std::string without_created_at(std::string text) {
    // The indent and the opening quote belong to the pattern, so only a whole created_at line as
    // the writer lays it out is matched.
    size_t at = text.find("  \"created_at\": \"");
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at);
    // The +1 takes the line's newline as well; without it an empty line would stay and the exact
    // comparisons would fail.
    return text.erase(at, end - at + 1);
}

// disk_number stays unset, which session_json_text writes as null. Tests that need a physical
// drive set the kind and the number on their own copy.
DeviceIdentity image_identity() {
    DeviceIdentity id;
    id.device = "/cards/card.img";
    id.device_kind = "image";
    id.device_bytes = 67108864;
    id.fingerprint = "0a1b2c3d";
    id.fingerprint_basis = "layout";
    id.disk_hash = "dk-0123456789abcdef";
    return id;
}

}  // namespace

// ---------------------------------------------------------------- write_file_atomic

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir d;
    const fs::path target = d / "session.json";
    EXPECT_EQ(atomic_temp_name(target), temp_name_for("session.json"));
    // A path ending in a separator has an empty file name; "tmp" stands in for it, giving
    // ".tmp.<pid>.tmp".
    EXPECT_EQ(atomic_temp_name(d.path() / ""), temp_name_for("tmp"));

    ASSERT_FALSE(write_file_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ASSERT_FALSE(write_file_atomic(target, std::string(300000, 'x')));
    EXPECT_EQ(read_file(target), std::string(300000, 'x'));
    // The content goes from 5 bytes to 300000 and then to none, so old bytes left behind a shorter
    // new text would be seen.
    ASSERT_FALSE(write_file_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"session.json"});
}

TEST(AtomicWrite, FailuresLeaveTargetUntouchedAndNoTemporaryFile) {
    TempDir d;
    // Missing folder: nothing is created anywhere.
    EXPECT_TRUE(write_file_atomic(d / "missing" / "x.json", "data"));
    EXPECT_FALSE(fs::exists(d / "missing"));

    // A folder in the target's place cannot be replaced; it stays, with its content, and the temporary
    // file is removed again.
    fs::create_directory(d / "index.json");
    write_file(d / "index.json" / "inner", "keep");
    // POSIX refuses to rename a plain file onto a directory, so this failure can come as late as
    // the last step, when the temporary file is already written and has to be cleaned up.
    auto ec = write_file_atomic(d / "index.json", "data");
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
    EXPECT_EQ(read_file(d / "index.json" / "inner"), "keep");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"index.json"});

    // A target path without a file name means the folder itself.
    EXPECT_TRUE(write_file_atomic(d.path() / "", "data"));
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"index.json"});
}

TEST(AtomicWrite, NeverWritesThroughPlantedLinks) {
    TempDir d;
    const fs::path outside = d / "outside.txt";
    // This file is the witness: a write that followed either link below would change its text.
    write_file(outside, "precious");
    fs::create_directory(d / "s");

    // A link waiting at the temporary name (pids repeat, names are predictable).
    fs::create_symlink(outside, d / "s" / temp_name_for("session.json"));
    // The planted name carries this process's own pid, so it is exactly the name this call wants.
    // The write must still succeed, not merely refuse.
    ASSERT_FALSE(write_file_atomic(d / "s" / "session.json", "new"));
    EXPECT_EQ(read_file(outside), "precious");
    EXPECT_EQ(read_file(d / "s" / "session.json"), "new");
    EXPECT_EQ(names_in(d / "s"), std::vector<std::string>{"session.json"});

    // A link in the target's place is replaced by a plain file; what it pointed to stays.
    fs::create_symlink(outside, d / "s" / "target.txt");
    ASSERT_FALSE(write_file_atomic(d / "s" / "target.txt", "E:\\恢复"));
    // is_symlink looks at the name itself while read_file follows links, so the content check
    // alone could not tell a replaced link from one written through.
    EXPECT_FALSE(fs::is_symlink(d / "s" / "target.txt"));
    EXPECT_EQ(read_file(d / "s" / "target.txt"), "E:\\恢复");
    EXPECT_EQ(read_file(outside), "precious");
}

TEST(AtomicWrite, ReaderSeesOldOrNewContentNeverAMixture) {
    TempDir d;
    const fs::path target = d / "index.json";
    // Two texts of equal length, each of a single letter: a mixture or a short read equals
    // neither. At 512 KiB, a plain truncate and rewrite would give the reader time to catch it
    // half done.
    const std::string a(512 << 10, 'a'), b(512 << 10, 'b');
    // The target has to exist before the fork, or the first reads could find no file at all.
    ASSERT_FALSE(write_file_atomic(target, a));
    pid_t child = fork();
    if (child == 0) {
        // Even rounds write b and odd ones a, so the first write already changes the content and
        // every later one changes it again.
        for (int i = 0; i < 20; ++i) write_file_atomic(target, i % 2 ? a : b);
        // _exit ends the child here without running destructors; otherwise the child would carry
        // on into the parent's half of the test and destroy its own copy of d.
        _exit(0);
    }
    // The two loops are not synchronised, so how many reads meet a write varies from run to run.
    // The check holds for every interleaving.
    for (int i = 0; i < 200; ++i) {
        std::string got = read_file(target);
        ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    }
    int status = 0;
    // Collects the child's status. WIFEXITED is true only for a normal end, so a writer killed by
    // a signal fails the test.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

// ---------------------------------------------------------------- reserve

TEST(Reserve, CreatesKeepsAndRecreates) {
    TempDir d;
    const fs::path reserve = d / "reserve.bin";

    // Asking for nothing still creates the file, with length 0.
    auto r = create_reserve(d.path(), 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0u);
    EXPECT_TRUE(fs::is_regular_file(reserve));
    EXPECT_EQ(fs::file_size(reserve), 0u);

    // 3 MiB + 5 is 3145733 bytes, not a whole number of mebibytes, so the short last piece has to
    // be written and counted too.
    r = create_reserve(d.path(), 3 * MiB + 5);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 3 * MiB + 5);
    EXPECT_EQ(read_file(reserve), std::string(3 * MiB + 5, '\0'));

    // Already large enough: its length comes back and the file is not rewritten.
    struct stat before {};
    stat(reserve.c_str(), &before);
    // Smaller asks, and one of exactly the present size, all return the 3145733 bytes that are
    // there, not the figure asked for.
    for (uint64_t ask : {uint64_t{0}, MiB, 3 * MiB + 5}) {
        r = create_reserve(d.path(), ask);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 3 * MiB + 5) << ask;
    }
    struct stat after {};
    stat(reserve.c_str(), &after);
    // The same inode before and after means the name still leads to the same file; a new file
    // renamed over it would have another.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Smaller than asked: claimed afresh at the new size.
    r = create_reserve(d.path(), 4 * MiB);
    ASSERT_TRUE(r);
    EXPECT_EQ(fs::file_size(reserve), 4 * MiB);
}

TEST(Reserve, CreateErrorsCarryPathOrBytesWritten) {
    TempDir d;
    auto r = create_reserve(d / "no-such-session", MiB);
    ASSERT_FALSE(r);
    // Only the end of the message is compared, the full path in full-width brackets, because the
    // system's error text before it is not ours to fix.
    EXPECT_TRUE(r.error().ends_with("（" + (d / "no-such-session" / "reserve.bin").string() + "）")) << r.error();
}

TEST(Reserve, NeverWritesThroughPlantedLinks) {
    TempDir d;
    write_file(d / "outside", "precious");
    fs::create_symlink(d / "outside", d / "reserve.bin");
    // The link leads to a file of 8 bytes, less than the 1 MiB asked for, so the reserve must be
    // made anew: the link goes and a plain file takes its name.
    auto r = create_reserve(d.path(), MiB);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(d / "outside"), "precious");
    EXPECT_FALSE(fs::is_symlink(d / "reserve.bin"));
    EXPECT_EQ(fs::file_size(d / "reserve.bin"), MiB);

    // Shrinking cuts neither a link's target nor a file that has another name.
    fs::remove(d / "reserve.bin");
    fs::create_symlink(d / "outside", d / "reserve.bin");
    EXPECT_EQ(shrink_reserve(d.path(), 3), 0u);
    EXPECT_EQ(read_file(d / "outside"), "precious");
    fs::remove(d / "reserve.bin");
    fs::create_hard_link(d / "outside", d / "reserve.bin");
    // A hard link looks like any plain file; only a link count above one gives it away. Cutting 3
    // of the 8 bytes would leave "preci" in the other file.
    EXPECT_EQ(shrink_reserve(d.path(), 3), 0u);
    EXPECT_EQ(read_file(d / "outside"), "precious");
}

TEST(Reserve, ShrinkGivesBackUpToItsLength) {
    // freed is the smaller of the file's length and amount, and left is what remains: 128 MiB less
    // 32 MiB frees 33554432 bytes and leaves 96 MiB, while 10 MiB asked for 32 MiB frees only its
    // 10485760.
    struct Case {
        std::optional<uint64_t> existing;  // none: no reserve.bin
        uint64_t amount;
        uint64_t freed;
        uint64_t left;
    };
    // The UINT64_MAX row catches arithmetic that wraps. The last two rows differ in what stays
    // behind: an empty reserve remains an empty file, and a missing one is not created.
    const Case cases[] = {
        {128 * MiB, 32 * MiB, 33554432, 96 * MiB},
        {10 * MiB, 32 * MiB, 10485760, 0},
        {10 * MiB, UINT64_MAX, 10 * MiB, 0},
        {10 * MiB, 0, 0, 10 * MiB},
        {0, 32 * MiB, 0, 0},
        {std::nullopt, 32 * MiB, 0, 0},
    };
    for (const auto& c : cases) {
        TempDir d;
        if (c.existing) {
            write_file(d / "reserve.bin", "");
            // Growing the file by its length alone usually takes no real disk space, so the 128
            // MiB row stays cheap.
            fs::resize_file(d / "reserve.bin", *c.existing);
        }
        EXPECT_EQ(shrink_reserve(d.path(), c.amount), c.freed) << c.amount;
        if (c.existing) EXPECT_EQ(fs::file_size(d / "reserve.bin"), c.left);
        else EXPECT_FALSE(fs::exists(d / "reserve.bin"));
    }
}

TEST(Reserve, FullDiskFailsAtAWholeMebibyteAndRemovesThePartialReserve) {
    // Mounting a small file system of its own needs root, so the test is skipped for other users.
    SKIP_UNLESS(testsupport::why_no_root());
    TempDir d;
    const fs::path mnt = d / "small";
    // Declared after d and therefore destroyed before it, while the folder it is mounted on still
    // exists.
    const testsupport::Mounted small("lumivor-test", mnt, "tmpfs", "size=50m");
    ASSERT_EQ(small.error(), "");

    auto r = create_reserve(mnt, 128 * MiB);
    ASSERT_FALSE(r);
    const std::string prefix = "写到 ";
    ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
    // stoull reads the digits after the prefix and stops at the space that follows them.
    uint64_t written = std::stoull(r.error().substr(prefix.size()));
    EXPECT_GT(written, 40 * MiB);
    EXPECT_LE(written, 50 * MiB);
    // The figure counts whole mebibytes only: a stop after 49 of them reads 51380224. Just how
    // many fit is left open between 40 and 50.
    EXPECT_EQ(written % MiB, 0u);
    EXPECT_NE(r.error().find(" 字节时失败："), std::string::npos);

    // A reserve that could not be made whole would hold the last free bytes and leave PhotoRec no room:
    // it is gone, and the disk has its space back.
    EXPECT_FALSE(fs::exists(mnt / "reserve.bin"));
    // The partial reserve had passed 40 of the 50 MiB. Were it still there, less than 10 MiB would
    // be free and this write could not succeed.
    const std::error_code big = write_file_atomic(mnt / "big.json", std::string(40 * MiB, 'x'));
    EXPECT_FALSE(big) << big.message();
}

// ---------------------------------------------------------------- session.json

TEST(SessionJson, ExactLayout) {
    DeviceIdentity id = image_identity();
    // The raw name is C:\卡\"quoted".img. Backslashes and quotes have to be escaped in the JSON,
    // while the Chinese character stays as plain UTF-8.
    id.device = "C:\\卡\\\"quoted\".img";
    // Before a run has ended there is no summary, so its figures are written as an empty engine,
    // zeros and false instead of being left out. With no sample or seal passed, those lines do not
    // appear at all.
    const std::string fresh =
        "{\n"
        "  \"tool\": \"salvor\",\n"
        "  \"version\": \"0.2.0\",\n"
        "  \"session_id\": \"20250403-090507-0a1b2c3d\",\n"
        "  \"device\": \"C:\\\\卡\\\\\\\"quoted\\\".img\",\n"
        "  \"device_kind\": \"image\",\n"
        "  \"disk_number\": null,\n"
        "  \"device_bytes\": 67108864,\n"
        "  \"fingerprint\": \"0a1b2c3d\",\n"
        "  \"fingerprint_basis\": \"layout\",\n"
        "  \"disk_hash\": \"dk-0123456789abcdef\",\n"
        "  \"organize_flow\": 1,\n"
        "  \"engine\": \"\",\n"
        "  \"elapsed_sec\": 0.000,\n"
        "  \"canceled\": false,\n"
        "  \"total_files\": 0,\n"
        "  \"total_bytes\": 0,\n"
        "  \"recovered_dir\": null\n"
        "}\n";
    // The true is the organize mark; the two empty values are the run summary and the recovered
    // folder's name.
    std::string text = session_json_text("20250403-090507-0a1b2c3d", id, true, std::nullopt, std::nullopt);
    EXPECT_EQ(without_created_at(text), fresh);
    // Renewed from the clock, right after the session id.
    EXPECT_TRUE(std::regex_search(text, std::regex("\"20250403-090507-0a1b2c3d\",\n"
                                                   "  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\",\n"
                                                   "  \"device\": ")))
        << text;

    // A finished run, physical drive, no organize mark: the organize_flow line is gone, not 0.
    DeviceIdentity phys = image_identity();
    phys.device = "\\\\.\\PhysicalDrive2";
    phys.device_kind = "physical";
    phys.disk_number = 2;
    phys.fingerprint_basis = "serial:AB 12";
    // The elapsed time is written with three decimals, rounded: 12.3456 becomes 12.346.
    RunSummary sum{"/usr/bin/photorec", 12.3456, true, 1500, 987654321};
    const std::string done =
        "{\n"
        "  \"tool\": \"salvor\",\n"
        "  \"version\": \"0.2.0\",\n"
        "  \"session_id\": \"s\",\n"
        "  \"device\": \"\\\\\\\\.\\\\PhysicalDrive2\",\n"
        "  \"device_kind\": \"physical\",\n"
        "  \"disk_number\": 2,\n"
        "  \"device_bytes\": 67108864,\n"
        "  \"fingerprint\": \"0a1b2c3d\",\n"
        "  \"fingerprint_basis\": \"serial:AB 12\",\n"
        "  \"disk_hash\": \"dk-0123456789abcdef\",\n"
        "  \"engine\": \"/usr/bin/photorec\",\n"
        "  \"elapsed_sec\": 12.346,\n"
        "  \"canceled\": true,\n"
        "  \"total_files\": 1500,\n"
        "  \"total_bytes\": 987654321,\n"
        "  \"recovered_dir\": \"recovered.1\"\n"
        "}\n";
    EXPECT_EQ(without_created_at(session_json_text("s", phys, false, sum, "recovered.1")), done);

    // Values read back from a tampered file cannot break the layout; a clock that ran backwards or a
    // broken figure still gives a number.
    DeviceIdentity bad = image_identity();
    // Unescaped, this value would close its own string and start a new line of the file. Escaped,
    // it stays one field on one line.
    bad.fingerprint = "x\",\n\"y";
    // NaN has no form in JSON, so writing it as it prints would make the whole file unreadable.
    sum.elapsed_sec = std::nan("");
    std::string t = session_json_text("s", bad, true, sum, std::nullopt);
    EXPECT_NE(t.find("  \"fingerprint\": \"x\\\",\\n\\\"y\",\n"), std::string::npos);
    EXPECT_NE(t.find("  \"elapsed_sec\": 0.000,\n"), std::string::npos);
}

TEST(SessionJson, WriteThenReadBack) {
    TempDir d;
    // The higher number is made first, so the recovered.1 expected below cannot come from the
    // order of creation.
    fs::create_directory(d / "recovered.2");
    fs::create_directory(d / "recovered.1");
    DeviceIdentity id = image_identity();
    // The quotes in the name make the round trip depend on escaping when writing and undoing it
    // when reading.
    id.device = "/dev/disk/by-id/usb-\"x\"";
    auto w = write_session_json(d.path(), "20250403-090507-0a1b2c3d", id, true, std::nullopt);
    ASSERT_TRUE(w) << w.error();
    const std::string text = read_file(d / "session.json");
    EXPECT_NE(text.find("  \"recovered_dir\": \"recovered.1\"\n"), std::string::npos);
    EXPECT_NE(text.find("  \"organize_flow\": 1,\n"), std::string::npos);

    auto r = read_session_json(d.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_id, "20250403-090507-0a1b2c3d");
    EXPECT_EQ(r->device, id.device);
    EXPECT_EQ(r->device_kind, "image");
    EXPECT_EQ(r->disk_number, std::nullopt);
    EXPECT_EQ(r->device_bytes, 67108864u);
    EXPECT_EQ(r->fingerprint, "0a1b2c3d");
    EXPECT_EQ(r->fingerprint_basis, "layout");
    EXPECT_EQ(r->disk_hash, "dk-0123456789abcdef");

    // The end-of-scan rewrite replaces the file whole and renews its figures.
    ASSERT_TRUE(write_session_json(d.path(), "x", id, false, RunSummary{"pr", 1.5, false, 3, 4}));
    const std::string again = read_file(d / "session.json");
    // The mark follows the argument of this call. The line the first write left in the file is not
    // carried over.
    EXPECT_EQ(again.find("organize_flow"), std::string::npos);
    EXPECT_NE(again.find("  \"elapsed_sec\": 1.500,\n"), std::string::npos);
    // Two writes leave a single session.json and no temporary file beside the folders.
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"recovered.1", "recovered.2", "session.json"}));

    EXPECT_FALSE(write_session_json(d / "gone", "x", id, false, std::nullopt));
    EXPECT_TRUE(write_session_json(d / "gone", "x", id, false, std::nullopt).error().starts_with("写 session.json 失败: "));
}

TEST(SessionJson, ReadDefaultsAndErrors) {
    // A row with want_error set must fail with that text, and its remaining columns are not looked
    // at.
    struct Case {
        std::string doc;
        std::string want_error;  // empty: reads
        std::string session_id, device_kind;
        std::optional<uint32_t> disk_number;
        uint64_t device_bytes;
    };
    // Absent fields get defaults: the folder's name for the id, "physical" for the kind, 0 for the
    // size. 4294967296 is one more than a uint32_t holds, 4096.0 passes as a whole number, a null
    // device counts as absent, and a repeated key is refused instead of one value winning.
    const Case cases[] = {
        {R"({"device": "/d", "disk_number": 3, "device_bytes": 9})", "", "S-1", "physical", 3, 9},
        {R"({"session_id": "x", "device": "/d", "device_kind": "image", "disk_number": null})", "", "x", "image",
         std::nullopt, 0},
        {R"({"device": "/d", "disk_number": 4294967296})", "\"disk_number\" 应是 0 到 4294967295 之间的整数", "", "",
         std::nullopt, 0},
        {R"({"device": "/d", "disk_number": -1})", "\"disk_number\" 应是 0 到 4294967295 之间的整数", "", "",
         std::nullopt, 0},
        {R"({"device": "/d", "device_bytes": "many"})", "\"device_bytes\" 应是整数，却是文字", "", "", std::nullopt, 0},
        {R"({"device": "/d", "device_bytes": 4096.0})", "", "S-1", "physical", std::nullopt, 4096},
        {R"({"device": 5})", "\"device\" 应是文字，却是数", "", "", std::nullopt, 0},
        {R"({"device": "/d", "device": "/e"})", "\"device\" 出现了不止一次", "", "", std::nullopt, 0},
        {R"({"device_kind": "image"})", "session.json 缺少 device 字段", "", "", std::nullopt, 0},
        {R"({"device": null})", "session.json 缺少 device 字段", "", "", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        TempDir d;
        const fs::path folder = d / "S-1";
        fs::create_directory(folder);
        write_file(folder / "session.json", c.doc);
        auto r = read_session_json(folder);
        if (!c.want_error.empty()) {
            ASSERT_FALSE(r) << c.doc;
            // The reader's refusals name the file.
            const std::string file = c.want_error.starts_with("session.json") ? "" : (folder / "session.json").string() + "：";
            EXPECT_EQ(r.error(), file + c.want_error);
            continue;
        }
        ASSERT_TRUE(r) << c.doc << ": " << r.error();
        EXPECT_EQ(r->session_id, c.session_id) << c.doc;
        EXPECT_EQ(r->device_kind, c.device_kind) << c.doc;
        EXPECT_EQ(r->disk_number, c.disk_number) << c.doc;
        EXPECT_EQ(r->device_bytes, c.device_bytes) << c.doc;
        EXPECT_EQ(r->fingerprint, "") << c.doc;
        // The folder's own name stands in for a missing id, trailing separator or not.
        if (c.session_id == "S-1") {
            // With a trailing separator the path's last component is empty, so taking the file
            // name directly would give an empty id.
            auto again = read_session_json(folder.string() + "/");
            ASSERT_TRUE(again);
            EXPECT_EQ(again->session_id, "S-1");
        }
    }
}

TEST(SessionJson, UnreadableFilesFailWithoutHangingOrEatingMemory) {
    TempDir d;
    // An ASSERT inside a lambda leaves only the lambda, so the cases after a failed one still run.
    auto expect_unreadable = [&](const fs::path& folder) {
        auto r = read_session_json(folder);
        ASSERT_FALSE(r);
        const std::string head = "读不到 " + (folder / "session.json").string() + "（这不像一个 session 目录）: ";
        EXPECT_TRUE(r.error().starts_with(head)) << r.error();
        // The head alone would not say what went wrong; some system text has to follow it.
        EXPECT_GT(r.error().size(), head.size()) << "no system error text";
    };
    fs::create_directory(d / "missing");
    expect_unreadable(d / "missing");

    fs::create_directory(d / "latin1");
    // A lone E9 byte is é in Latin-1 but not valid UTF-8. The file itself can be read, so the
    // refusal is the parser's, with its line, and not the one expect_unreadable looks for.
    write_file(d / "latin1" / "session.json", "{\"device\": \"caf\xE9\"}");
    auto latin1 = read_session_json(d / "latin1");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(), (d / "latin1" / "session.json").string() + " 第 1 行不是有效的 JSON");

    fs::create_directory(d / "link");
    write_file(d / "elsewhere.json", "{\"device\": \"/d\"}");
    // The link leads to a record that would read well, so the refusal can only be about the link.
    fs::create_symlink(d / "elsewhere.json", d / "link" / "session.json");
    expect_unreadable(d / "link");

    fs::create_directory(d / "huge");
    write_file(d / "huge" / "session.json", "{\"device\": \"/d\"}");
    // The start is still a valid record and the rest a hole. The size must be refused before the
    // content is loaded, or 3 GiB of zeros would go into memory.
    fs::resize_file(d / "huge" / "session.json", 3ull << 30);  // sparse, 3 GiB
    expect_unreadable(d / "huge");

    fs::create_directory(d / "fifo");
    // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
    // here, so a plain open would hang the test.
    ASSERT_EQ(mkfifo((d / "fifo" / "session.json").c_str(), 0600), 0);
    expect_unreadable(d / "fifo");

    // session.json is itself a folder here: on Linux it can be opened for reading, but reading
    // from it fails.
    fs::create_directories(d / "dir" / "session.json");
    expect_unreadable(d / "dir");
}

// ---------------------------------------------------------------- recovered folders

TEST(RecoveredDirs, NumberedFoldersInNumericOrder) {
    TempDir d;
    // Accepted are any letter case, leading zeros, a plus sign, and the bare name, which counts as
    // 0. Refused are a number past 4294967295, a minus sign, trailing letters, spaces, and a dot
    // with nothing after it. Recovered.2 beside recovered.2 needs a file system that tells case
    // apart.
    for (const char* dir : {"recovered.1", "recovered.10", "recovered.2", "Recovered.2", "recovered.02",
                            "recovered.+3", "recovered", "RECOVERED.4294967295", "recovered.4294967296",
                            "recovered.-1", "recovered.1a", "recovered.", "recovered_1", "recovered. 5",
                            "recovered.6 ", "other"})
        fs::create_directory(d / dir);
    write_file(d / "recovered.3", "a file, not a folder");
    // A link is never a carving folder: walks and cleanups would follow it out of the session.
    fs::create_directory(d / "elsewhere");
    fs::create_directory_symlink(d / "elsewhere", d / "recovered.5");

    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& r : list_recovered_dirs(d.path())) got.emplace_back(r.number, r.path.filename().string());
    // Numbers are compared as numbers, so 10 comes after 3. Equal numbers go by the bytes of their
    // names: capital R before small r, then "02" before "2".
    const std::vector<std::pair<uint32_t, std::string>> want = {
        {0, "recovered"},    {1, "recovered.1"},  {2, "Recovered.2"},  {2, "recovered.02"},
        {2, "recovered.2"},  {3, "recovered.+3"}, {10, "recovered.10"}, {4294967295u, "RECOVERED.4294967295"}};
    EXPECT_EQ(got, want);

    auto paths = find_recovered_dirs(d.path());
    ASSERT_EQ(paths.size(), want.size());
    EXPECT_EQ(paths.front(), d / "recovered");

    // A session folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(find_recovered_dirs(d / "nothing-here").empty());
}

TEST(RecoveredDirs, FirstFolderNamesRecoveredDir) {
    TempDir d;
    for (const char* dir : {"recovered.1", "recovered.10", "recovered.2"}) fs::create_directory(d / dir);
    write_file(d / "recovered.3", "");
    // No folder name is passed: write_session_json lists the folders itself and records the first.
    ASSERT_TRUE(write_session_json(d.path(), "s", image_identity(), true, std::nullopt));
    EXPECT_NE(read_file(d / "session.json").find("  \"recovered_dir\": \"recovered.1\"\n"), std::string::npos);
}

// ---------------------------------------------------------------- identities for the export

TEST(SourceIdentities, RecordedAndCurrentValuesCombine) {
    TempDir d;
    // The record says drive 7, the card now says 9 and the path asked for below says 3, so each
    // number expected later shows which source it came from.
    DeviceIdentity recorded = image_identity();
    recorded.device = "\\\\.\\PhysicalDrive7";
    recorded.device_kind = "physical";
    recorded.disk_number = 7;
    ASSERT_TRUE(write_session_json(d.path(), "s", recorded, true, std::nullopt));

    DeviceIdentity now = image_identity();
    now.fingerprint = "ffffffff";
    now.disk_hash = "dk-ffffffffffffffff";
    now.device_bytes = 5;
    now.disk_number = 9;

    // The path's own number first, then the card now, then the record.
    DeviceIdentity s = load_session_identity("\\\\.\\PHYSICALDRIVE3", d.path(), now);
    // The present card calls itself an image here, so the kind is not taken from it, unlike the
    // fingerprint, hash and size below.
    EXPECT_EQ(s.device_kind, "physical");
    EXPECT_EQ(s.device, "\\\\.\\PHYSICALDRIVE3");
    EXPECT_EQ(s.fingerprint, "ffffffff");
    EXPECT_EQ(s.disk_hash, "dk-ffffffffffffffff");
    EXPECT_EQ(s.device_bytes, 5u);
    EXPECT_EQ(s.disk_number, 3u);
    // This path holds no drive number, so the present card's 9 is used; once that is cleared, the
    // record's 7 is.
    EXPECT_EQ(load_session_identity("/cards/a.img", d.path(), now).disk_number, 9u);
    now.disk_number.reset();
    EXPECT_EQ(load_session_identity("/cards/a.img", d.path(), now).disk_number, 7u);
    // Without a readable record the kind comes from the path.
    EXPECT_EQ(load_session_identity("/cards/a.img", d / "none", now).device_kind, "image");
    // The drive name is recognised in small letters and without the usual device prefix.
    EXPECT_EQ(load_session_identity("x\\physicaldrive1", d / "none", now).device_kind, "physical");

    SessionIdentity rec;
    rec.device = "/cards/none.img";
    rec.device_kind = "image";
    rec.fingerprint = "0a1b2c3d";
    rec.fingerprint_basis = "layout";
    rec.disk_hash = "dk-1";
    rec.device_bytes = 42;
    // With no card to be found at the recorded path, the recorded values come back unchanged,
    // including a disk number when there is one.
    DeviceIdentity c = current_card_identity(rec);
    EXPECT_EQ(c.device, rec.device);
    EXPECT_EQ(c.fingerprint_basis, "layout");
    EXPECT_EQ(c.device_bytes, 42u);
    EXPECT_EQ(c.disk_number, std::nullopt);
    rec.disk_number = 4;
    EXPECT_EQ(current_card_identity(rec).disk_number, 4u);
}

// Root's seal of the card rides in session.json and is read back as written; without root working for a
// user there is none, and none counts as sealed.
TEST(SessionJson, CardSealLineAndReadBack) {
    TempDir d;
    const DeviceIdentity id = image_identity();
    // The seal is the last argument, and its line has a fixed place right after disk_hash.
    const std::string text = session_json_text("s", id, true, std::nullopt, std::nullopt, "ab12");
    EXPECT_NE(text.find("  \"disk_hash\": \"dk-0123456789abcdef\",\n  \"card_seal\": \"ab12\",\n"), std::string::npos)
        << text;
    write_file(d / "session.json", text);
    auto read = read_session_json(d.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->card_seal, "ab12");
    // The text is read back faithfully, yet having some text in the field is not enough to count
    // as sealed.
    EXPECT_EQ(card_seal_of(*read), CardSeal::None);
    // Run by root on behalf of a user, a real seal could be made, so the checks for an empty one
    // apply only without such a user.
    if (!platform::invoking_user()) {
        EXPECT_EQ(card_seal_now("s", id, true, ""), "");
        ASSERT_TRUE(write_session_json(d.path(), "s", id, true, std::nullopt));
        EXPECT_EQ(read_session_json(d.path())->card_seal, "");
    }
}

// ---------------------------------------------------------------- session folder creation

TEST(SessionFolder, SameSecondScansGetTheirOwnFolders) {
    TempDir d;
    // Neither work nor sessions exists yet; the first call has to create both.
    const fs::path root = d / "work" / "sessions";
    const std::string id = "20250403-090507-0a1b2c3d";
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto s = create_session_folder(root, id);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->folder, root / s->session_id);
        EXPECT_TRUE(fs::is_directory(s->folder / "engine"));
        ids.push_back(s->session_id);
    }
    // The counter goes after the time and before the final part, and starts at 2 because the first
    // folder keeps the plain id.
    EXPECT_EQ(ids, (std::vector<std::string>{id, "20250403-090507_2-0a1b2c3d", "20250403-090507_3-0a1b2c3d"}));
    // An id without a dash has no final part to keep last, so the counter simply goes at its end.
    EXPECT_EQ(numbered_session_id("plain", 2), "plain_2");

    // A link planted at the next name is a taken name, never followed.
    fs::create_directory(d / "elsewhere");
    fs::create_directory_symlink(d / "elsewhere", root / "20250403-090507_4-0a1b2c3d");
    auto s = create_session_folder(root, id);
    ASSERT_TRUE(s);
    // _4 is taken by the link, so the fourth scan moves on to _5.
    EXPECT_EQ(s->session_id, "20250403-090507_5-0a1b2c3d");
    // Had the link been followed, the engine folder would have been made in here.
    EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
}

TEST(SessionFolder, RootThatIsAFileFails) {
    TempDir d;
    write_file(d / "file", "");
    // No folder can be made beneath a plain file. The failure has to come back as a result with a
    // message, not as an exception.
    auto s = create_session_folder(d / "file", "id");
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
}
