#pragma once
// Two small file mechanisms that keep a session folder usable when things go wrong: whole-file
// replacement, so no reader ever sees half a JSON file, and the space reserve reserve.bin, which holds
// back room on the disk while PhotoRec fills it so the session's records can still be saved.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace salvor {

inline constexpr uint64_t kReservePiece = 1024 * 1024;

// Replaces `target` with `bytes` through ".<name>.<pid>.tmp" beside it: either the complete new
// content is in place or the old file is untouched and the temporary file is gone. The temporary file
// is always created fresh (never through a link someone left there) and flushed before the rename.
// Returns the system error that stopped it; callers build their own message from ec.message().
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// A document produced piece by piece: the pieces gather in a small buffer that is handed on whenever it
// fills, so a report or index of a large card never sits whole in memory. After the first failure of the
// drain nothing more is handed on and finish() returns that failure.
class TextOut {
public:
    using Drain = std::function<std::error_code(std::string_view)>;
    explicit TextOut(Drain drain) : drain_(std::move(drain)) {}
    void add(std::string_view piece) {
        buf_.append(piece);
        spill();
    }
    template <class... A>
    void add(fmt::format_string<A...> f, A&&... a) {
        fmt::format_to(std::back_inserter(buf_), f, std::forward<A>(a)...);
        spill();
    }
    std::error_code finish();

private:
    void spill() {
        if (buf_.size() >= kSpillBytes) finish();
    }
    static constexpr size_t kSpillBytes = 256 * 1024;
    Drain drain_;
    std::string buf_;
    std::error_code failed_;
};

// A document that `fill` writes into a TextOut.
using DocumentFill = std::function<void(TextOut&)>;

// write_file_atomic for a document written piece by piece: the same guarantees, the same order of
// flushes and rename.
std::error_code write_document_atomic(const std::filesystem::path& target, const DocumentFill& fill);

// The whole text of a document, for small documents and for checking one.
std::string document_text(const DocumentFill& fill);

// The name of the temporary file write_file_atomic uses for `target`.
std::string atomic_temp_name(const std::filesystem::path& target);

// Claims `size` bytes as <session>/reserve.bin; an existing reserve at least that large is kept and its
// length returned. Errors: "{}（{}）" (system error, path) when the file cannot be created,
// "写到 {} 字节时失败：{}" (whole MiB claimed before the failing piece, system error) when the disk
// runs out; the partial reserve is then removed.
lumivor::Result<uint64_t> create_reserve(const std::filesystem::path& session, uint64_t size);

// Gives back `amount` bytes of the reserve (all of it when amount is not smaller than its length) and
// returns how many were given back; 0 for every failure. The file stays, also when empty.
uint64_t shrink_reserve(const std::filesystem::path& session, uint64_t amount);

}  // namespace salvor
