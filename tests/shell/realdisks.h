#pragma once
// What the shell's real-engine tests share: the reason to skip them, loop devices and mounts undone in
// reverse order (unmount before detach) when the test ends, and a file's SHA-256.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/card/sha256.h"
#include "tests/support.h"

namespace realdisks {

inline std::string why_not() {
    if (auto r = testsupport::why_no_root(); !r.empty()) return r;
    if (auto r = testsupport::why_no_loop(); !r.empty()) return r;
    for (const char* t : {"photorec", "mkfs.vfat", "mkfs.ext4", "mcopy", "mdel", "convert", "ffmpeg", "zip", "mount"})
        if (auto r = testsupport::why_no_tool(t); !r.empty()) return r;
    return "";
}

class Disks {
public:
    Disks() = default;
    Disks(const Disks&) = delete;
    Disks& operator=(const Disks&) = delete;
    ~Disks() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) testsupport::run({"/bin/sh", "-c", *it});
    }
    // A loop device for `image` (losetup `options`, e.g. "--read-only"); returns /dev/loopN.
    std::string attach(const std::string& options, const std::filesystem::path& image) {
        const std::string out = testsupport::sh(fmt::format("losetup --find --show {} '{}'", options, image.string()));
        const std::string dev = out.substr(0, out.find('\n'));
        undo_.push_back("losetup -d " + dev);
        return dev;
    }
    void mount(const std::string& dev, const std::filesystem::path& at) {
        std::filesystem::create_directories(at);
        testsupport::sh(fmt::format("mount '{}' '{}'", dev, at.string()));
        undo_.push_back(fmt::format("umount '{}'", at.string()));
    }

private:
    std::vector<std::string> undo_;
};

inline std::string sha(const std::filesystem::path& p) { return salvor::sha256_hex(testsupport::read_file(p)); }

}  // namespace realdisks
