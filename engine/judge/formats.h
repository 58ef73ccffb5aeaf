#pragma once
// Shallow byte-level checks of the formats a card typically holds. Each takes bytes already read (a
// whole file, or its first and last megabyte) and returns a verdict with the Chinese detail the user
// sees. Carved files are often garbage: every length read from the data is tested against the data's
// end before it is used, nothing is decoded, and no check ever fails or reads outside its input.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/judge/imgcheck.h"

namespace salvor {

using Bytes = std::span<const uint8_t>;

struct CheckResult {
    FileStatus status = FileStatus::unchecked;
    std::string detail;
    uint32_t width = 0;  // 0 unless a JPEG or PNG check finds the file complete
    uint32_t height = 0;
};

// The part of a file at each end that the ZIP, ISO and MPEG checks look at.
inline constexpr uint64_t kHeadTailWindow = 1048576;  // 1 MiB

CheckResult check_jpeg(Bytes b);
CheckResult check_png(Bytes b);
// `size` is the whole file's length; `tail` its last min(size, 1 MiB) bytes.
CheckResult check_zip(uint64_t size, Bytes tail);
CheckResult check_iso_media(uint64_t size, Bytes head, Bytes tail);

// A HEIF/AVIF picture: an ISO media file whose index is the top-level `meta` box and whose data is in
// `mdat`; it has no `moov`. The top-level boxes are walked from the start of `head` (the file's first
// bytes); ftyp, meta and mdat present is struct_complete.
CheckResult check_heif(uint64_t size, Bytes head);

struct MpegVerdict {
    FileStatus status = FileStatus::unchecked;
    std::string detail;
};
MpegVerdict check_mpeg_ps(Bytes head, Bytes tail, uint64_t size);

// The 33-bit system clock reference (90 kHz) of the MPEG-1 or MPEG-2 pack header starting at `pos`.
std::optional<uint64_t> mpeg_timestamp(Bytes b, size_t pos);

// "不足 0.1 秒".
std::string short_duration_text();

struct HeadTail {
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
};
// The first and last min(size, 1 MiB) bytes of the file at `path`; `size` is the caller's (from the
// metadata), not measured again.
lumivor::Result<HeadTail> read_head_tail(const std::string& path, uint64_t size);

}  // namespace salvor
