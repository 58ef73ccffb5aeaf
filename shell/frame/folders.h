#pragma once
// Where the shell keeps its own files (data folder, logs) and where the user's desktop is. When the
// shell runs elevated through pkexec these are the invoking user's folders, and what the shell creates
// there is made with that user's file-system identity (platform::ActingAsUser), so an elevated run
// never leaves root-owned files in a user's home nor goes where the user could not.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The home folder of the user the shell works for (the invoking user's when elevated).
std::optional<std::filesystem::path> user_home();

// The shell's data folder: $XDG_DATA_HOME (else ~/.local/share)/Lumivor恢复, the program's folder when
// neither is usable, "." when even that is unknown. Creates nothing.
std::filesystem::path app_data_dir();

// app_data_dir()/logs.
std::filesystem::path logs_dir();

// The user's desktop: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop, else the home folder itself;
// empty when there is none.
std::filesystem::path desktop_dir();

}  // namespace shell
