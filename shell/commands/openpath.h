#pragma once
// "打开文件夹": shows a folder in the user's file manager. Only an absolute path that exists is opened;
// a file opens the folder that holds it. When the shell runs elevated the file manager is started as
// the invoking user, in that user's session, never as root.
#include <sys/types.h>

#include <optional>
#include <string>

namespace shell {

struct OpenTarget {
    std::optional<std::string> folder;  // the real path of the folder to show
    std::string error;                  // otherwise
};

OpenTarget open_target(const std::string& path);

// Shows the folder, as the user `as_user` (the invoking user of an elevated shell) when given; the
// error text, or nothing on success.
std::optional<std::string> open_folder(const std::string& folder, std::optional<uid_t> as_user);

}  // namespace shell
