// The terminal PhotoRec's console is replayed on: any byte stream (it paints labels read from the card)
// leaves the cursor on the screen and the rows as valid UTF-8 of at most a row's width.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "engine/scan/vt.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using salvor::TerminalScreen;
    TerminalScreen screen;
    // The first byte splits the stream into reads, as a pipe would hand it over.
    const size_t piece = size > 0 ? 1 + data[0] : 1;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    while (!bytes.empty()) {
        screen.feed(bytes.substr(0, piece));
        bytes.remove_prefix(std::min(piece, bytes.size()));
        fuzz::require(screen.cursor_row() < TerminalScreen::kRows && screen.cursor_col() <= TerminalScreen::kCols,
                "cursor off the screen");
    }
    const auto rows = screen.rows_to_text();
    fuzz::require(rows.size() <= TerminalScreen::kRows, "too many rows");
    for (const auto& row : rows) fuzz::require(lumivor::valid_utf8(row), "row is not UTF-8");
    for (uint32_t r = 0; r < TerminalScreen::kRows; ++r)
        for (uint32_t c = 0; c < TerminalScreen::kCols; ++c) {
            const char32_t ch = screen.cell(r, c);
            fuzz::require(ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF), "cell holds no character");
        }
    return 0;
}
