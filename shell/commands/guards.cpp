/*
 * Decides whether a session path sent by the page may be worked on. checked_session resolves it to
 * a real path or to nothing, and no_session_text words the refusal; both ask PlannedPlaces and
 * change nothing on disk.
 */
#include "shell/commands/guards.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/utf8.h"

namespace shell {

std::string no_session_text(const std::string& session, const PlannedPlaces& places) {
    const std::filesystem::path work = std::filesystem::path(session).parent_path();
    struct stat st {};
    // A work folder that still has an entry means the disk is there and only the session is gone.
    if (!session.starts_with('/') || !places.is_work_folder(work.string()) || ::lstat(work.c_str(), &st) == 0)
        return kNoSuchSession;
    return "保存扫描结果的盘不见了（" + lumivor::utf8_lossy(work.parent_path().string()) +
           "），可能被拔出了。扫描结果还在那块盘上：请把它插回电脑，再点「重试」。";
}

std::optional<std::string> checked_session(const std::string& session, const PlannedPlaces& places) {
    if (!session.starts_with('/')) return std::nullopt;
    struct stat st {};
    if (::lstat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    char* real = ::realpath(session.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string r(real);
    std::free(real);
    // The lookup compares r's parent exactly, so a folder two levels below a work folder is
    // refused.
    if (!places.in_work_folder(r)) return std::nullopt;
    if (::lstat((r + "/session.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return r;
}

}  // namespace shell
