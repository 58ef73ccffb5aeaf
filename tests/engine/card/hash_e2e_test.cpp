// `salvor selftest` and `salvor hash` as the shell and a user run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/disks.h"
#include "tests/support.h"

namespace {

using testsupport::salvor;
using testsupport::TempDir;
using testsupport::random_bytes;
using testsupport::sha256sum_of;

std::string sha256sum_of(const std::string& p) { return testsupport::sh("sha256sum '" + p + "'").substr(0, 64); }

// The cast to unsigned char matters because toupper is undefined for a negative char value. Digits
// pass through unchanged, so a hex digest differs only in the case of a to f.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The percents of the progress writes, in order.
std::vector<int> progress_percents(const std::string& out) {
    // Group 1 is the percent. The pattern takes in the leading carriage return and two spaces, so
    // a write in another layout is not counted and the list comes out short.
    static const std::regex progress("\r  哈希进度 (\\d+)%（\\d+ MB/s）");
    std::vector<int> percents;
    // A default-constructed sregex_iterator is the end marker, so output without progress gives an
    // empty list.
    for (std::sregex_iterator it(out.begin(), out.end(), progress), end; it != end; ++it)
        percents.push_back(std::stoi((*it)[1]));
    return percents;
}

TEST(Selftest, PassesOnStandardOutput) {
    // The second run adds an unknown option with a value: extra arguments must change neither the
    // exit code nor the text.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"selftest"}, {"selftest", "--x", "y"}}) {
        auto r = salvor(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "SHA-256 自检通过（3 组 NIST 向量）\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Hash, MissingDeviceIsAUsageError) {
    // An option that is last has no value, and a trailing --device also cancels the path given
    // before it. An empty value counts as missing, and option names are case-sensitive.
    const std::vector<std::vector<std::string>> cases = {
        {"hash"},
        {"hash", "--expect", "abc"},
        {"hash", "--device"},
        {"hash", "--device", "/etc/hostname", "--device"},
        {"hash", "--device", ""},
        {"hash", "--Device", "/etc/hostname"},
    };
    for (const auto& args : cases) {
        auto r = salvor(args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_EQ(r.err, "缺少 --device\n") << args.back();
        EXPECT_EQ(r.out, "") << args.back();
    }
}

// Sizes that are not whole sectors or whole 4 MiB blocks hash to exactly what sha256sum says, and the
// report lines stand in their order with the path as typed.
TEST(Hash, ImageFilesMatchSha256sum) {
    TempDir dir;
    // 1000 bytes is less than one block, 4194305 leaves a single byte for a second block, and
    // 12583424 is three full blocks plus 512 bytes.
    const size_t sizes[] = {1000, (4u << 20) + 1, (12u << 20) + 512};
    for (size_t n : sizes) {
        const std::string img = (dir / ("card" + std::to_string(n) + ".img")).string();
        testsupport::write_file(img, random_bytes(n, static_cast<unsigned>(n)));
        auto r = salvor({"hash", "--ignored", "--device", img});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The leading newline is the one that ends the progress line, so finding this text splits
        // the output: progress lies before it, the timing line after it.
        const std::string tail = "\n设备 " + img + "  " + std::to_string(n) + " 字节\nsha256 = " + sha256sum_of(img) + "\n";
        const size_t at = r.out.find(tail);
        ASSERT_NE(at, std::string::npos) << r.out;
        // regex_match has to cover the whole remainder, so anything printed after the timing line
        // fails the test.
        EXPECT_TRUE(std::regex_match(r.out.substr(at + tail.size()), std::regex("耗时 \\d+\\.\\d\\ds\n"))) << r.out;
        // For the largest size the blocks end at about 33.3, 66.7 and 99.996 %, none on a multiple
        // of ten, which leaves only the final 100.
        EXPECT_EQ(progress_percents(r.out.substr(0, at)), std::vector<int>{100}) << n;
    }
}

// 10 MiB goes in blocks of 4, 4 and 2 MiB, so only 40, 80 and 100 % are ever reached on a multiple of 10.
TEST(Hash, ProgressIsWrittenOnlyAtMultiplesOfTen) {
    TempDir dir;
    const std::string img = (dir / "card.img").string();
    testsupport::write_file(img, random_bytes(10u << 20, 3));
    auto r = salvor({"hash", "--device", img});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The inner parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(progress_percents(r.out), (std::vector<int>{40, 80, 100}));
    EXPECT_TRUE(r.out.starts_with("\r  哈希进度 40%（")) << r.out;
    EXPECT_NE(r.out.find("）\n设备 "), std::string::npos) << "one line end after the last progress write";
}

TEST(Hash, ExpectComparesTheWholeDigestIgnoringCase) {
    TempDir dir;
    const std::string img = (dir / "card.img").string();
    testsupport::write_file(img, random_bytes(5000, 5));
    const std::string digest = sha256sum_of(img);
    struct Case {
        std::string expect;
        int exit_code;
        std::string last_line;
    };
    // A 63-character prefix and a digest with a trailing space must both fail, so the value is
    // neither matched as a prefix nor trimmed. An empty value is still an expectation and
    // mismatches.
    const Case cases[] = {
        {digest, 0, "与期望值一致 ✓\n"},
        {upper(digest), 0, "与期望值一致 ✓\n"},
        {digest.substr(0, 63), 1, "与期望值不一致 ✗ (期望 " + digest.substr(0, 63) + ")\n"},
        {digest + " ", 1, "与期望值不一致 ✗ (期望 " + digest + " )\n"},
        {std::string(64, '0'), 1, "与期望值不一致 ✗ (期望 " + std::string(64, '0') + ")\n"},
        {"", 1, "与期望值不一致 ✗ (期望 )\n"},
    };
    for (const auto& c : cases) {
        auto r = salvor({"hash", "--expect", c.expect, "--device", img});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.expect;
        EXPECT_TRUE(r.out.ends_with(c.last_line)) << r.out;
    }
    // A later --expect replaces the earlier one; one with no value after it clears it.
    auto r = salvor({"hash", "--device", img, "--expect", "bad", "--expect", upper(digest)});
    EXPECT_EQ(r.exit_code, 0);
    r = salvor({"hash", "--device", img, "--expect", "bad", "--expect"});
    EXPECT_EQ(r.exit_code, 0);
    // Both verdict lines contain this word, so its absence shows that no comparison was made.
    EXPECT_EQ(r.out.find("期望"), std::string::npos);
}

TEST(Hash, FailuresNameTheCause) {
    TempDir dir;
    const std::string empty = (dir / "empty.img").string();
    testsupport::write_file(empty, "");
    const std::string missing = (dir / "missing.img").string();
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string device, err;
    };
    // The numbers in the messages are errno values: 2 is ENOENT and 21 is EISDIR. Drive 4294967295
    // is the largest 32-bit number, picked as one that no disk here has.
    const Case cases[] = {
        {empty, "哈希失败: 设备长度为 0\n"},
        {missing, "哈希失败: 读不到" + missing + "：找不到这个文件或设备。请确认这张卡或镜像文件还在，再试一次。 (os error 2)\n"},
        {dir.path().string(), "哈希失败: 读不到" + dir.path().string() + "：这是一个文件夹，不是卡或镜像文件。 (os error 21)\n"},
        // Nothing writes to the FIFO: it must neither block nor hash endless input.
        {fifo, "哈希失败: 设备长度为 0\n"},
        {"\\\\.\\PhysicalDrive4294967295", "哈希失败: 读不到这张卡：它不在电脑上了，可能已经被拔出。请把卡插回电脑，再试一次。 (os error 2)\n"},
    };
    for (const auto& c : cases) {
        auto r = salvor({"hash", "--device", c.device});
        EXPECT_EQ(r.exit_code, 1) << c.device;
        EXPECT_EQ(r.err, c.err);
        // Standard output stays empty, so a failure must come before any progress or report line.
        EXPECT_EQ(r.out, "") << c.device;
    }
}

// Ctrl+C (and Ctrl+\, the Ctrl+Break of this system) during a hash change nothing: it runs to its end.
TEST(Hash, InterruptsDuringAHashChangeNothing) {
    SKIP_UNLESS(testsupport::why_no_tool("openssl"));
    TempDir dir;
    const std::string img = (dir / "big.img").string();
    // The file is sparse: it takes almost no disk space, yet 2147483648 bytes must be hashed,
    // which leaves time for the signals to arrive mid-run.
    testsupport::sh("truncate -s 2G '" + img + "'");
    const std::string want = testsupport::sh("openssl dgst -sha256 -r '" + img + "'").substr(0, 64);

    int out_pipe[2];
    // Close-on-exec keeps both pipe ends out of the child. The dup2 action below gives it a copy
    // as descriptor 1, without that flag.
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // posix_spawn takes non-const char pointers, so the arguments live in local strings that
    // outlast the call.
    std::string bin = SALVOR_BIN, sub = "hash", opt = "--device", dev = img;
    char* argv[] = {bin.data(), sub.data(), opt.data(), dev.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read would never report end of file and the loop
    // below would hang.
    close(out_pipe[1]);

    std::string out;
    bool interrupted = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // The first progress write means the hash loop is running and the handlers are in place.
        if (!interrupted && out.find("哈希进度") != std::string::npos && out.find("100%") == std::string::npos) {
            // The default action of either signal would end the child, which WIFEXITED below would
            // reveal. Pending signals of the same kind can merge, so the child may see SIGINT only
            // once.
            kill(pid, SIGINT);
            kill(pid, SIGQUIT);
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Without this check a hash that finished before any signal was sent would pass and prove
    // nothing.
    ASSERT_TRUE(interrupted) << "no progress seen before the end: " << out;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("100%"), std::string::npos) << out;
    EXPECT_NE(out.find("设备 " + img + "  2147483648 字节\nsha256 = " + want + "\n"), std::string::npos) << out;
}

// A whole disk named the way the shell names it; the loop device stands in for the card reader.
TEST(Hash, PhysicalDriveNameOfALoopDevice) {
    SKIP_UNLESS(testsupport::why_no_loop());
    TempDir dir;
    const std::string img = (dir / "card.img").string();
    testsupport::write_file(img, random_bytes(8u << 20, 9));
    const std::string want = sha256sum_of(img);
    // Declared after dir, so it is destroyed first, before the directory holding its backing file.
    testsupport::LoopDevice loop(img);
    auto disk = platform::find_whole_disk(loop.device());
    ASSERT_TRUE(disk.has_value()) << loop.device() << " is not in the whole-disk table";
    // The escaped literal stands for \\.\PhysicalDrive, so disk number 7 gives \\.\PhysicalDrive7.
    const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk->number);

    auto r = salvor({"hash", "--device", name, "--expect", want});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\n设备 " + name + "  8388608 字节\nsha256 = " + want + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("与期望值一致 ✓\n"));
    // The block device path itself gives the same answer.
    r = salvor({"hash", "--device", loop.device(), "--expect", want});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    // Hashing the image again after both runs shows that reading through the device wrote nothing
    // to it.
    EXPECT_EQ(sha256sum_of(img), want) << "the card image changed";
}

}  // namespace
