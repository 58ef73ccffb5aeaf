// Reading files of a folder someone else may write into: a careful open, and lines read in constant
// memory whatever the file holds.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Read {
    std::vector<std::string> lines;
    std::vector<bool> cut;
    bool unterminated = false;
    int error = 0;
};

Read read_all(const fs::path& p, size_t max_line, uint64_t max_bytes = UINT64_MAX) {
    platform::Fd fd;
    const int err = platform::open_file_no_link(p.string(), UINT64_MAX, fd);
    EXPECT_EQ(err, 0) << std::strerror(err);
    platform::LineReader reader(std::move(fd), max_line, max_bytes);
    Read r;
    while (const auto line = reader.next()) {
        r.lines.emplace_back(*line);
        r.cut.push_back(reader.cut());
        r.unterminated = reader.unterminated();
        EXPECT_EQ(reader.number(), r.lines.size());
    }
    r.error = reader.error();
    return r;
}

}  // namespace

TEST(LineReader, LinesCutEndsAndCaps) {
    TempDir t;
    // Lines across the reader's 64 KiB pieces, a long one cut, an empty one, a last one without a line feed.
    const std::string spanning(70000, 'b');
    write_file(t / "f", "a\r\n" + spanning + "\n\n" + std::string(10, 'c') + "\nlast");
    Read r = read_all(t / "f", 8);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a\r", "bbbbbbbb", "", "cccccccc", "last"}));
    EXPECT_EQ(r.cut, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_TRUE(r.unterminated);
    EXPECT_FALSE(r.error);

    r = read_all(t / "f", 1 << 20);
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[1], spanning);

    // A file longer than the cap (one that grew past it since it was opened) is an error, not a short file.
    write_file(t / "g", "12345\n67890\n");
    r = read_all(t / "g", 64, 12);
    EXPECT_EQ(r.lines.size(), 2u);
    EXPECT_FALSE(r.error);
    r = read_all(t / "g", 64, 11);
    EXPECT_EQ(r.error, EFBIG);
}

TEST(OpenFileNoLink, RefusesWhatCouldHangOrMisleadTheReader) {
    TempDir t;
    write_file(t / "plain", "x");
    fs::create_symlink(t / "plain", t / "link");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    fs::create_directory(t / "dir");
    write_file(t / "sparse", "");
    fs::resize_file(t / "sparse", 1ull << 40);
    struct Case {
        const char* name;
        uint64_t cap;
        int want;
    };
    for (const Case& c : {Case{"link", 10, ELOOP}, Case{"fifo", 10, EINVAL}, Case{"dir", 10, EISDIR},
                          Case{"sparse", 1ull << 30, EFBIG}, Case{"missing", 10, ENOENT}}) {
        platform::Fd fd;
        EXPECT_EQ(platform::open_file_no_link((t / c.name).string(), c.cap, fd), c.want) << c.name;
        EXPECT_FALSE(fd.valid()) << c.name;
    }
    platform::Fd fd;
    EXPECT_EQ(platform::open_file_no_link((t / "plain").string(), 1, fd), 0);
    EXPECT_TRUE(fd.valid());
}
