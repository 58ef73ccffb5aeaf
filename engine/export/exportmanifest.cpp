#include "engine/export/exportmanifest.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/errortext.h"
#include "base/timestamp.h"
#include "engine/base/jsonutil.h"
#include "platform/blockdev.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/io.h"

namespace salvor {

namespace fs = std::filesystem;

std::string numbered_name(std::string_view name, unsigned n) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return fmt::format("{}_{}", name, n);
    return fmt::format("{}_{}.{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::optional<std::string> first_free_name(std::string_view name, const std::function<bool(const std::string&)>& taken) {
    if (!taken(std::string(name))) return std::string(name);
    for (unsigned n = 1; n <= kMaxNameSuffix; ++n) {
        std::string candidate = numbered_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<DestName> unique_dest_name(const fs::path& folder, std::string_view name) {
    auto free = first_free_name(name, [&](const std::string& n) { return platform::name_exists((folder / n).string()); });
    if (!free) return std::nullopt;
    return DestName{folder / *free, *free};
}

namespace {

constexpr std::string_view kManifestName = "export-manifest.json";

std::string fallback_manifest_name() { return fmt::format("export-manifest-{}.json", platform::own_process_id()); }

std::string opt_number(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "null"; }

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

fs::path manifest_path(const fs::path& folder) {
    if (auto d = unique_dest_name(folder, kManifestName)) return d->path;
    return folder / fallback_manifest_name();
}

std::string manifest_text(const ManifestFacts& f) {
    std::string t = "{\n";
    t += "  \"tool\": \"salvor\",\n";
    t += fmt::format("  \"session_id\": \"{}\",\n", json_escape(f.session_id));
    t += fmt::format("  \"source_device\": \"{}\",\n", json_escape(f.source_device));
    t += fmt::format("  \"source_disk\": {},\n", opt_number(f.source_disk));
    t += fmt::format("  \"dest_disk\": {},\n", opt_number(f.dest_disk));
    if (f.indexed) {
        t += "  \"mode\": \"indexed\",\n";
        t += fmt::format("  \"partition_start_sector\": {}, \"sector_size\": {},\n", f.partition_start_sector,
                         f.sector_size);
    }
    t += fmt::format("  \"exported_at\": \"{}\",\n", json_escape(f.exported_at.empty() ? lumivor::local_timestamp() : f.exported_at));
    t += fmt::format("  \"selection\": \"{}\",\n", selection_text(f.selection));
    t += fmt::format("  \"skipped_by_cleanup\": {},\n", f.skipped_by_cleanup);
    t += "  \"files\": [\n";
    uint64_t total = 0;
    bool all_ok = true;
    for (size_t i = 0; i < f.files.size(); ++i) {
        const ExportedFile& r = f.files[i];
        t += fmt::format("    {{\"name\": \"{}\", \"rel\": \"{}\", \"size\": {}, \"sha256\": \"{}\", \"ok\": {}",
                         json_escape(r.name), json_escape(r.rel), r.size, json_escape(r.sha256), tf(r.ok));
        if (f.indexed) t += fmt::format(", \"note\": \"{}\"", json_escape(r.note));
        // Intact is not the same as read back from the card: a copy the scan left is the one, not the other.
        t += fmt::format(", \"read_back\": {}", tf(read_back_from_card(r)));
        t += i + 1 < f.files.size() ? "},\n" : "}\n";
        // The indexed form counts the bytes that arrived; the copy form the bytes that were asked for.
        if (r.ok || !f.indexed) total += r.size;
        all_ok = all_ok && read_back_from_card(r);
    }
    t += "  ],\n";
    t += fmt::format("  \"total_files\": {},\n", f.files.size());
    t += fmt::format("  \"total_bytes\": {},\n", total);
    t += fmt::format("  \"verified\": {}\n", tf(all_ok));
    t += "}\n";
    return t;
}

ManifestWrite write_export_manifest(int folder_fd, const fs::path& folder, const ManifestFacts& facts) {
    const std::string text = manifest_text(facts);
    ManifestWrite out;
    auto taken = [&](const std::string& n) { return platform::name_taken(folder_fd, n); };
    int err = 0;
    // Each round picks the first free name; a name that someone took in between fails the exclusive
    // creation and the next round skips it.
    for (int round = 0; round < 16; ++round) {
        auto free = first_free_name(kManifestName, taken);
        const std::string name = free ? *free : fallback_manifest_name();
        out.path = folder / name;
        platform::Fd fd;
        err = platform::create_new_file(folder_fd, name, fd);
        if (err == EEXIST && free) continue;
        if (err != 0) break;
        err = platform::write_fully(fd.get(), text.data(), text.size());
        if (err == 0) err = platform::flush_and_forget(fd.get());
        if (err != 0) {
            // A half-written manifest would be read as the record of this export.
            fd.reset();
            // The error above is what is reported; a part left behind when even this fails has no
            // announcement, so the shell never takes it for the record.
            (void)platform::remove_file(folder_fd, name);
        }
        break;
    }
    if (err != 0) out.error = lumivor::error_text(err);
    return out;
}

}  // namespace salvor
