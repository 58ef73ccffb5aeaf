#pragma once
// The engine's JSON files read back from a session folder, which whoever owns the folder may have
// changed: never through a link, never a FIFO or device (nothing can make the reader wait), never more
// than a cap fitting the file's kind, and a line at a time, each of a bounded length, so that neither a
// large file nor one long line is ever held whole.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "engine/base/jsonutil.h"
#include "platform/files.h"

namespace salvor {

// A file's lines for read_json_stream, or for one JSON record a line.
class JsonFileLines {
public:
    JsonFileLines(std::string path, uint64_t max_bytes, size_t max_line);
    // The lines of a file the caller opened (as open_file_no_link does), from where it stands; `path`
    // names it in messages.
    JsonFileLines(std::string path, platform::Fd file, uint64_t max_bytes, size_t max_line);

    // The next line; nothing at the end, at a read error and at a line longer than max_line.
    std::optional<std::string_view> next();
    JsonLineSource source() {
        return [this] { return next(); };
    }

    // Why the file could not be opened, or read to its end; nothing when it could.
    std::error_code error() const {
        if (error_ || !reader_) return error_;
        return {reader_->error(), std::generic_category()};
    }
    // "{path} 第 {n} 行太长（超过 {max} 字节），不是本程序写的" when such a line ended the reading.
    std::optional<std::string> too_long() const;
    // The last line handed out ended the file without a line feed (a write cut short there).
    bool unterminated() const { return reader_ && reader_->unterminated(); }
    // The number of the last line handed out, from 1.
    uint64_t number() const { return reader_ ? reader_->number() : 0; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    size_t max_line_;
    std::error_code error_;
    std::optional<platform::LineReader> reader_;
    bool too_long_ = false;
};

// read_json_stream over a file: the error is `unreadable` of the system error when the file could not be
// opened or read, the line-length message, or the JSON reader's.
template <class Unreadable>
lumivor::Result<JsonMembers> read_json_file(const std::string& path, uint64_t max_bytes, size_t max_line,
                                            std::string_view list_key, const JsonItemFn& each, Unreadable unreadable) {
    JsonFileLines lines(path, max_bytes, max_line);
    auto members = read_json_stream(lines.source(), path, list_key, each);
    // Where the lines ended early, that is what went wrong, not the text cut off there.
    if (lines.error()) return lumivor::fail(unreadable(lines.error()));
    if (auto long_line = lines.too_long()) return lumivor::fail(*long_line);
    return members;
}

// What read_json_lines saw of a file of one JSON record a line.
struct JsonLinesEnd {
    uint64_t records = 0;
    bool ends_mid_line = false;  // its last line has no line feed (a write cut short)
};

// Hands the members of each record of a JSON-lines file to `each` (an empty text to go on, else why to
// stop). A last line without a line feed that is no record is passed over: its writer was ended while
// writing it. Errors: `unreadable` of the system error, the line-length message, the JSON reader's
// naming the file and line, or `each`'s.
template <class Unreadable>
lumivor::Result<JsonLinesEnd> read_json_lines(const std::string& path, uint64_t max_bytes, size_t max_line,
                                              const std::function<std::string(JsonMembers&)>& each, Unreadable unreadable) {
    JsonFileLines lines(path, max_bytes, max_line);
    JsonLinesEnd end;
    while (const auto line = lines.next()) {
        end.ends_mid_line = lines.unterminated();
        if (lumivor::trim_ascii(*line).empty()) continue;
        auto record = read_json_object(*line, path, lines.number());
        if (!record) {
            if (end.ends_mid_line) break;
            return lumivor::fail(record.error());
        }
        ++end.records;
        if (std::string stop = each(*record); !stop.empty()) return lumivor::fail(std::move(stop));
    }
    if (lines.error()) return lumivor::fail(unreadable(lines.error()));
    if (auto long_line = lines.too_long()) return lumivor::fail(*long_line);
    return end;
}

}  // namespace salvor
