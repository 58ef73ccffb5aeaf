// What "打开文件夹" opens for a path from the page, and what it says when the system has no program for
// folders; nothing is launched here.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/commands/openpath.h"
#include "tests/support.h"

namespace fs = std::filesystem;

TEST(OpenPath, TargetOfAPath) {
    testsupport::TempDir tmp;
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
        auto o = shell::open_target(c.path);
        EXPECT_EQ(o ? *o : "", c.folder) << c.path;
        EXPECT_EQ(o ? "" : o.error(), c.error) << c.path;
    }
}

// With no application registered for anything (empty XDG folders), GLib's own refusal is English; the
// user reads one Chinese sentence.
TEST(OpenPath, NoProgramForFoldersIsSaidInChinese) {
    testsupport::TempDir tmp;
    const std::string empty = fs::canonical(tmp.path()).string();
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
        ::setenv(name, empty.c_str(), 1);
    ::unsetenv("GTK_USE_PORTAL");
    auto err = shell::open_folder(empty);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "打不开文件夹：这台电脑上没有能打开文件夹的程序。");
}
