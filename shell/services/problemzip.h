#pragma once
// The problem-log archive on the desktop: the newest application logs and the texts the problem log
// gathered, as one ZIP file of stored entries that any ZIP reader opens, Chinese names included.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell {

// One text of the problem log, stored as "<name>.txt".
struct Section {
    std::string name;
    std::string text;
};

struct ZipEntry {
    std::string name;  // UTF-8, "/" between folders
    std::string data;
    int64_t written = 0;  // when its text was written, seconds since the epoch
};

// The archive's bytes: each entry stored with its CRC-32, the UTF-8 name flag and the local time its
// text was written (in two-second steps, held to 1980 to 2107, the years the format can count), then
// the central directory (made on Unix, mode 0644) and the end record.
std::string stored_zip(const std::vector<ZipEntry>& entries);

// Writes "Lumivor·恢复-问题日志-<local time>.zip" into `desktop`: "logs/<name>" for the three log
// files of `logs_dir` with the greatest names (at most 2 MiB of each, dated when the file was last
// written), then the sections, or "empty.txt" when there is nothing at all (both dated now, as they are
// written with the archive). The file appears whole or not at all.
// Errors: "找不到桌面目录", "写文件失败：{}".
lumivor::Result<std::filesystem::path> write_problem_log_zip(const std::filesystem::path& desktop,
                                                             const std::filesystem::path& logs_dir,
                                                             const std::vector<Section>& sections);

}  // namespace shell
