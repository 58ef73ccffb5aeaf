#pragma once
// "选择保存找回文件的位置": the desktop's folder chooser (GtkFileChooserNative in folder mode, so a
// portal's chooser under a sandbox or another desktop), opened in the user's home, made and answered on
// the main loop while the calling job waits. The answer comes through the dialog's response signal: no
// nested main loop, which would let the window's other commands run inside this one.
#include <optional>
#include <string>

#include "base/result.h"

namespace shell {

// From a worker thread, never the main loop: the chosen folder, nothing when the user cancelled, or
// the error text.
using PickedFolder = lumivor::Result<std::optional<std::string>>;
PickedFolder pick_folder_blocking();

}  // namespace shell
