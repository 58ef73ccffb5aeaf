/*
 * Turns an export's state into what its caller sees: a failure's kind into a word and an exit
 * code, a file's name into its temporary name, a total into the free space demanded, and progress
 * events into protocol lines. An event passes through one formatter to text, and the text is then
 * written and flushed as a whole.
 */
#include "engine/destination/exportlines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/exitcodes.h"
#include "base/utf8.h"
#include "engine/base/console.h"

namespace salvor {

std::string_view export_kind_json(ExportErrorKind k) {
    switch (k) {
        case ExportErrorKind::TargetBlocked:
        case ExportErrorKind::NoSpace:
            return "target";
        case ExportErrorKind::Card:
            return "card";
        case ExportErrorKind::Other:
            break;
    }
    return "other";
}

// NoSpace shares the word "target" with TargetBlocked, and Card shares its code with it, so only
// word and code together tell the kinds apart.
int export_kind_code(ExportErrorKind k) {
    switch (k) {
        case ExportErrorKind::TargetBlocked:
        case ExportErrorKind::Card:
            return lumivor::kExitExportRefused;
        case ExportErrorKind::NoSpace:
            return lumivor::kExitExportNoSpace;
        case ExportErrorKind::Other:
            break;
    }
    return lumivor::kExitFailed;
}

std::string export_temp_name(const std::string& name) {
    // The prefix and the whole name where they fit a file name's 255 bytes, else the name cut back to
    // a character boundary: the prefix alone marks the file.
    static constexpr size_t kNameMax = 255;
    // The prefix takes 14 bytes, which leaves 241 for the name.
    size_t keep = std::min(name.size(), kNameMax - kExportTempPrefix.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(kExportTempPrefix) + name.substr(0, keep);
}

// The refusal tells the user "按 10% 余量（最少 200MB）": the margin on top of the files is a tenth of
// them, and never less than 200 MiB.
uint64_t need_bytes(uint64_t total) {
    constexpr uint64_t kMinMargin = 200ull * 1024 * 1024;
    // Rounded up without adding to the total first, which could overflow: 11 bytes give 1 + 1 = 2.
    const uint64_t tenth = total / 10 + (total % 10 != 0 ? 1 : 0);
    const uint64_t margin = tenth > kMinMargin ? tenth : kMinMargin;
    // Tested before adding, since the sum could wrap to a small demand. For 1,000,000,000 bytes
    // the tenth is below the minimum, so the result is 1,209,715,200.
    return total > UINT64_MAX - margin ? UINT64_MAX : total + margin;
}

namespace {

// Pads by characters, not bytes; text already wide enough is returned whole, which also keeps the
// subtraction from wrapping.
std::string right_chars(const std::string& text, size_t width) {
    const size_t chars = lumivor::char_count(text);
    return chars >= width ? text : std::string(width - chars, ' ') + text;
}

// std::visit needs an overload for every alternative of ExportEvent, so a new event does not
// compile until it has one here.
struct Printer {
    std::string operator()(const export_event::Total& e) const {
        return fmt::format("总数    : {} 个文件，合计 {}\n\n", e.count, human_size(e.bytes));
    }
    std::string operator()(const export_event::Start& e) const {
        return fmt::format("▶ {}  {}  {}\n", shown_name(e.name), e.size, shown_name(e.rel));
    }
    // Both counts are plain bytes and precede the name, so spaces in it cannot shift them.
    std::string operator()(const export_event::Bytes& e) const {
        return fmt::format("↻ {} {} {}\n", e.written, e.size, shown_name(e.name));
    }
    std::string operator()(const export_event::Row& e) const {
        const ExportedFile& f = e.file;
        // An empty hash simply leaves its column empty.
        std::string line = fmt::format("  {} {} {}  {}", f.ok ? "✓" : "✗", lumivor::pad_chars(shown_name(f.name), 28),
                                       right_chars(human_size(f.size), 10), f.sha256.substr(0, 16));
        if (!f.note.empty()) line += "  " + shown_name(f.note);
        return line + "\n";
    }
};

}  // namespace

std::string export_event_text(const ExportEvent& event) { return std::visit(Printer{}, event); }

void print_export_event(const ExportEvent& event) { print_export_text(export_event_text(event)); }

void print_export_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush, progress could sit in the buffer when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace salvor
