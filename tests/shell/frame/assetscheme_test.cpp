// Local pictures for the page: only regular picture and video files inside the shell's own folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "shell/frame/assetscheme.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::write_file;

namespace {

// Encodes the path byte by byte, slashes included: "/a b" becomes "%2Fa%20b". The loop variable is
// unsigned because isalnum is undefined for negative values, which the bytes of Chinese names
// would be where char is signed.
std::string url_of(const fs::path& p) {
    std::string out = shell::kAssetPrefix;
    for (unsigned char c : p.string()) {
        // Room for the percent sign, two hex digits and the terminating NUL.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? std::string(1, static_cast<char>(c)) : buf;
    }
    return out;
}

}  // namespace

TEST(AssetScheme, ServesOnlyMediaInsideTheShellsFolders) {
    testsupport::TempDir tmp;
    const fs::path work = tmp.path() / "work";
    fs::create_directories(work / "会话 1/thumbs");
    fs::create_directories(tmp.path() / "work-other");
    write_file(work / "会话 1/thumbs/a b.jpg", "JPEG");
    // The name ends in .jpg like a servable picture, so its location is what must get it refused,
    // both directly and through the links made below.
    write_file(tmp.path() / "outside.jpg", "secret");
    write_file(tmp.path() / "work-other/x.jpg", "sibling");
    write_file(work / "page.html", "<script>");
    fs::create_symlink(tmp.path() / "outside.jpg", work / "link.jpg");
    fs::create_symlink(tmp.path(), work / "up");
    fs::create_directory(work / "dir.jpg");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo((work / "fifo.jpg").c_str(), 0600), 0);
    // Carved files of a size no picture has (holes: they take no space).
    write_file(work / "huge.jpg", "");
    // The ull suffix matters: 20 << 30 does not fit in a 32-bit int.
    fs::resize_file(work / "huge.jpg", 20ull << 30);
    write_file(work / "just-past.png", "");
    // The limit is inclusive: 128 << 20 is 134217728 bytes, which largest.jpg has and which is
    // served, while this file has 134217729 and is refused.
    fs::resize_file(work / "just-past.png", (128ull << 20) + 1);
    write_file(work / "largest.jpg", "");
    fs::resize_file(work / "largest.jpg", 128ull << 20);

    shell::AssetRoots roots;
    roots.allow(work);

    auto ok = shell::open_asset(roots, url_of(work / "会话 1/thumbs/a b.jpg"));
    ASSERT_TRUE(ok);
    // The type follows the file's name, since the content is just the four letters "JPEG".
    EXPECT_EQ(ok->content_type, "image/jpeg");
    EXPECT_EQ(ok->size, 4u);
    // Zeroed and longer than the content, so the four bytes read are still NUL-terminated for the
    // string comparison.
    char buf[8] = {};
    EXPECT_EQ(::read(ok->fd.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "JPEG");
    EXPECT_TRUE(shell::open_asset(roots, url_of(work / "largest.jpg")));

    // These run against the same roots as the successful requests above, so a refusal cannot come
    // from an empty list of folders.
    struct Case {
        const char* what;
        std::string uri;
    } refused[] = {
        {"outside every folder", url_of(tmp.path() / "outside.jpg")},
        {"sibling sharing the prefix", url_of(tmp.path() / "work-other/x.jpg")},
        {"link pointing out", url_of(work / "link.jpg")},
        {"link to a folder", url_of(work / "up/outside.jpg")},
        {"dot-dot out", url_of(work / "../outside.jpg")},
        {"dot-dot inside", url_of(work / "会话 1/../page.html")},
        {"folder", url_of(work / "dir.jpg")},
        {"FIFO", url_of(work / "fifo.jpg")},
        {"a 20 GiB picture", url_of(work / "huge.jpg")},
        {"a picture one byte past 128 MiB", url_of(work / "just-past.png")},
        {"not a picture", url_of(work / "page.html")},
        {"system file", url_of("/etc/passwd")},
        {"relative", std::string(shell::kAssetPrefix) + "work%2Fx.jpg"},
        {"NUL byte", url_of(work / "a") + "%00.jpg"},
        {"other scheme", "file://" + (work / "会话 1/thumbs/a b.jpg").string()},
    };
    for (const auto& c : refused) EXPECT_FALSE(shell::open_asset(roots, c.uri)) << c.what;

    // Nothing is served before the shell names a folder.
    EXPECT_FALSE(shell::open_asset(shell::AssetRoots{}, url_of(work / "会话 1/thumbs/a b.jpg")));
}

TEST(AssetScheme, FolderGivenThroughALinkServesBothForms) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp.path() / "real/s");
    write_file(tmp.path() / "real/s/v.MP4", "video");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "alias");
    shell::AssetRoots roots;
    // The trailing slash is deliberate: the folder must match with it as well as without it. The
    // upper-case MP4 ending checks that case is ignored too.
    roots.allow(tmp.path() / "alias/");
    for (const char* base : {"alias", "real"}) {
        auto f = shell::open_asset(roots, url_of(tmp.path() / base / "s/v.MP4"));
        ASSERT_TRUE(f) << base;
        EXPECT_EQ(f->content_type, "video/mp4");
    }
}

// Her window (nobody here) reads the pictures of a scan root's engine runs: the session folder the
// engine holds for the scan (root's, her group, 0750) serves its thumbnails to her; a file she may not
// read, or a folder she may not enter, serves nothing.
TEST(AssetScheme, HerWindowReadsTheSessionRootsEngineHolds) {
    // Root is needed to give files to other owners and then to run as user 65534.
    SKIP_UNLESS(testsupport::why_no_root());
    testsupport::TempDir tmp;
    // Others get execute but not read on the temporary folder: user 65534 can pass through to the
    // paths below it without listing it.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path root_only = tmp / "root-only";
    fs::create_directories(root_only);
    fs::permissions(root_only, fs::perms::owner_all);
    write_file(root_only / "secret.jpg", "root's");

    const fs::path work = tmp / "work";
    fs::create_directories(work / "session/thumbs-live");
    write_file(work / "session/thumbs-live/a.jpg", "thumb");
    write_file(work / "session/closed.jpg", "root's");
    // Mode 0600 with root as owner: the reader can enter the session folder but cannot open this
    // one file.
    fs::permissions(work / "session/closed.jpg", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(work.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((work / "session").c_str(), 0, 65534), 0);
    // Group 65534 gets read and enter from 0750, which is what lets the reader reach thumbs-live
    // although root owns the folder.
    fs::permissions(work / "session", fs::perms(0750));
    fs::create_symlink(root_only, tmp / "linked");

    shell::AssetRoots roots;
    roots.allow(work);
    // The link's target is allowed by the list but has mode 0700, so the refusal has to come from
    // the file permissions, not from the roots.
    roots.allow(tmp / "linked");
    // "-" stands for nothing served.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {work / "session/thumbs-live/a.jpg", "thumb"},
        {work / "session/closed.jpg", "-"},
        {tmp / "linked/secret.jpg", "-"},
    };
    EXPECT_TRUE(testsupport::as_user(65534, 65534, [&] {
        for (const auto& [path, text] : cases) {
            auto f = shell::open_asset(roots, url_of(path));
            char buf[16] = {};
            // f is tested before its descriptor is used, and a failed open and a failed or empty
            // read both give "-". Reading one byte less than the zeroed buffer keeps the text
            // terminated.
            EXPECT_EQ(f && ::read(f->fd.get(), buf, sizeof buf - 1) > 0 ? std::string(buf) : std::string("-"), text) << path;
        }
    }));
}

TEST(AssetScheme, MediaTypes) {
    EXPECT_EQ(shell::media_type_of("/a/b.JPG"), "image/jpeg");
    EXPECT_EQ(shell::media_type_of("/a/b.mov"), "video/quicktime");
    // "/a.jpg/b" has its dot in a folder name, which must not count as the file's ending; svg is
    // refused although it is an image format.
    for (const char* no : {"/a/b.html", "/a/b.svg", "/a/b", "/a.jpg/b", "/a/b.js"}) EXPECT_FALSE(shell::media_type_of(no)) << no;
}
