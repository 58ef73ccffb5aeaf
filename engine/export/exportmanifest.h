#pragma once
// export-manifest.json, the record an export leaves in its destination, and the naming rule by which
// exported files and manifests never take the place of anything already there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "engine/destination/exportlines.h"
#include "engine/export/exportselect.h"

namespace salvor {

// How many numbered alternatives a name gets before the file is skipped.
inline constexpr unsigned kMaxNameSuffix = 9999;

// "{stem}_{n}.{ext}", or "{stem}_{n}" for a name without extension (none, only a leading '.', "..").
std::string numbered_name(std::string_view name, unsigned n);

// The first of name, numbered_name(name, 1..9999) for which `taken` is false; nothing when all are.
std::optional<std::string> first_free_name(std::string_view name, const std::function<bool(const std::string&)>& taken);

struct DestName {
    std::filesystem::path path;
    std::string name;
};

// first_free_name in `folder`; a name is taken when anything (file, folder, link) can be looked up there.
std::optional<DestName> unique_dest_name(const std::filesystem::path& folder, std::string_view name);

// Where the manifest goes: the first free export-manifest.json, export-manifest_N.json, else
// export-manifest-{pid}.json.
std::filesystem::path manifest_path(const std::filesystem::path& folder);

struct ManifestFacts {
    bool indexed = false;
    std::string session_id;
    std::string source_device;
    std::optional<uint32_t> source_disk;
    std::optional<uint32_t> dest_disk;
    uint64_t partition_start_sector = 0;  // indexed only
    uint32_t sector_size = 512;           // indexed only
    std::string exported_at;              // lumivor::local_timestamp() when empty
    ExportSelection selection;
    uint64_t skipped_by_cleanup = 0;
    std::vector<ExportedFile> files;
};

// The document, byte for byte.
std::string manifest_text(const ManifestFacts& facts);

struct ManifestWrite {
    std::filesystem::path path;  // where it was written, or where it was meant to go
    std::string error;           // empty when written
};

// Writes the manifest into the folder (open descriptor `folder_fd`, path `folder`) under a name that is
// created exclusively: an existing manifest, file or link is never replaced, and a name taken between
// the choice and the creation moves on to the next one.
ManifestWrite write_export_manifest(int folder_fd, const std::filesystem::path& folder, const ManifestFacts& facts);

}  // namespace salvor
