#pragma once
// The icon every window of the program shows: the desktop's own copy when the program is installed, or
// the copy built into the program when it runs from the build tree.
#include "shell/assets.h"

namespace shell {

inline constexpr const char* kIconName = "lumivor-recovery";

// The hicolor PNGs drawn at build time, keyed "/<size>/lumivor-recovery.png".
FrontendAssets embedded_icons();

// Sets the default icon of all windows to come; call after GTK is initialised.
void set_default_window_icon(const FrontendAssets& built_in);

}  // namespace shell
