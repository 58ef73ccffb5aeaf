/*
 * Replays a terminal byte stream onto a fixed 60 by 120 grid of characters, so that the painted
 * screen can be read back as text. feed() dispatches on each byte: printable ones go through
 * push_char(), bytes from 0x80 up through utf8(), and ESC through escape(), which passes ESC [ on
 * to csi(). Those helpers return the index where feed() goes on, and share the cursor and the
 * grid. Grid and cursor carry over from one feed() to the next, but an unfinished sequence does
 * not. The grid keeps exactly kRows rows, and cursor moves clamp to it.
 */
#include "engine/scan/vt.h"

#include <algorithm>

#include "base/decimal.h"
#include "base/utf8.h"

namespace salvor {

namespace {

// Reads a CSI parameter: leading '?' removed, then an unsigned 32-bit decimal; anything else is 0.
uint32_t csi_number(std::string_view piece) {
    while (!piece.empty() && piece.front() == '?') piece.remove_prefix(1);
    return static_cast<uint32_t>(lumivor::parse_digits(piece, UINT32_MAX).value_or(0));
}

}  // namespace

TerminalScreen::TerminalScreen() {
    Row blank;
    blank.fill(U' ');
    cells_.assign(kRows, blank);
}

void TerminalScreen::scroll_up() {
    // Erasing one row and appending one keeps cells_ at kRows rows, which the unchecked indexing
    // elsewhere relies on.
    cells_.erase(cells_.begin());
    Row blank;
    blank.fill(U' ');
    cells_.push_back(blank);
    row_ = kRows - 1;
}

void TerminalScreen::push_char(char32_t c) {
    if (row_ >= kRows) scroll_up();
    // Wrapping waits for the next character: a write in column 119 leaves col_ at 120, so a
    // carriage return right after it goes back to the start of the same row instead of leaving an
    // empty one.
    if (col_ >= kCols) {
        col_ = 0;
        ++row_;
        if (row_ >= kRows) scroll_up();
    }
    cells_[row_][col_] = c;
    ++col_;
}

// The row is not checked, so callers must pass one below kRows. A `from` of kCols, the cursor
// after a full row, blanks nothing.
void TerminalScreen::blank_row(uint32_t row, uint32_t from, uint32_t to) {
    for (uint32_t c = from; c < to && c < kCols; ++c) cells_[row][c] = U' ';
}

void TerminalScreen::feed(std::string_view b) {
    size_t i = 0;
    while (i < b.size()) {
        // Through a signed char, bytes from 0x80 up would be negative and be skipped as control
        // bytes below.
        const auto byte = static_cast<unsigned char>(b[i]);
        switch (byte) {
            case 0x00:
            case 0x07:
                ++i;
                break;
            case 0x08:
                if (col_ > 0) --col_;
                ++i;
                break;
            case 0x09:
                // Moves to the next multiple of 8 without writing: column 3 goes to 8, 8 to 16,
                // and 115 would reach 120 but stops at 119.
                col_ = std::min<uint32_t>((col_ / 8) * 8 + 8, kCols - 1);
                ++i;
                break;
            case 0x0A:
                // The column is kept; returning to column 0 takes a separate carriage return.
                ++row_;
                if (row_ >= kRows) scroll_up();
                ++i;
                break;
            case 0x0D:
                col_ = 0;
                ++i;
                break;
            case 0x1B:
                i = escape(b, i);
                break;
            default:
                if (byte < 0x20) {
                    ++i;
                } else if (byte < 0x80) {
                    push_char(byte);
                    ++i;
                } else {
                    i = utf8(b, i);
                }
        }
    }
}

size_t TerminalScreen::utf8(std::string_view b, size_t i) {
    // Four bytes hold the longest UTF-8 character; fewer are left near the end of the read.
    const size_t n = std::min<size_t>(4, b.size() - i);
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + i;
    // Decode the window character by character; `valid` ends where the first invalid byte starts.
    char32_t chars[4];
    size_t lens[4];
    size_t count = 0, valid = 0;
    while (valid < n) {
        size_t bad;
        const size_t len = lumivor::decode_utf8(p + valid, n - valid, chars[count], bad);
        if (len == 0) break;
        lens[count++] = len;
        valid += len;
    }
    // The characters after the first go back to feed(), so an ESC among them still starts a
    // sequence. For C3 A9 1B 5B, only the two bytes of the first character are consumed.
    if (valid == n) {  // the whole window decodes: take its first character
        push_char(chars[0]);
        return i + lens[0];
    }
    // Consuming a single byte lets decoding pick up again at the next one.
    if (valid == 0) {
        push_char(U'?');
        return i + 1;
    }
    // Here a later byte broke the window, so the whole valid part is written at once: E4 B8 AD FF
    // writes one character and returns i + 3, leaving FF for the next round.
    for (size_t k = 0; k < count; ++k) {
        // A control character decoded along with the valid part is not acted on; it is not stored
        // either, so no row text (which is echoed to the console) ever carries a raw control byte.
        push_char(chars[k] < 0x20 ? U'?' : chars[k]);
    }
    return i + valid;
}

size_t TerminalScreen::escape(std::string_view b, size_t i) {
    if (i + 1 >= b.size()) return b.size();  // a lone ESC at the end of the read is dropped
    const char kind = b[i + 1];
    switch (kind) {
        case '(':
        case ')':
        case '*':
        case '+':
            // The byte after the bracket or sign belongs to the sequence and must not be printed;
            // min() keeps the index in range when the read ends before it.
            return std::min(b.size(), i + 3);
        case '7':
            saved_ = true;
            saved_row_ = row_;
            saved_col_ = col_;
            return i + 2;
        case '8':
            // Without an earlier ESC 7 the cursor stays put. A saved position can be restored
            // repeatedly.
            if (saved_) {
                row_ = saved_row_;
                col_ = saved_col_;
            }
            return i + 2;
        case '[':
            return csi(b, i + 2);
        case ']': {
            // Operating system command: skipped up to BEL or ESC backslash.
            for (size_t k = i + 2; k < b.size(); ++k) {
                if (b[k] == '\x07') return k + 1;
                // An ESC without a backslash behind it does not end the command and is skipped
                // with the rest.
                if (b[k] == '\x1B' && k + 1 < b.size() && b[k + 1] == '\\') return k + 2;
            }
            return b.size();
        }
        default:
            return i + 2;
    }
}

size_t TerminalScreen::csi(std::string_view b, size_t start) {
    size_t end = start;
    while (end < b.size()) {
        const auto c = static_cast<unsigned char>(b[end]);
        // The first byte from 0x40 to 0x7E is the command; everything before it counts as
        // parameters.
        if (c >= 0x40 && c <= 0x7E) break;
        ++end;
    }
    if (end >= b.size()) return b.size();  // unfinished: the rest of the read is not shown
    const char final = b[end];
    const std::string_view params = b.substr(start, end - start);

    uint32_t n = 0, n2 = 0;
    {
        const size_t semi = params.find(';');
        n = csi_number(params.substr(0, semi));
        // Parameters past the second are ignored.
        if (semi != std::string_view::npos) {
            std::string_view rest = params.substr(semi + 1);
            n2 = csi_number(rest.substr(0, rest.find(';')));
        }
    }
    // 64-bit arithmetic so that a huge count can neither wrap nor overflow.
    const uint64_t count = n > 0 ? n : 1;
    // Positions count from 1 in the sequence and from 0 in the grid, so ESC [ 5;10H gives row 4,
    // column 9; a missing or zero parameter means the first row or column.
    const uint64_t pos = n > 0 ? n - 1 : 0;
    const uint64_t pos2 = n2 > 0 ? n2 - 1 : 0;
    const uint64_t last_row = kRows - 1, last_col = kCols - 1;
    const uint64_t row = row_, col = col_;

    switch (final) {
        case 'A':
            // Moving up stops at the top: from row 3, a count of 5 gives 0 rather than wrapping
            // below zero.
            row_ = static_cast<uint32_t>(row > count ? row - count : 0);
            break;
        case 'B':
            row_ = static_cast<uint32_t>(std::min(row + count, last_row));
            break;
        case 'C':
        case 'a':
            col_ = static_cast<uint32_t>(std::min(col + count, last_col));
            break;
        case 'D':
            col_ = static_cast<uint32_t>(col > count ? col - count : 0);
            break;
        case 'E':
            row_ = static_cast<uint32_t>(std::min(row + count, last_row));
            col_ = 0;
            break;
        case 'e':
            row_ = static_cast<uint32_t>(std::min(row + count, last_row));
            break;
        case 'F':
            row_ = static_cast<uint32_t>(row > count ? row - count : 0);
            col_ = 0;
            break;
        case 'G':
        case '`':
            col_ = static_cast<uint32_t>(std::min(pos, last_col));
            break;
        case 'H':
        case 'f':
            row_ = static_cast<uint32_t>(std::min(pos, last_row));
            col_ = static_cast<uint32_t>(std::min(pos2, last_col));
            break;
        case 'd':
            row_ = static_cast<uint32_t>(std::min(pos, last_row));
            break;
        case 'J':
            // Erasing leaves the cursor where it is.
            if (n == 0) {
                if (row_ < kRows) {
                    blank_row(row_, col_, kCols);
                    for (uint32_t r = row_ + 1; r < kRows; ++r) blank_row(r, 0, kCols);
                }
            } else if (n == 2 || n == 3) {
                for (uint32_t r = 0; r < kRows; ++r) blank_row(r, 0, kCols);
            }
            break;
        case 'K':
            if (row_ < kRows) {
                if (n == 0) blank_row(row_, col_, kCols);
                else if (n == 1) blank_row(row_, 0, std::min(col_, kCols - 1) + 1);
                else blank_row(row_, 0, kCols);
            }
            break;
        case 'L':
        case 'M': {
            if (row_ >= kRows) break;
            // After kRows rounds every row from the cursor down is blank, so the cap changes no
            // result and bounds the loop for a huge count.
            const uint32_t times = static_cast<uint32_t>(std::min<uint64_t>(count, kRows));
            Row blank;
            blank.fill(U' ');
            for (uint32_t t = 0; t < times; ++t) {
                // Rows above the cursor stay put. With the cursor on row 10 and a count of 2, L
                // moves row 10 to 12 and drops the bottom two rows, while M moves row 12 to 10 and
                // adds blanks at the bottom.
                if (final == 'L') {
                    cells_.insert(cells_.begin() + row_, blank);
                    cells_.pop_back();
                } else {
                    cells_.erase(cells_.begin() + row_);
                    cells_.push_back(blank);
                }
            }
            break;
        }
        // Other commands, such as colours, are consumed without effect so that their bytes do not
        // land on the screen.
        default:
            break;
    }
    return end + 1;
}

std::string TerminalScreen::row_text(uint32_t row) const {
    std::string text;
    for (char32_t c : cells_[row]) lumivor::append_utf8(text, c);
    return std::string(lumivor::trim_end_unicode(text));
}

std::vector<std::string> TerminalScreen::rows_to_text() const {
    std::vector<std::string> rows;
    for (uint32_t r = 0; r < kRows; ++r) {
        std::string t = row_text(r);
        // Because blank rows are left out, an index in the result is not a screen row.
        if (!t.empty()) rows.push_back(std::move(t));
    }
    return rows;
}

}  // namespace salvor
