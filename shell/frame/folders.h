#pragma once
// Where the shell keeps its own files (data folder, logs) and where the user's desktop is: the folders
// of the user running it, as her environment names them.
#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The user's home folder ($HOME when absolute and not blank).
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
