// The embedded page files: the table holds ui/ byte for byte, and the lookup rule of lumivor://app/.
#include <gtest/gtest.h>

#include <set>

#include "shell/frame/assets.h"
#include "tests/support.h"

namespace fs = std::filesystem;

namespace shell {
// Declared here by hand, so the definition must sit in namespace shell and take no arguments, or
// the test will not link.
FrontendAssets fixture_page();  // tests/shell/frame/fixtures/page, embedded the same way as ui/
}

TEST(EmbeddedPage, TableHoldsEveryFileOfTheFolder) {
    for (auto [assets, folder] : {std::pair{shell::embedded_ui(), fs::path(UI_DIR)},
                                  std::pair{shell::fixture_page(), fs::path(FIXTURE_PAGE_DIR)}}) {
        std::set<std::string> on_disk, embedded;
        // A missing folder leaves on_disk empty, so the test then passes only if the table is
        // empty too; iterating over it would throw instead.
        if (fs::exists(folder)) {
            for (const auto& e : fs::recursive_directory_iterator(folder)) {
                if (!e.is_regular_file()) continue;
                std::string key = e.path().lexically_relative(folder).generic_string();
                key.insert(0, 1, '/');  // "/" + a temporary trips GCC 12's false restrict overlap at -O3
                on_disk.insert(std::move(key));
            }
        }
        for (const auto& e : assets.entries) {
            embedded.insert(std::string(e.key));
            // substr(1) drops the key's slash, because joining a path with an absolute one
            // discards the left side and would read from the filesystem root.
            EXPECT_EQ(shell::unpack(assets, e.key), testsupport::read_file(folder / std::string(e.key.substr(1)))) << e.key;
        }
        EXPECT_EQ(embedded, on_disk) << folder;
    }
}

TEST(EmbeddedPage, LookupRule) {
    const auto assets = shell::fixture_page();
    // The query and fragment are cut and percent escapes decoded before the lookup. "/about" then
    // finds "/about.html" and "/sub" finds "/sub/index.html". A path with no match gives the index
    // page, and so does one holding dot-dot, even where it would stay inside the folder.
    struct Case {
        const char* uri;
        const char* key;
        const char* type;
    } cases[] = {
        {"lumivor://app/", "/index.html", "text/html"},
        {"lumivor://app", "/index.html", "text/html"},
        {"lumivor://app/style.css?v=0.9.1", "/style.css", "text/css"},
        {"lumivor://app/app.js?v=0.9.5#top", "/app.js", "text/javascript"},
        {"lumivor://app/icons.js/", "/icons.js", "text/javascript"},
        {"lumivor://app/about", "/about.html", "text/html"},
        {"lumivor://app/sub", "/sub/index.html", "text/html"},
        {"lumivor://app/sub/", "/sub/index.html", "text/html"},
        {"lumivor://app/%E5%B8%AE%E5%8A%A9", "/帮助.html", "text/html"},
        {"lumivor://app/picture.png", "/index.html", "text/html"},
        {"lumivor://app/../../etc/passwd", "/index.html", "text/html"},
        {"lumivor://app/sub/../style.css", "/index.html", "text/html"},
        {"lumivor://app/%2e%2e/style.css", "/index.html", "text/html"},
        {"lumivor://app/a%00b", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto f = shell::page_file(assets, c.uri);
        ASSERT_TRUE(f) << c.uri;
        EXPECT_EQ(f->key, c.key) << c.uri;
        EXPECT_EQ(f->content_type, c.type) << c.uri;
        EXPECT_EQ(f->body, testsupport::read_file(fs::path(FIXTURE_PAGE_DIR) / std::string(f->key.substr(1)))) << c.uri;
    }
    for (const char* foreign : {"lumivor://apple/index.html", "lumivor-asset://localhost/x", "http://app/"})
        EXPECT_FALSE(shell::page_file(assets, foreign)) << foreign;
    // With no entries even the fallback page is missing, so the result is empty.
    EXPECT_FALSE(shell::page_file(shell::FrontendAssets{}, "lumivor://app/"));
}

TEST(EmbeddedPage, BrokenEntryCountsAsMissing) {
    static const unsigned char junk[] = {1, 2, 3, 4};
    const shell::AssetEntry entries[] = {{"/index.html", junk, sizeof junk, 10}};
    // An entry that cannot be unpacked must give no value, not partial bytes; page_file then has
    // no index page to fall back on.
    EXPECT_FALSE(shell::unpack(shell::FrontendAssets{entries}, "/index.html"));
    EXPECT_FALSE(shell::page_file(shell::FrontendAssets{entries}, "lumivor://app/"));
}
