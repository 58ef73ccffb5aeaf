// Security products recognised from a process table (a fixture /proc).
#include <gtest/gtest.h>

#include "shell/services/security.h"
#include "tests/support.h"

namespace {

// A row may leave out exe: its default initialiser then leaves it empty, and detect() makes no
// link.
struct Proc {
    int pid;
    std::string cmdline;  // argv joined by NUL
    std::string comm;
    std::string exe = {};  // where the exe link points; none when empty
};

// Lays out one folder per pid and passes the parent folder to the detector in place of /proc. The
// result is computed before tmp is destroyed, so the files still exist while they are read.
std::vector<std::string> detect(const std::vector<Proc>& procs) {
    testsupport::TempDir tmp;
    for (const auto& p : procs) {
        const auto dir = tmp.path() / std::to_string(p.pid);
        std::filesystem::create_directories(dir);
        testsupport::write_file(dir / "cmdline", p.cmdline);
        testsupport::write_file(dir / "comm", p.comm + "\n");
        // The target itself is not created here, so the name has to come from the link's text.
        if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
    }
    // A real process table also has entries that are not pids; this one must not disturb the
    // result.
    std::filesystem::create_directories(tmp.path() / "self");
    return shell::detect_security_software(tmp.path().string());
}

using Names = std::vector<std::string>;

}  // namespace

// The s suffix matters where a command line holds a NUL: a plain literal turned into a string
// would stop there and lose the arguments after it.
TEST(SecuritySoftware, Table) {
    using namespace std::string_literals;
    // Expected names are compared in order. "zhudongfangyu.exe" has 17 characters, so its first 15
    // are "zhudongfangyu.e", the comm used in the cut-name rows.
    struct Case {
        const char* what;
        std::vector<Proc> procs;
        Names expected;
    } cases[] = {
        {"nothing listed", {{1, "/sbin/init"s, "init"}, {50, "bash"s, "bash"}}, {}},
        {"one product, two processes", {{10, "C:\\Program Files\\360\\360tray.exe"s, "360tray.exe"}, {11, "qhsafe.exe"s, "qhsafe.exe"}},
         {"360安全卫士"}},
        {"mixed case under Wine", {{7, "Z:\\opt\\MsMpEng.exe\0-x"s, "MsMpEng.exe"}}, {"Windows Defender"}},
        {"argv[0] path with slashes", {{7, "/home/u/.wine/drive_c/avp.exe"s, "wine64-preload"}}, {"卡巴斯基"}},
        {"not a whole name", {{7, "x360tray.exe"s, "x360tray.exe"}, {8, "360tray.exe.bak"s, "360tray.exe.bak"}}, {}},
        {"order of first process, by pid", {{9, "hipstray.exe"s, "hipstray.exe"}, {30, "avastui.exe"s, "avastui.exe"}, {100, "avastui.exe"s, ""}},
         {"火绒安全", "Avast"}},
        {"pids sort as numbers", {{100, "hipstray.exe"s, ""}, {20, "avastui.exe"s, ""}}, {"Avast", "火绒安全"}},
        // A name the kernel cut to 15 bytes proves nothing; the whole name must be the product's.
        {"cut name with a longer whole name", {{5, "zhudongfangyu.exe.bak"s, "zhudongfangyu.e"}}, {}},
        {"cut name and nothing whole", {{5, ""s, "zhudongfangyu.e"}}, {}},
        {"cut name, whole name from the program file", {{5, ""s, "zhudongfangyu.e", "/opt/x/ZhuDongFangYu.exe"}},
         {"360主动防御"}},
        {"program file of another name", {{5, "x"s, "x", "/opt/x/zhudongfangyu.exe.bak"}}, {}},
        {"two instances", {{5, "qqpctray.exe"s, ""}, {6, "qqpctray.exe"s, ""}}, {"腾讯电脑管家"}},
    };
    for (const auto& c : cases) EXPECT_EQ(detect(c.procs), c.expected) << c.what;
}

TEST(SecuritySoftware, MissingProcFolderGivesNothing) {
    EXPECT_TRUE(shell::detect_security_software("/nonexistent-proc").empty());
}
