/*
 * Turns an error into Chinese words, or the system's own text, mostly followed by its number.
 * file_error_text words three refusals itself and hands the rest to the error_code overload, which
 * passes errno values on to the table lookup.
 */
#include "base/errortext.h"

#include <cerrno>
#include <fmt/format.h>

#include <string_view>

namespace lumivor {

std::string error_text(int err) {
    struct Words {
        int err;
        std::string_view text;
    };
    static constexpr Words kWords[] = {
        {ENOSPC, "磁盘空间不足"},
        {EDQUOT, "磁盘配额已用完，空间不足"},
        {EROFS, "磁盘是只读的，不能写入"},
        {EACCES, "没有权限"},
        {EPERM, "没有权限"},
        {EIO, "读写出错，设备可能有坏块或已松动"},
        {EEXIST, "同名文件已存在"},
        {ENOENT, "找不到这个文件或文件夹"},
        {ENODEV, "设备已不在，可能已被拔出"},
        {ENXIO, "设备已不在，可能已被拔出"},
        {ENOTDIR, "路径中有一项不是文件夹"},
        {EISDIR, "这是一个文件夹"},
        {ENAMETOOLONG, "文件名太长"},
        {EMFILE, "打开的文件太多"},
        {EBUSY, "设备或文件正被占用"},
    };
    std::string text;
    for (const Words& w : kWords)
        if (w.err == err) text = w.text;
    // A number outside the table, such as EINVAL, left the text empty and takes the generic
    // category's message.
    if (text.empty()) text = std::error_code(err, std::generic_category()).message();
    return fmt::format("{} (os error {})", text, err);
}

std::string error_text(const std::error_code& ec) {
    // Only these two categories hold errno values here; value 1 of iostream_category would
    // otherwise read as EPERM.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return error_text(ec.value());
    return ec.message();
}

std::string file_error_text(const std::error_code& ec) {
    std::string_view words;
    // Comparing with std::errc goes through the error condition, so ELOOP matches from the generic
    // and the system category alike.
    if (ec == std::errc::too_many_symbolic_link_levels) words = "这是一个链接，不会跟着它去读";
    else if (ec == std::errc::invalid_argument) words = "这不是普通文件（是 FIFO、设备或套接字）";
    else if (ec == std::errc::file_too_large) words = "文件太大，不是本程序写的";
    else return error_text(ec);
    return fmt::format("{} (os error {})", words, ec.value());
}

}  // namespace lumivor
