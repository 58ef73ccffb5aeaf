#include "shell/commands/openpath.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/utf8.h"

namespace shell {
namespace {

std::string failure(const std::string& reason) { return "打不开文件夹（" + reason + "）"; }

// GLib says this in English, and a system without a file manager is an ordinary one here.
constexpr const char* kNoFolderProgram = "打不开文件夹：这台电脑上没有能打开文件夹的程序。";

}  // namespace

lumivor::Result<std::string> open_target(const std::string& path) {
    // A relative path would depend on the shell's working folder, and "-x" would be read as an option.
    if (!path.starts_with('/')) return lumivor::fail("打不开文件夹：路径无效");
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return lumivor::fail("找不到这个文件夹：" + lumivor::utf8_lossy(path));
    std::string r(real);
    std::free(real);
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) return lumivor::fail("找不到这个文件夹：" + lumivor::utf8_lossy(path));
    if (!S_ISDIR(st.st_mode)) {
        const size_t slash = r.rfind('/');
        r = slash == 0 ? "/" : r.substr(0, slash);
    }
    return r;
}

std::optional<std::string> open_folder(const std::string& folder) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (uri == nullptr) {
        std::string msg = failure(err != nullptr ? err->message : "");
        g_clear_error(&err);
        return msg;
    }
    std::string u(uri);
    g_free(uri);
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
        const bool no_program = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
        std::string msg = no_program ? std::string(kNoFolderProgram)
                                     : failure(err != nullptr ? lumivor::utf8_lossy(err->message) : "");
        g_clear_error(&err);
        return msg;
    }
    return std::nullopt;
}

}  // namespace shell
