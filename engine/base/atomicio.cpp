#include "engine/base/atomicio.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/errortext.h"
#include "platform/files.h"

namespace salvor {

namespace fs = std::filesystem;

std::string atomic_temp_name(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.empty()) name = "tmp";
    return fmt::format(".{}.{}.tmp", name, platform::own_process_id());
}

std::error_code write_file_atomic(const fs::path& target, std::string_view bytes) {
    return {platform::replace_file(target.parent_path().string(), atomic_temp_name(target),
                                   target.filename().string(), bytes),
            std::generic_category()};
}

std::error_code TextOut::finish() {
    if (!failed_ && !buf_.empty()) failed_ = drain_(buf_);
    buf_.clear();
    return failed_;
}

std::error_code write_document_atomic(const fs::path& target, const DocumentFill& fill) {
    const int err = platform::replace_file_by(
        target.parent_path().string(), atomic_temp_name(target), target.filename().string(),
        [&](const platform::PieceWriter& write) {
            TextOut out([&](std::string_view piece) { return std::error_code(write(piece), std::generic_category()); });
            fill(out);
            return out.finish().value();
        });
    return {err, std::generic_category()};
}

std::string document_text(const DocumentFill& fill) {
    std::string text;
    TextOut out([&](std::string_view piece) {
        text.append(piece);
        return std::error_code();
    });
    fill(out);
    out.finish();
    return text;
}

lumivor::Result<uint64_t> create_reserve(const fs::path& session, uint64_t size) {
    const std::string path = (session / "reserve.bin").string();
    // Only a plain file counts as an existing reserve; a link of that name is replaced below.
    if (auto info = platform::entry_info(path); info.regular && info.size >= size) return info.size;

    platform::Fd fd;
    if (int err = platform::create_fresh_file(path, fd)) return lumivor::fail(fmt::format("{}（{}）", lumivor::error_text(err), path));

    // One zero-filled piece, reused: 128 MiB costs 128 steps and no large allocation.
    // A reserve that cannot be made whole is removed again: left as it is, it would hold the last free
    // bytes of the disk, and PhotoRec would have no room for a single file.
    auto give_up = [&](uint64_t at, int err) -> lumivor::Result<uint64_t> {
        std::error_code rec;
        fs::remove(path, rec);
        return lumivor::fail(fmt::format("写到 {} 字节时失败：{}", at, lumivor::error_text(err)));
    };
    // Zero pages the program starts with: where the file system preallocates, the piece is never
    // touched, and filling a megabyte (as an allocator's calloc may) would cost the scan 256 page faults
    // for nothing.
    static char zeros[kReservePiece];
    uint64_t done = 0;
    while (done < size) {
        uint64_t piece = std::min(kReservePiece, size - done);
        if (int werr = platform::extend_zeroed(fd.get(), done, piece, zeros)) {
            fd.reset();
            return give_up(done, werr);
        }
        done += piece;
    }
    if (int cerr = platform::close_file(fd, false)) return give_up(done, cerr);
    return size;
}

uint64_t shrink_reserve(const fs::path& session, uint64_t amount) {
    const std::string path = (session / "reserve.bin").string();
    auto info = platform::entry_info(path);
    if (!info.regular || info.size == 0) return 0;
    uint64_t old_size = 0, new_size = 0;
    if (platform::shorten_own_file(path, amount, old_size, new_size)) return 0;
    return old_size > new_size ? old_size - new_size : 0;
}

}  // namespace salvor
