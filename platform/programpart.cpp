/*
 * Probes folders relative to the running program in the caller's order, else falls back to the
 * build's path.
 */
#include "platform/programpart.h"

#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace platform {

std::string installed_or_built(std::string_view name, std::initializer_list<std::string_view> from_own_dir,
                               std::string built) {
    if (const auto dir = own_program_dir()) {
        for (const std::string_view from : from_own_dir) {
            const std::filesystem::path candidate = *dir / from / name;
            std::error_code ec;
            // With `ec`, a failed lookup counts as no match instead of throwing.
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
        }
    }
    // Not checked for existence; also reached when the program's own folder is unknown.
    return built;
}

}  // namespace platform
