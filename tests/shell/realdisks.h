#pragma once
// What the shell's real-engine tests share: the reason to skip them and a file's SHA-256. Their loop
// devices and mounts are testsupport::Disks.
#include <filesystem>
#include <string>

#include "engine/card/sha256.h"
#include "tests/support.h"

namespace realdisks {

inline std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    return testsupport::why_no_tools(
        {"photorec", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "convert", "ffmpeg", "zip", "mount"});
}

inline std::string sha(const std::filesystem::path& p) { return salvor::sha256_hex(testsupport::read_file(p)); }

}  // namespace realdisks
