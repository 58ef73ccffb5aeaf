/*
 * Reads a file line by line under size caps and remembers why reading stopped, so once next()
 * gives nothing, error() and too_long() tell a failure from the end.
 */
#include "engine/base/jsonfile.h"

#include <fmt/format.h>

namespace salvor {

JsonFileLines::JsonFileLines(std::string path, uint64_t max_bytes, size_t max_line)
    : path_(std::move(path)), max_line_(max_line) {
    platform::Fd file;
    // Zero converts to no error; otherwise reader_ stays empty and next() ends at once.
    error_ = {platform::open_file_no_link(path_, max_bytes, file), std::generic_category()};
    if (!error_) reader_.emplace(std::move(file), max_line, max_bytes);
}

JsonFileLines::JsonFileLines(std::string path, platform::Fd file, uint64_t max_bytes, size_t max_line)
    : path_(std::move(path)), max_line_(max_line) {
    reader_.emplace(std::move(file), max_line, max_bytes);
}

std::optional<std::string_view> JsonFileLines::next() {
    if (!reader_ || too_long_) return std::nullopt;
    auto line = reader_->next();
    // The cut line is withheld, and reading stops here so number() still names it in too_long().
    if (line && reader_->cut()) {
        too_long_ = true;
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> JsonFileLines::too_long() const {
    if (!too_long_) return std::nullopt;
    return fmt::format("{} 第 {} 行太长（超过 {} 字节），不是本程序写的", path_, reader_->number(), max_line_);
}

}  // namespace salvor
