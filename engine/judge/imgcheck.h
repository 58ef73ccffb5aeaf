#pragma once
// What the preview pass knows about one carved file, and the inspection that finds it out: the verdict
// (FileStatus), the file type and tier rules, the per-file record, and check_file_integrity, which turns
// one file on disk into one record. The byte-level format checks it relies on are in engine/judge/formats.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/card/sha256.h"
#include "engine/judge/thumbs.h"

namespace salvor {

// The verdict on one file. The numeric order matters: "complete or struct_complete" is a value below 2,
// "truncated, damaged or empty" is 2 to 4.
enum class FileStatus : uint8_t {
    complete = 0,         // the whole structure was walked and is intact
    struct_complete = 1,  // the structure marks are there; the content was not walked in full
    truncated = 2,
    damaged = 3,
    empty = 4,
    unchecked = 5,
    fragment = 6,  // a piece cut out of a video that no player can open
};

// "complete", "struct_complete", ... as the report and the index write it.
std::string_view status_name(FileStatus s);
// 完整, 结构完整, 截断, 损坏, 空文件, 未检查, 无效碎片.
std::string_view status_text(FileStatus s);
// The reverse of status_name; nothing for an unknown word.
std::optional<FileStatus> status_from_name(std::string_view name);

// "image", "video", "doc" or "other", from the extension alone (ASCII case ignored). Pure and
// thread-safe: the live preview calls it from its worker thread.
std::string_view file_type_of(std::string_view ext);

// One walked file, in the order of the report's keys, then the flags only the summary uses.
struct PreviewFile {
    std::string name;  // last component of rel
    std::string rel;   // relative to the input folder, "/" separators
    std::string type;  // file_type_of(ext)
    std::string ext;   // lower-cased, without the dot; empty when none
    uint64_t size = 0;
    uint32_t width = 0;   // set only for a JPEG or PNG whose structure check passed
    uint32_t height = 0;
    FileStatus status = FileStatus::unchecked;
    bool decoded = false;  // decoded in full by the picture decoder while its thumbnail was made
    std::optional<std::string> thumb;         // "thumbs/{rel}.jpg" or "thumbs-live/{name}.jpg"
    std::optional<std::string> thumb_source;  // "image" or "shell"
    bool junk = false;
    std::string junk_reason;
    std::optional<std::string> duplicate_of;
    std::string detail;  // the Chinese explanation of the verdict and of the thumbnail
    bool video_thumb_tried = false;
    bool video_thumb_ok = false;
    bool video_thumb_reused = false;
    std::optional<Digest> digest;  // SHA-256 of the file, when the check read all of it
};

// "confirmed" or "possible"; nothing for a file outside the clean view (junk, duplicate, fragment).
// Call it once the clean-view marks are set.
std::optional<std::string_view> tier_name(const PreviewFile& f);
// 确定可恢复 for "confirmed", 有可能恢复 for "possible".
std::string_view tier_text(std::string_view tier);

struct CleanCounts {
    uint64_t duplicate = 0;
    uint64_t fragment = 0;
    uint64_t junk = 0;
    uint64_t clean = 0;
};

// The preview command line, parsed.
struct PreviewOptions {
    std::optional<uint64_t> max_files;  // keep only the first N walked files
    std::filesystem::path dir;          // input folder (required)
    std::optional<std::filesystem::path> out;  // output folder; unset means dir
    uint32_t thumb_size = 256;  // longest side, 32..1024
    uint32_t quality = 80;      // 1..100
    bool no_thumbs = false;
    bool keep_products = false;
    uint32_t jobs = 0;  // workers for the card checks, the file checks and thumbnails; 0: one per core
};

// What the preview pass hands to the organize step, which may take and replace the file list, fill the
// clean-view counts and write the report itself (then it sets report_written).
struct PreviewContext {
    std::vector<PreviewFile> files;
    std::filesystem::path out;
    PreviewOptions options;
    std::filesystem::path dir;
    std::filesystem::path report_path;
    std::optional<CleanCounts> clean_counts;
    bool report_written = false;
};

// ---- the per-file inspection ----

// Above this JPEG and PNG files are not checked, and ZIP and ISO files are checked from head and tail.
inline constexpr uint64_t kLargeFileLimit = 100663296;  // 96 MiB

enum class CheckKind { jpeg, png, zip, iso, heif, none };

// The check family by lower-cased extension.
CheckKind check_kind_of(std::string_view ext);

// The extension of rel's last component as the inspection takes it: the text after the last ".",
// lower-cased; empty for a name without ".", a name whose only "." is its first character, and "..".
std::string extension_of(std::string_view rel);

// Inspects one file: fills name, rel, type, ext, size, status, detail, width, height, decoded, thumb,
// thumb_source and the video flags. Never fails; every problem becomes a status and a detail.
// `out` is the output folder (thumbnails go to out/thumbs/{rel}.jpg); `live_dir` is the session's
// thumbs-live folder, consulted only when `live_dir_exists`.
PreviewFile check_file_integrity(const std::filesystem::path& full_path, const std::string& rel,
                                 const ThumbPlace& out, const PreviewOptions& options,
                                 const std::filesystem::path& live_dir, bool live_dir_exists);

}  // namespace salvor
