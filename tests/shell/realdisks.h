#pragma once
// What the shell's real-engine tests share: the reason to skip them, a file's SHA-256, and the card a
// test attached as the shell lists it. Their loop devices and mounts are testsupport::Disks.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The disk of the device list (a list_devices answer, or its "value") whose /dev name is `dev`: the loop
// device the test attached, as the page shows it. Null when the list has none. Other people's disks may
// be of the same size, or even alike: the /dev name is the only thing that tells the test's own.
inline nlohmann::json disk_named(const nlohmann::json& list, const std::string& dev) {
    const nlohmann::json& doc = list.contains("value") ? list["value"] : list;
    if (!doc.is_object() || !doc.contains("disks") || !doc["disks"].is_array()) return nullptr;
    for (const nlohmann::json& d : doc["disks"])
        if (d.is_object() && d.value("dev", "") == dev) return d;
    return nullptr;
}

// "\\.\PhysicalDriveN" of a listed disk, as the page hands it to the commands.
inline std::string drive(const nlohmann::json& disk) {
    return "\\\\.\\PhysicalDrive" + std::to_string(disk["number"].get<uint64_t>());
}

// The drive name of the disk `dev` in the list; empty, with a test failure, when the list has none.
inline std::string drive_named(const nlohmann::json& list, const std::string& dev) {
    const nlohmann::json disk = disk_named(list, dev);
    if (disk.is_object()) return drive(disk);
    ADD_FAILURE() << dev << " is not listed: " << list.dump();
    return "";
}

}  // namespace realdisks
