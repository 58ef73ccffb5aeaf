#pragma once
// Two small file mechanisms that keep a session folder usable when things go wrong: whole-file
// replacement, so no reader ever sees half a JSON file, and the space reserve reserve.bin, which holds
// back room on the disk while PhotoRec fills it so the session's records can still be saved.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/result.h"

namespace salvor {

inline constexpr uint64_t kReservePiece = 1024 * 1024;

// Replaces `target` with `bytes` through ".<name>.<pid>.tmp" beside it: either the complete new
// content is in place or the old file is untouched and the temporary file is gone. The temporary file
// is always created fresh (never through a link someone left there) and flushed before the rename.
// Returns the system error that stopped it; callers build their own message from ec.message().
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The name of the temporary file write_file_atomic uses for `target`.
std::string atomic_temp_name(const std::filesystem::path& target);

// Claims `size` bytes as <session>/reserve.bin; an existing reserve at least that large is kept and its
// length returned. Errors: "{}（{}）" (system error, path) when the file cannot be created,
// "写到 {} 字节时失败：{}" (whole MiB claimed before the failing piece, system error) when the disk
// runs out; the partial reserve is then removed.
Result<uint64_t> create_reserve(const std::filesystem::path& session, uint64_t size);

// Gives back `amount` bytes of the reserve (all of it when amount is not smaller than its length) and
// returns how many were given back; 0 for every failure. The file stays, also when empty.
uint64_t shrink_reserve(const std::filesystem::path& session, uint64_t amount);

}  // namespace salvor
