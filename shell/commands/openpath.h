#pragma once
// "打开文件夹": shows a folder in the user's file manager. Only an absolute path that exists is opened;
// a file opens the folder that holds it.
#include <optional>
#include <string>

#include "base/result.h"

namespace shell {

// The real path of the folder to show, or why there is none.
lumivor::Result<std::string> open_target(const std::string& path);

// Shows the folder: the error text, or nothing on success.
std::optional<std::string> open_folder(const std::string& folder);

}  // namespace shell
