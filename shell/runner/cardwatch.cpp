#include "shell/runner/cardwatch.h"

#include <algorithm>
#include <filesystem>

#include "platform/disks.h"
#include "shell/runner/devicelist.h"

namespace shell {

std::string disk_entry(uint32_t number, const platform::SystemRoots& roots) {
    const auto disks = platform::whole_disks(roots);
    const auto disk = std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d.number == number; });
    if (disk == disks.end()) return {};
    const std::string& name = disk->name;
    const std::filesystem::path sys = std::filesystem::path(roots.sysfs) / "block" / name;
    // A card taken out of its reader leaves the reader's disk in the table with a size of 0.
    return name + "|" + platform::read_sys_file((sys / "dev").string()) + "|" +
           platform::read_sys_file((sys / "size").string()) + "|" +
           platform::read_sys_file((sys / "loop" / "backing_file").string());
}

lumivor::Result<bool> CardWatch::present(const std::string& engine, uint32_t number) {
    // Read before the list: a change while it runs then shows at the next call and runs another.
    std::string entry = disk_entry(number, roots_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!entry.empty() && listed_ && listed_->number == number && listed_->entry == entry)
            return true;
    }
    const auto list = lister_.list(engine);
    if (!list.ok()) return lumivor::fail(list.error());
    const bool named = lists_disk(*list, number);
    std::lock_guard<std::mutex> lock(mutex_);
    if (named && !entry.empty())
        listed_ = Listed{number, std::move(entry)};
    else
        listed_.reset();
    return named;
}

}  // namespace shell
