#include "platform/softwaregl.h"

#include <EGL/egl.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {

void keep_software_gl_out_of_the_window() {
    // Read by GDK when it opens the display; the programs this process starts draw nothing with GDK.
    ::setenv("GDK_GL", "disable", 1);
    // The EGL dispatch library reads its list of drivers once, at its first call, and keeps it: a list
    // naming no driver for that call leaves this process without one, and the list is put back at once
    // for the web process to come.
    const char* kDriverFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
    std::optional<std::string> saved;
    if (const char* value = std::getenv(kDriverFiles)) saved = value;
    ::setenv(kDriverFiles, "/dev/null", 1);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (saved)
        ::setenv(kDriverFiles, saved->c_str(), 1);
    else
        ::unsetenv(kDriverFiles);
}

}  // namespace platform
