/*
 * Hands the picked names to the engine through a text file that lives as long as its ListFile
 * object. Callers first pass the names through unwritable_name, because write puts them down as
 * they are, then keep the object until the engine has ended.
 */
#include "shell/runner/listfile.h"

#include <filesystem>

#include "base/ascii.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "platform/files.h"

namespace shell {

namespace {

std::atomic<uint64_t> list_file_counter{0};

}  // namespace

// Returns the value before the increment, so numbering starts at 0 and no two threads get the same
// number.
uint64_t next_list_number() { return list_file_counter.fetch_add(1); }

std::optional<std::string> unwritable_name(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        // The engine reads the list line by line, trims each line and skips "#" lines: such a name
        // would silently become another one, or none.
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos || name.front() == '#' ||
            lumivor::trim_ascii(name) != name)
            return name;
    }
    return std::nullopt;
}

std::string unwritable_name_text(const std::string& name) {
    return "文件名没法交给引擎（含换行、以 # 开头或首尾有空白）：" + lumivor::utf8_lossy(name);
}

// Success leaves `error` untouched, so callers pass an empty string and test it afterwards.
ListFile ListFile::write(const std::string& prefix, const std::vector<std::string>& names, std::string& error) {
    ListFile file;
    std::string folder;
    if (int err = platform::private_folder("lumivor-recovery", folder)) {
        error = lumivor::error_text(err);
        return file;
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // Line breaks go only between names: "a" and "b" give "a\nb".
        if (i) text += '\n';
        text += names[i];
    }
    const std::string path = (std::filesystem::path(folder) / (prefix + "-" + std::to_string(platform::own_process_id()) +
                                                               "-" + std::to_string(next_list_number()) + ".txt"))
                                 .string();
    if (int err = platform::create_exclusive_file(path, text)) {
        error = lumivor::error_text(err);
        // With EEXIST the file is somebody else's, so the path stays empty and the destructor
        // leaves it alone.
        if (err != EEXIST) file.path_ = path;  // a half-written file goes with the object
        return file;
    }
    file.path_ = path;
    return file;
}

ListFile::~ListFile() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

}  // namespace shell
