#pragma once
// The records every step of an export shares (why it could not start, what it is doing, what became of
// each file) and the printer of the line protocol the desktop shell follows while an export runs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace salvor {

// Why an export stopped before (or instead of) copying. The class alone decides the verdict's kind and
// code and the exit code.
enum class ExportErrorKind { TargetBlocked, NoSpace, Other, Card };

std::string_view export_kind_json(ExportErrorKind k);  // "target", "target", "other", "card"
int export_kind_code(ExportErrorKind k);               // 3, 4, 1, 3: also the exit code

struct ExportError {
    ExportErrorKind kind = ExportErrorKind::Other;
    std::string message;
};

// A value, or the class and message of the failure that ended the step.
template <class T>
using ExportResult = lumivor::Result<T, ExportError>;

inline ExportError export_error(ExportErrorKind kind, std::string message) { return {kind, std::move(message)}; }

// The outcome of one file, fields in protocol order.
struct ExportedFile {
    std::string name;    // the file name in the destination
    std::string rel;     // where the session knows it from
    std::string sha256;  // lower-case hex; empty when none was computed
    std::string note;    // empty, or why the file failed
    uint64_t size = 0;
    bool ok = false;
    // Exported from the copy the scan left, not read back from the card: intact as that copy is, but not
    // proven to be what the card holds. Its row's note says so (kCopyNote first).
    bool copy = false;
};

// The note of a copy's row begins with these words, which the shell looks for.
inline constexpr std::string_view kCopyNote = "扫描时留下的副本，没能从卡上重新读回核对";
// A kept copy: from its head on, the card at its address holds other bytes than the copy. The card may
// hold the file in pieces, or the copy may have been changed since the scan: nothing tells which.
inline constexpr std::string_view kKeptCopyWhy =
    "（这份和卡上同一位置存的内容只有开头一样：卡上的文件可能是分段存放的，也可能这份在扫描后被改过，只能用扫描时留下的这份）";
// A session without an index: every file comes from the scan's copies.
inline constexpr std::string_view kCarvedCopyWhy = "（这次扫描没有整理出卡上的位置，只能用扫描时留下的这份）";

// Whether a row came from the card and matched: what "verified" means.
inline bool read_back_from_card(const ExportedFile& f) { return f.ok && !f.copy; }

struct ExportSummary {
    std::string source_device;
    std::optional<uint32_t> source_disk;
    std::filesystem::path dest_dir;
    std::optional<uint32_t> dest_disk;
    uint64_t skipped_by_cleanup = 0;
    std::vector<ExportedFile> files;
    std::filesystem::path manifest_path;
    // Empty when the manifest is at manifest_path; otherwise why it could not be written there.
    std::string manifest_error;
};

namespace export_event {
struct Total {
    uint64_t count = 0;
    uint64_t bytes = 0;
};
struct Start {
    std::string name;
    std::string rel;
    uint64_t size = 0;
};
struct Bytes {
    std::string name;
    uint64_t written = 0;
    uint64_t size = 0;
};
struct Row {
    ExportedFile file;
};
}  // namespace export_event

using ExportEvent = std::variant<export_event::Total, export_event::Start, export_event::Bytes, export_event::Row>;

// A file being exported is written as ".lumivor-part-<its name>" and renamed to its name only once
// its read-back matched; whatever has this prefix in a destination was left by an export that was
// ended, and the next export into that folder (and the shell's clean-up on quit) removes it.
inline constexpr std::string_view kExportTempPrefix = ".lumivor-part-";

// The temporary name of a file named `name`: the prefix and the name, cut to 255 bytes.
std::string export_temp_name(const std::string& name);

// The free space an export demands for `total` bytes of files: total + max(ceil(total / 10), 200 MiB),
// saturating at the largest 64-bit value.
uint64_t need_bytes(uint64_t total);

// The line(s) of one event, each ended by "\n".
std::string export_event_text(const ExportEvent& event);

// Prints export_event_text on standard output at once.
void print_export_event(const ExportEvent& event);

// Prints lines already made by export_event_text on standard output at once.
void print_export_text(std::string_view text);

}  // namespace salvor
