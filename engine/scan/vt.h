#pragma once
// A small fixed-size terminal: enough of a vt100 to replay PhotoRec's full-screen console and read its
// progress line back as text. Nobody looks at this screen; it only has to put PhotoRec's characters
// where a real terminal would, and survive any byte stream (PhotoRec paints partition labels read from
// the card, so the stream is not trusted).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace salvor {

class TerminalScreen {
public:
    static constexpr uint32_t kRows = 60;
    static constexpr uint32_t kCols = 120;

    TerminalScreen();

    // Feeds the bytes of one read. Escape sequences are recognised only within one call: a sequence
    // cut by the end of the bytes is dropped with the rest of them.
    void feed(std::string_view bytes);

    // Writes one character at the cursor, wrapping (only now) when the previous character filled the
    // row and scrolling when it runs off the bottom.
    void push_char(char32_t c);

    // Drops the top row, appends a blank one, puts the cursor on the last row (column kept).
    void scroll_up();

    // The rows as UTF-8, top to bottom, trailing white space removed, rows then empty left out.
    std::vector<std::string> rows_to_text() const;

    // One row as UTF-8 with trailing white space removed (may be empty).
    std::string row_text(uint32_t row) const;

    uint32_t cursor_row() const { return row_; }
    uint32_t cursor_col() const { return col_; }
    char32_t cell(uint32_t row, uint32_t col) const { return cells_[row][col]; }

private:
    using Row = std::array<char32_t, kCols>;

    size_t escape(std::string_view b, size_t i);  // at an ESC; returns the index after the sequence
    size_t csi(std::string_view b, size_t i);      // at the first byte after ESC [
    size_t utf8(std::string_view b, size_t i);     // at a byte >= 0x80
    void blank_row(uint32_t row, uint32_t from, uint32_t to);  // columns [from, to)

    std::vector<Row> cells_;
    uint32_t row_ = 0;
    uint32_t col_ = 0;  // may stand at kCols after the last column was written
    bool saved_ = false;
    uint32_t saved_row_ = 0;
    uint32_t saved_col_ = 0;
};

}  // namespace salvor
