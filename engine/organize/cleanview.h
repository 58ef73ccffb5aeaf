#pragma once
// The clean view: what is left of a scan's files once exact duplicates, invalid fragments and junk
// (files only the camera, the operating system or PhotoRec itself wrote) are set aside. The rules only
// label files; nothing on disk is deleted and every file stays in the report with its marks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/judge/imgcheck.h"

namespace salvor {

// Not junk, not a duplicate, not a fragment.
bool in_clean_view(const PreviewFile& f);

// The report PhotoRec writes into each carving folder as it ends: its own record of the scan, never a
// find, whatever its name says of a place on the card.
bool is_photorec_report(std::string_view name);

// The junk rule that matches the file, first one wins; nothing when none does.
std::optional<std::string_view> junk_reason_for(const PreviewFile& f);

// The number the keeper order ranks a duplicate by: the digits after a leading "f" or "F" (a value past
// 64 bits counts as the largest one); nothing when no digit follows the letter.
std::optional<uint64_t> keeper_number(std::string_view name);

// Marks exact duplicates (SHA-256 of the whole content, only among files that share a non-zero size)
// and then junk, in place. Files are read at `paths` (each file's real path, when given) or at
// input_dir/rel. A file that cannot be read stays out of the duplicate search; their number is told in
// one note line on standard output.
void mark_duplicates_and_junk(std::vector<PreviewFile>& files, const std::filesystem::path& input_dir,
                              const std::vector<std::string>& paths = {});

CleanCounts count_clean_view(const std::vector<PreviewFile>& files);

}  // namespace salvor
