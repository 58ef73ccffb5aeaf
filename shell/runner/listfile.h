#pragma once
// The file that hands picked names to `salvor export --files @<file>`: one name a line, in a folder of
// this user's alone, created exclusively, removed with its owner.
#include <atomic>
#include <string>
#include <vector>

#include "shell/runner/enginerun.h"

namespace shell {

// Names the list format cannot carry (a line break, a leading "#", blanks around it, nothing at all):
// the first such name, or nothing when all can be written.
std::optional<std::string> unwritable_name(const std::vector<std::string>& names);

// The text shown when a picked name cannot be handed to the engine.
std::string unwritable_name_text(const std::string& name);

class ListFile {
public:
    // Writes "<prefix>-<pid>-<n>.txt" with the next number of the process-wide counter. `error` is the
    // system's error text on failure.
    static ListFile write(const std::string& prefix, const std::vector<std::string>& names, std::string& error);
    ListFile(ListFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ListFile& operator=(ListFile&&) = delete;
    ~ListFile();
    const std::string& path() const { return path_; }
    bool written() const { return !path_.empty(); }

private:
    ListFile() = default;
    std::string path_;
};

// The counter shared by the check's and the export's list files.
uint64_t next_list_number();

}  // namespace shell
