#pragma once
// The icon every window of the program shows: the desktop's own copy when the program is installed, or
// the copy built into the program when it runs from the build tree.
#include <gtk/gtk.h>

#include "shell/frame/assets.h"

namespace shell {

inline constexpr const char* kIconName = "lumivor-recovery";

// The hicolor PNGs drawn at build time, keyed "/<size>/lumivor-recovery.png".
FrontendAssets embedded_icons();

// Sets the icon of `shown`, a window that may already be on screen, and the default icon of all windows
// to come (GTK leaves a window that is already realized with what it had); main thread only.
void set_window_icons(GtkWindow* shown, const FrontendAssets& built_in);

}  // namespace shell
