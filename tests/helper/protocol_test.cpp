// Which runs the helper takes on: only the window's verbs and options, and every path a whole one, so
// that nothing she names is looked up from root's working folder.
#include "helper/protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(HelperRefusal, TakesTheWindowsRunsAndRefusesRelativePaths) {
    // A row's args begin with the verb, followed by options with their values; `--live-preview`
    // and `--dry-run` stand alone.
    struct Case {
        std::vector<std::string> args;
        std::string refused;  // the start of the reason; empty: taken on
    };
    // Each path row that must fail spoils one path and keeps the others whole, so a failure points
    // at one option. In `--files`, the path is what follows the `@`: `@/tmp/list` passes and
    // `@list` does not, while `a.jpg,b.jpg` is accepted without being a path. `~/t` counts as
    // relative, since no shell expands it here. `/bin/sh` is a whole path, so that row can only
    // fail on its option.
    const std::vector<Case> cases = {
        {{"scan", "--device", "\\\\.\\PhysicalDrive3", "--sessions-root", "/home/a/s", "--live-preview",
          "--cancel-file", "/home/a/s/.c", "--target", "/home/a/t"},
         ""},
        {{"scan", "--device", "\\\\.\\PhysicalDrive3", "--resume-session", "/home/a/s/1"}, ""},
        {{"export", "--session", "/s", "--files", "@/tmp/list", "--dest", "/d", "--dry-run"}, ""},
        {{"export", "--session", "/s", "--files", "a.jpg,b.jpg", "--dest", "/d"}, ""},
        {{"preview", "--dir", "/s"}, ""},
        {{"organize-status", "--session", "/s"}, ""},
        {{"scan", "--device", "x", "--sessions-root", "sessions"}, "引擎参数的路径必须是完整路径"},
        {{"scan", "--device", "x", "--resume-session", "./etc"}, "引擎参数的路径必须是完整路径"},
        {{"scan", "--device", "x", "--cancel-file", "stop"}, "引擎参数的路径必须是完整路径"},
        {{"scan", "--device", "x", "--target", "~/t"}, "引擎参数的路径必须是完整路径"},
        {{"preview", "--dir", "s"}, "引擎参数的路径必须是完整路径"},
        {{"organize-status", "--session", "s"}, "引擎参数的路径必须是完整路径"},
        {{"export", "--session", "s", "--files", "all", "--dest", "/d"}, "引擎参数的路径必须是完整路径"},
        {{"export", "--session", "/s", "--files", "@list", "--dest", "/d"}, "引擎参数的路径必须是完整路径"},
        {{"export", "--session", "/s", "--files", "all", "--dest", "d"}, "引擎参数的路径必须是完整路径"},
        {{"scan", "--device", "x", "--photorec", "/bin/sh"}, "管理员身份不接受这个引擎参数"},
        {{"scan", "--device", "x", "--sessions-root", "-/x"}, "引擎参数的取值不能用"},
    };
    for (const Case& c : cases) {
        const std::string why = helper::refusal(c.args);
        // Accepted rows need their own comparison: every string starts with the empty string, so
        // `starts_with` would pass them even when `why` held a refusal.
        if (c.refused.empty())
            EXPECT_EQ(why, "") << testing::PrintToString(c.args);
        else
            EXPECT_TRUE(why.starts_with(c.refused)) << testing::PrintToString(c.args) << ": " << why;
    }
}

}  // namespace
