#include "shell/commands/guards.h"

#include <sys/stat.h>

#include <cstdlib>

namespace shell {

std::optional<std::string> checked_session(const std::string& session, const PlannedPlaces& places) {
    if (!session.starts_with('/')) return std::nullopt;
    struct stat st {};
    if (::lstat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    char* real = ::realpath(session.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string r(real);
    std::free(real);
    if (!places.in_work_folder(r)) return std::nullopt;
    if (::lstat((r + "/session.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return r;
}

}  // namespace shell
