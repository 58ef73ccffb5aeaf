#include "helper/engineslots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/rootrights.h"
#include "platform/rootstate.h"

namespace helper {

// Every engine of hers may scan, and each scan's copy of PhotoRec's log gets its whole bound from her
// share alone.
static_assert(platform::kRootLogsOfOneUserBound >= kMaxEngines * platform::kRootLogBound);

namespace {

// The folder itself, made when missing: root's alone; its parent (/run) is the system's and root's
// alone to change.
int open_places_folder(const std::string& path, platform::Fd& out) {
    const std::filesystem::path p(path);
    platform::Fd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return errno;
    return platform::open_root_only_folder(parent.get(), p.filename().c_str(), 0700, true, platform::kRootAlone, out);
}

}  // namespace

std::string too_many_engines_text() {
    return "同时运行的引擎已经有 " + std::to_string(kMaxEngines) + " 个，请等前面的任务结束后再试";
}

int take_engine_place(const std::string& folder, uid_t user, platform::Fd& out) {
    platform::Fd places;
    if (int err = open_places_folder(folder, places)) return err;
    for (size_t n = 0; n < kMaxEngines; ++n) {
        const std::string name = std::to_string(user) + "." + std::to_string(n);
        platform::Fd place(::openat(places.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!place.valid()) return errno;
        struct stat st {};
        if (::fstat(place.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode) || st.st_uid != 0) return EPERM;
        if (::flock(place.get(), LOCK_EX | LOCK_NB) == 0) {
            out = std::move(place);
            return 0;
        }
        if (errno != EWOULDBLOCK) return errno;
    }
    return EBUSY;
}

}  // namespace helper
