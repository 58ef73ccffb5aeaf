// What "打开文件夹" opens for a path from the page; nothing is launched here.
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/openpath.h"
#include "tests/support.h"

namespace fs = std::filesystem;

// Builds a small tree holding a folder, a file and a link to each, then checks what
// shell::open_target makes of each path. A folder opens itself, a file opens its parent, and links
// are resolved first; a missing or non-absolute path yields an error and no folder.
TEST(OpenPath, TargetOfAPath) {
    testsupport::TempDir tmp;
    // Links in the answers come back resolved, so the expected paths must start from the canonical
    // form of the temporary directory.
    const std::string t = fs::canonical(tmp.path()).string();
    fs::create_directories(t + "/本次 恢复");
    testsupport::write_file(t + "/本次 恢复/a.jpg", "x");
    fs::create_symlink(t + "/本次 恢复", t + "/link");
    fs::create_symlink(t + "/本次 恢复/a.jpg", t + "/file-link");
    struct Case {
        std::string path;
        std::string folder;  // "" when refused
        std::string error;
    } cases[] = {
        {t + "/本次 恢复", t + "/本次 恢复", ""},
        {t + "/本次 恢复/a.jpg", t + "/本次 恢复", ""},
        {t + "/link", t + "/本次 恢复", ""},
        {t + "/file-link", t + "/本次 恢复", ""},
        {"/", "/", ""},
        {t + "/missing", "", "找不到这个文件夹：" + t + "/missing"},
        {"-x", "", "打不开文件夹：路径无效"},
        {"本次 恢复", "", "打不开文件夹：路径无效"},
        {"", "", "打不开文件夹：路径无效"},
    };
    for (const auto& c : cases) {
        shell::OpenTarget o = shell::open_target(c.path);
        EXPECT_EQ(o.folder.value_or(""), c.folder) << c.path;
        EXPECT_EQ(o.error, c.error) << c.path;
    }
}
