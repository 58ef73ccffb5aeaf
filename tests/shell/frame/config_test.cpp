// The configuration file: which candidate wins, what each key gives, and whose files are trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/frame/appconfig.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using shell::load_config;
using testsupport::write_file;

namespace {

struct Layout {
    testsupport::TempDir tmp;
    fs::path app;  // the program's folder, six levels down: a/b/c/d/e/f/app
    Layout() {
        app = tmp.path() / "a/b/c/d/e/f/app";
        fs::create_directories(app);
    }
    shell::ConfigSetting setting(std::optional<std::string> env = std::nullopt) const {
        return {env, app, ::geteuid()};
    }
};

void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    write_file(p, text);
    ::chmod(p.c_str(), mode);
}

}  // namespace

TEST(ConfigCandidates, WinnerByOrder) {
    Layout l;
    // Nothing anywhere: the engine beside the program, every other field empty.
    auto c = load_config(l.setting());
    EXPECT_EQ(c.core_exe, (l.app / "salvor").string());
    EXPECT_EQ(c.source, "");
    EXPECT_EQ(c.photorec, "");

    // A syntax error beside the program, a valid file in the parent: the parent's wins.
    put(l.app / "config.json", "{\"core_exe\": ");
    put(l.app.parent_path() / "config.json", "{\"core_exe\":\"tools/salvor\"}");
    c = load_config(l.setting());
    EXPECT_EQ(c.source, (l.app.parent_path() / "config.json").string());
    EXPECT_EQ(c.core_exe, (l.app.parent_path() / "tools/salvor").string());

    // LUMIVOR_CONFIG comes first; blank or missing, it is skipped.
    put(l.tmp.path() / "env.json", "{}");
    EXPECT_EQ(load_config(l.setting((l.tmp.path() / "env.json").string())).source, (l.tmp.path() / "env.json").string());
    EXPECT_EQ(load_config(l.setting("   ")).source, (l.app.parent_path() / "config.json").string());
    EXPECT_EQ(load_config(l.setting((l.tmp.path() / "none.json").string())).source,
              (l.app.parent_path() / "config.json").string());
}

TEST(ConfigCandidates, FiveParentsAtMost) {
    Layout l;
    // a/ is the sixth parent of app/: never looked at. b/ is the fifth.
    put(l.tmp.path() / "a/config.json", "{}");
    EXPECT_EQ(load_config(l.setting()).source, "");
    put(l.tmp.path() / "a/b/config.json", "{}");
    EXPECT_EQ(load_config(l.setting()).source, (l.tmp.path() / "a/b/config.json").string());
}

TEST(ConfigCandidates, RejectedFiles) {
    Layout l;
    const fs::path good = l.app.parent_path() / "config.json";
    put(good, "{}");
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"not UTF-8", "{\"copyright_no\":\"\xff\"}"},
        {"trailing text", "{} x"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        put(l.app / "config.json", c.text);
        EXPECT_EQ(load_config(l.setting()).source, good.string()) << c.what;
    }
    // A folder in place of the file, and a FIFO (which must not hang start-up).
    fs::remove(l.app / "config.json");
    fs::create_directory(l.app / "config.json");
    EXPECT_EQ(load_config(l.setting()).source, good.string()) << "folder";
    fs::remove(l.app / "config.json");
    ASSERT_EQ(::mkfifo((l.app / "config.json").c_str(), 0644), 0);
    EXPECT_EQ(load_config(l.setting()).source, good.string()) << "fifo";
}

TEST(ConfigFields, ValuesAndDefaults) {
    Layout l;
    const fs::path file = l.app / "config.json";
    put(file, R"({"core_exe":"/opt/salvor","photorec":"bin/photorec","sessions_root":" s ",
                 "service_base":"  https://x.example//  ","copyright_no":" 123 ","support_qr":"\tqr\n",
                 "Core_Exe":"ignored","other":1})");
    auto c = load_config(l.setting());
    EXPECT_EQ(c.core_exe, "/opt/salvor");
    EXPECT_EQ(c.photorec, (l.app / "bin/photorec").string());
    EXPECT_EQ(c.sessions_root, " s ");
    EXPECT_EQ(c.service_base, "https://x.example");
    EXPECT_EQ(c.copyright_no, "123");
    EXPECT_EQ(c.support_qr, "qr");

    // Non-text values count as missing; a backslash at the end of the address stays.
    put(file, R"({"core_exe":5,"photorec":"","service_base":"http://h\\","copyright_no":null})");
    c = load_config(l.setting());
    EXPECT_EQ(c.core_exe, (l.app / "salvor").string());
    EXPECT_EQ(c.photorec, "");
    EXPECT_EQ(c.service_base, "http://h\\");
    EXPECT_EQ(c.copyright_no, "");

    // Any JSON value is used; only an object gives values.
    put(file, "[]");
    c = load_config(l.setting());
    EXPECT_EQ(c.source, file.string());
    EXPECT_EQ(c.core_exe, (l.app / "salvor").string());
}

TEST(ConfigTrust, OwnerAndMode) {
    Layout l;
    const fs::path file = l.app / "config.json";
    put(file, "{\"core_exe\":\"/planted\"}");

    // Run as root, a file that group or others could have written is not used; an ordinary user's own
    // file counts when group-writable (as umask 002 makes it), not when anyone may write to it.
    struct Case {
        uid_t euid;
        mode_t mode;
        bool used;
    } cases[] = {{0, 0664, false}, {0, 0646, false}, {0, 0666, false}, {0, 0644, true},
                 {1000, 0664, true}, {1000, 0666, false}, {1000, 0646, false}, {1000, 0644, true}};
    for (const auto& c : cases) {
        ::chmod(file.c_str(), c.mode);
        auto s = l.setting();
        s.euid = c.euid;
        EXPECT_EQ(load_config(s).source, c.used ? file.string() : "") << "euid " << c.euid << " mode " << std::oct << c.mode;
    }
    ::chmod(file.c_str(), 0644);

    SKIP_UNLESS(testsupport::why_no_root());
    // Owned by a stranger: not used, by root nor by an ordinary user. Owned by the user running the
    // shell: used.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    EXPECT_EQ(load_config(l.setting()).source, "");
    auto stranger = l.setting();
    stranger.euid = 1000;
    EXPECT_EQ(load_config(stranger).source, "");
    auto owner = l.setting();
    owner.euid = 4242;
    EXPECT_EQ(load_config(owner).source, file.string());
}

TEST(ConfigTrust, RootRefusesProgramsOthersCanReplace) {
    SKIP_UNLESS(testsupport::why_no_root());
    Layout l;
    put(l.app / "salvor-x", "#!/bin/sh\n", 0757);
    put(l.app / "photorec-x", "#!/bin/sh\n", 0775);
    put(l.app / "config.json", "{\"core_exe\":\"salvor-x\",\"photorec\":\"photorec-x\"}");
    auto c = load_config(l.setting());
    EXPECT_EQ(c.core_exe, (l.app / "salvor").string());
    EXPECT_EQ(c.photorec, "");
    ::chmod((l.app / "salvor-x").c_str(), 0755);
    ::chmod((l.app / "photorec-x").c_str(), 0755);
    c = load_config(l.setting());
    EXPECT_EQ(c.core_exe, (l.app / "salvor-x").string());
    EXPECT_EQ(c.photorec, (l.app / "photorec-x").string());
}
