#include "base/utf8.h"
#include "engine/scan/vt.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

using salvor::TerminalScreen;

namespace {

std::string fixture(const std::string& name) { return testsupport::read_file(std::string(FIXTURES_DIR) + "/" + name); }

std::string row(const TerminalScreen& s, uint32_t r) { return s.row_text(r); }

TerminalScreen fed(std::string_view bytes) {
    TerminalScreen s;
    s.feed(bytes);
    return s;
}

// A 120-column row of one character repeated.
std::string filled(char c) { return std::string(TerminalScreen::kCols, c); }

}  // namespace

// A real PhotoRec 7.1 run (12 deleted JPEGs on a 32 GiB FAT32 image), its pty bytes as recorded.
// The expected rows are what tmux, a full terminal, showed for the same bytes at 120 x 60.
TEST(TerminalReplay, PhotoRecScanCaptureGivesTheScreenThatWasSeen) {
    const std::string raw = fixture("photorec-7.1-scan.raw");
    ASSERT_EQ(raw.size(), 1367u);
    // The capture ends with PhotoRec clearing its screen on exit; the screen seen just before that:
    const size_t clear = raw.rfind("\x1b[H\x1b[J");
    ASSERT_NE(clear, std::string::npos);
    TerminalScreen s = fed(std::string_view(raw).substr(0, clear));
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {0, "PhotoRec 7.1, Data Recovery Utility, July 2019"},
        {1, "Christophe GRENIER <grenier@cgsecurity.org>"},
        {2, "https://www.cgsecurity.org"},
        {4, "Disk /tmp/prx/h2.img - 34 GB / 32 GiB (RO)"},
        {5, "     Partition                  Start        End    Size in sectors"},
        {6, "   P FAT32                    0   0  1  4177  85  4   67108864 [NO NAME]"},
        {8, "Destination /tmp/prx/run5/recovered"},
        {10, "Pass 1 - Reading sector   55335520/67108864, 12 files found"},
        {11, "Elapsed time 0h00m05s - Estimated time to completion 0h00m01"},
        {12, "jpg: 12 recovered"},
        {22, "  Stop"},
    };
    std::vector<std::string> want;
    for (uint32_t r = 0, k = 0; r < TerminalScreen::kRows; ++r) {
        if (k < expected.size() && expected[k].first == r) {
            EXPECT_EQ(row(s, r), expected[k].second) << "row " << r;
            want.push_back(expected[k++].second);
        } else {
            EXPECT_EQ(row(s, r), "") << "row " << r;
        }
    }
    EXPECT_EQ(s.rows_to_text(), want);

    // Replayed whole, it ends on the cleared screen with the cursor on the last row.
    EXPECT_TRUE(fed(raw).rows_to_text().empty());
    EXPECT_EQ(fed(raw).cursor_row(), 59u);
}

TEST(TerminalReplay, PhotoRecMenuCaptureShowsTheButtons) {
    TerminalScreen s = fed(fixture("photorec-7.1-menu.raw"));
    EXPECT_EQ(row(s, 8), ">   P FAT32                    0   0  1   511   7 32     131072 [NO NAME]");
    EXPECT_EQ(row(s, 58), ">[ Search ]  [Options ]  [File Opt]  [  Quit  ]");
    EXPECT_EQ(row(s, 59), "                              Start file recovery");
    EXPECT_EQ(s.rows_to_text().size(), 9u);
}

TEST(TerminalText, CharactersWrappingAndScrolling) {
    EXPECT_EQ(row(fed("abc\rXY"), 0), "XYc");

    // 120 characters leave the cursor one past the last column, on the same row.
    TerminalScreen s = fed(filled('x'));
    EXPECT_EQ(s.cursor_row(), 0u);
    EXPECT_EQ(s.cursor_col(), 120u);
    s.feed("\r");
    EXPECT_EQ(s.cursor_row(), 0u);
    EXPECT_EQ(s.cursor_col(), 0u);
    s = fed(filled('x') + "y");
    EXPECT_EQ(row(s, 1), "y");
    EXPECT_EQ(s.cursor_col(), 1u);

    // A line feed on the last row scrolls: old row 0 gone, last row blank, column kept.
    s = fed("top\r\nsecond");
    s.feed("\x1b[60;5H");
    s.feed("\n");
    EXPECT_EQ(row(s, 0), "second");
    EXPECT_EQ(row(s, 59), "");
    EXPECT_EQ(s.cursor_row(), 59u);
    EXPECT_EQ(s.cursor_col(), 4u);

    // Tab stops every 8 columns, never past the last column; backspace stops at column 0.
    s = fed("ab\tc");
    EXPECT_EQ(row(s, 0), "ab      c");
    s = fed("\x1b[1;118H\t\x08\x08z\r\x08\x08w");
    EXPECT_EQ(s.cell(0, 117), U'z');
    EXPECT_EQ(s.cell(0, 0), U'w');

    // Trailing white space, Unicode's (here an ideographic space) included, is not part of a row.
    s = fed("a\xE3\x80\x80 ");
    EXPECT_EQ(row(s, 0), "a");
    EXPECT_TRUE(fed("   \t ").rows_to_text().empty());
}

TEST(TerminalText, Utf8AndInvalidBytes) {
    const struct {
        std::string in;
        std::string row0;
    } cases[] = {
        {"\xE9", "?"},                                 // a lone Latin-1 byte
        {"\xC3\xA9", "\xC3\xA9"},                      // é in one cell
        {"\xC3\xA9x", "\xC3\xA9x"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文, one cell each
        {"a\xE4\xB8", "a??"},                          // a character cut by the end of the read
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // a four-byte character
        {"\xC0\xAF", "??"},                            // overlong form
        {"\xED\xA0\x80", "???"},                       // a surrogate half
        {"\xF4\x90\x80\x80", "????"},                  // past U+10FFFF
        {"\xC3\xA9\xE4", "\xC3\xA9?"},                 // valid part written, then the bad byte
        {"\xC3\xA9\x1B\xFF", "\xC3\xA9??"},            // a decoded ESC is neither acted on nor stored
        {"\x7F", "\x7F"},                              // DEL is a character
        {"\x01\x02\x0E\x0Fz", "z"},                    // other controls are ignored
    };
    for (const auto& c : cases) {
        TerminalScreen s = fed(c.in);
        EXPECT_EQ(row(s, 0), c.row0) << testing::PrintToString(c.in);
        EXPECT_TRUE(lumivor::valid_utf8(row(s, 0)));
    }
    EXPECT_EQ(fed("\xC3\xA9").cursor_col(), 1u);
    EXPECT_EQ(fed("\xC3\xA9\x1B\xFF").cursor_col(), 3u);
}

TEST(TerminalText, CursorSequences) {
    const struct {
        std::string seq;
        uint32_t row, col;
    } cases[] = {
        {"\x1b[H", 0, 0},
        {"\x1b[5;10H", 4, 9},
        {"\x1b[;10H", 0, 9},
        {"\x1b[999;999H", 59, 119},
        {"\x1b[5;10f", 4, 9},
        {"\x1b[10;10H\x1b[3A", 6, 9},
        {"\x1b[10;10H\x1b[99A", 0, 9},
        {"\x1b[10;10H\x1b[A", 8, 9},
        {"\x1b[10;10H\x1b[2B", 11, 9},
        {"\x1b[10;10H\x1b[999B", 59, 9},
        {"\x1b[10;10H\x1b[5C", 9, 14},
        {"\x1b[10;10H\x1b[500a", 9, 119},
        {"\x1b[10;10H\x1b[4D", 9, 5},
        {"\x1b[10;10H\x1b[40D", 9, 0},
        {"\x1b[10;10H\x1b[2E", 11, 0},
        {"\x1b[10;10H\x1b[2e", 11, 9},
        {"\x1b[10;10H\x1b[2F", 7, 0},
        {"\x1b[10;10H\x1b[30G", 9, 29},
        {"\x1b[10;10H\x1b[300`", 9, 119},
        {"\x1b[10;10H\x1b[G", 9, 0},
        {"\x1b[10;10H\x1b[20d", 19, 9},
        {"\x1b[10;10H\x1b[?25l", 9, 9},                     // unrecognised final byte
        {"\x1b[10;10H\x1b" "7\x1b[H\x1b" "8", 9, 9},         // save and restore
        {"\x1b[10;10H\x1b" "8", 9, 9},                       // restore without a save
        {"\x1b[4294967295A", 0, 0},
        {"\x1b[4294967296;4294967296H", 0, 0},               // too large reads as 0
        {"\x1b[10;10H\x1b[4294967295B\x1b[4294967295C", 59, 119},
    };
    for (const auto& c : cases) {
        TerminalScreen s = fed(c.seq);
        EXPECT_EQ(s.cursor_row(), c.row) << testing::PrintToString(c.seq);
        EXPECT_EQ(s.cursor_col(), c.col) << testing::PrintToString(c.seq);
        EXPECT_TRUE(s.rows_to_text().empty()) << testing::PrintToString(c.seq);
    }
}

TEST(TerminalText, EraseInsertDelete) {
    // Three full rows of 1, 2, 3 and the cursor on row 1, column 4.
    const std::string base = filled('1') + filled('2') + filled('3') + "\x1b[2;5H";
    auto after = [&](const std::string& seq) { return fed(base + seq).rows_to_text(); };
    const std::string two4 = "2222", one = filled('1'), two = filled('2'), three = filled('3');

    EXPECT_EQ(after("\x1b[1J"), (std::vector<std::string>{one, two, three}));
    EXPECT_TRUE(after("\x1b[3J").empty());
    EXPECT_TRUE(after("\x1b[2J").empty());
    EXPECT_EQ(after("\x1b[J"), (std::vector<std::string>{one, two4}));
    EXPECT_EQ(after("\x1b[0J"), (std::vector<std::string>{one, two4}));
    EXPECT_EQ(after("\x1b[K"), (std::vector<std::string>{one, two4, three}));
    EXPECT_EQ(after("\x1b[1K"), (std::vector<std::string>{one, "     " + two.substr(5), three}));
    EXPECT_EQ(after("\x1b[2K"), (std::vector<std::string>{one, three}));
    EXPECT_EQ(fed(base + "\x1b[2K").row_text(2), three);

    TerminalScreen s = fed(base + "\x1b[L");
    EXPECT_EQ(s.row_text(1), "");
    EXPECT_EQ(s.row_text(2), two);
    EXPECT_EQ(s.row_text(3), three);
    s = fed(base + "\x1b[M");
    EXPECT_EQ(s.row_text(1), three);
    EXPECT_EQ(s.row_text(2), "");
    s = fed(base + "\x1b[2L");
    EXPECT_EQ(s.row_text(3), two);
    EXPECT_EQ(fed(base + "\x1b[4294967295L").rows_to_text(), (std::vector<std::string>{one}));
    EXPECT_EQ(fed(base + "\x1b[60M").rows_to_text(), (std::vector<std::string>{one}));
    // Rows pushed off the bottom are gone for good.
    s = fed("\x1b[60;1Hlast\x1b[H\x1b[L");
    EXPECT_TRUE(s.rows_to_text().empty());
}

TEST(TerminalText, SequencesAreOnlyRecognisedWithinOneRead) {
    // A read that ends inside a CSI sequence loses the rest of that read; the next read is text.
    TerminalScreen s;
    s.feed("ab\x1b[12;3");
    s.feed("4Hz");
    EXPECT_EQ(s.row_text(0), "ab4Hz");
    // A lone ESC at the end is dropped; a designation cut after its ESC ( is dropped too.
    s = fed("x\x1b");
    s.feed("[2Ky");
    EXPECT_EQ(s.row_text(0), "x[2Ky");
    s = fed("\x1b(");
    s.feed("Bq");
    EXPECT_EQ(s.row_text(0), "Bq");
    // Character set designations take one byte more; other escapes one byte.
    EXPECT_EQ(fed("\x1b(B\x1b)0\x1b=\x1b>ok").row_text(0), "ok");
    // OSC is skipped to BEL or ESC backslash; an ESC not followed by a backslash is part of it.
    EXPECT_EQ(fed("\x1b]0;title\x07" "a\x1b]2;t\x1bx\x1b\\b").row_text(0), "ab");
    EXPECT_EQ(fed("\x1b]0;never ends").rows_to_text().size(), 0u);
}

// Hostile streams: whatever arrives, the emulator keeps its cursor on the screen, its rows valid
// UTF-8 without control characters, and returns promptly.
TEST(TerminalHostile, GarbageNeverBreaksTheScreen) {
    const std::vector<std::string> garbage = {
        std::string("\x1b[") + std::string(5000, '9') + "H",
        std::string("\x1b[") + std::string(5000, ';') + "H",
        std::string(3000, '\x1b'),
        std::string(3000, '\x9b'),
        "\x1b[99999999999999999999999999L\x1b[99999999999999999999M",
        "\x1b[-5A\x1b[+3B\x1b[1;-1H",
        "\x1b[" + std::string(16000, '?') + "J",
        std::string(20000, '\n') + "x",
        std::string(10000, '\x08') + std::string(10000, '\t'),
        "\xF0\x9F\x98",
        "\xFE\xFF\xC0\x80\xE0\x80\x80\xF8\x88\x80\x80\x80",
        "\x1b]" + std::string(20000, 'a'),
        "\x1b[2J\x1b[60;120Hz\x1b[L\x1b[M\x1b[K\x1b[1K\x1b[J",
        "\x1b[60;121H" + filled('w') + filled('w'),
        "\x1b" "8\x1b" "7\x1b" "8\x1b[999E\x1b[999F\x1b[0d\x1b[0G",
        "\xC2\x85\xC2\xA0\xE2\x80\xA8",
    };
    auto check = [](const TerminalScreen& s, const std::string& what) {
        ASSERT_LT(s.cursor_row(), TerminalScreen::kRows) << what;
        ASSERT_LE(s.cursor_col(), TerminalScreen::kCols) << what;
        const auto rows = s.rows_to_text();
        ASSERT_LE(rows.size(), TerminalScreen::kRows) << what;
        for (const auto& r : rows) {
            ASSERT_TRUE(lumivor::valid_utf8(r)) << what;
            for (unsigned char c : r) ASSERT_TRUE(c >= 0x20 || c == 0x7F || c >= 0x80) << what;
        }
    };
    for (const auto& g : garbage) {
        TerminalScreen s;
        s.feed(g);
        check(s, testing::PrintToString(g.substr(0, 40)));
        s.feed("after");  // still usable
        check(s, "after");
    }
    // Random bytes biased towards the bytes that start and end sequences, in random read sizes.
    std::mt19937 rng(20240613);
    const std::string alphabet = "\x1b[];?0123456789HfJKLMABCDEFGd`a78()\x07\\\r\n\t\x08 xy\xC3\xA9\xE4\xB8\xAD\xFF\x80";
    TerminalScreen s;
    for (int round = 0; round < 3000; ++round) {
        std::string chunk(rng() % 300, '\0');
        for (char& c : chunk) c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
        s.feed(chunk);
        if (round % 100 == 0) check(s, "random round " + std::to_string(round));
    }
    check(s, "random end");
}
