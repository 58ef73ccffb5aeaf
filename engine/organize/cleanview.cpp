/*
 * Labels recovered files as duplicates or junk and counts what remains. mark_duplicates_and_junk
 * narrows the list by size, then by SHA-256, lets keeper_before choose which file of each
 * identical group stays unmarked, and only then applies the junk rules. count_clean_view and
 * in_clean_view read those marks together with the file status, so they give final results only
 * after the marking has run.
 */
#include "engine/organize/cleanview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/ascii.h"
#include "base/decimal.h"
#include "engine/card/sha256.h"

namespace salvor {

namespace fs = std::filesystem;

bool in_clean_view(const PreviewFile& f) {
    return !f.junk && !f.duplicate_of && f.status != FileStatus::fragment;
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    // The size test must come first: for a shorter s the subtraction would wrap and substr would
    // throw.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A smaller number first, a number before none, then rel byte order (a prefix first).
bool keeper_before(const PreviewFile* a, const PreviewFile* b) {
    auto na = keeper_number(a->name), nb = keeper_number(b->name);
    // A number past 64 bits ranks like a file without one.
    if (na == UINT64_MAX) na.reset();
    if (nb == UINT64_MAX) nb.reset();
    if (na && nb && *na != *nb) return *na < *nb;
    if (na.has_value() != nb.has_value()) return na.has_value();
    return a->rel < b->rel;
}

}  // namespace

std::optional<uint64_t> keeper_number(std::string_view name) {
    if (name.size() < 2 || (name[0] != 'f' && name[0] != 'F')) return std::nullopt;
    const auto number = lumivor::leading_decimal(name.substr(1));
    if (number.digits == 0) return std::nullopt;
    // "f0012345.jpg" gives 12345; a digit run too large for 64 bits gives UINT64_MAX, which
    // keeper_before then treats as no number.
    return number.value.value_or(UINT64_MAX);
}

bool is_photorec_report(std::string_view name) { return lumivor::ascii_lower(name) == "report.xml"; }

std::optional<std::string_view> junk_reason_for(const PreviewFile& f) {
    const std::string lower = lumivor::ascii_lower(f.name);
    // Order decides the reason given: an empty report.xml is still named as the report, and an
    // empty .gz as a 0-byte file.
    if (is_photorec_report(f.name)) return "PhotoRec 自己写的扫描报告";
    if (f.size == 0) return "0 字节空文件";
    if (ends_with(lower, ".ds_store")) return "macOS 系统元数据";
    if (f.ext == "ds_store") return "macOS 系统元数据";
    if (ends_with(lower, ".thumbs.db")) return "Windows 缩略图缓存";
    if (ends_with(lower, ".desktop.ini")) return "Windows 目录配置";
    // 1023 bytes still match, 1024 do not.
    if (f.ext == "gz" && f.size < 1024) return "空压缩包碎片";
    if (f.ext == "apple") return "macOS 资源分支（AppleDouble）";
    if (f.ext == "ifo") return "DVD 菜单残留";
    return std::nullopt;
}

void mark_duplicates_and_junk(std::vector<PreviewFile>& files, const fs::path& input_dir,
                              const std::vector<std::string>& paths) {
    // Only files that share their size with another can be copies of each other, so a card of photos
    // of all different sizes is never read here.
    std::map<uint64_t, std::vector<PreviewFile*>> by_size;
    // The groups hold pointers into `files`, so the vector must not grow, shrink or be reordered
    // until the duplicate search is over.
    for (auto& f : files)
        if (f.size > 0) by_size[f.size].push_back(&f);
    auto path_of = [&](const PreviewFile* f) {
        // The offset from data() is the file's index, which is how `paths` lines up with `files`;
        // a list of another length, such as the empty default, is ignored as a whole.
        const size_t i = static_cast<size_t>(f - files.data());
        return paths.size() == files.size() ? fs::path(paths[i]) : input_dir / fs::path(f->rel);
    };

    uint64_t unreadable = 0;
    for (auto& [size, group] : by_size) {
        if (group.size() < 2) continue;
        std::map<std::string, std::vector<PreviewFile*>> by_digest;
        for (PreviewFile* f : group) {
            // The format check hashed what it read; only files it did not read whole are read here.
            auto digest = f->digest ? lumivor::Result<std::string>(to_hex(*f->digest)) : hash_file(path_of(f));
            if (!digest) {
                ++unreadable;
                continue;
            }
            by_digest[*digest].push_back(f);
        }
        for (auto& [digest, same] : by_digest) {
            if (same.size() < 2) continue;
            std::stable_sort(same.begin(), same.end(), keeper_before);
            // The keeper at index 0 stays unmarked; the others record its name, not its rel.
            for (size_t i = 1; i < same.size(); ++i) same[i]->duplicate_of = same[0]->name;
        }
    }
    if (unreadable > 0)
        std::fputs(fmt::format("  注意: 有 {} 个文件读不出来，未参与去重（已按原样保留）\n", unreadable).c_str(),
                   stdout);

    for (auto& f : files) {
        // A duplicate gets no junk mark: of three identical .DS_Store files, two are duplicates
        // and only the keeper is junk.
        if (f.duplicate_of) continue;
        if (auto reason = junk_reason_for(f)) {
            f.junk = true;
            f.junk_reason = std::string(*reason);
        }
    }
}

CleanCounts count_clean_view(const std::vector<PreviewFile>& files) {
    CleanCounts c;
    for (const auto& f : files) {
        // The first match wins, so a junk fragment counts once, as junk, and the subtraction below
        // takes no file off twice.
        if (f.duplicate_of)
            ++c.duplicate;
        else if (f.junk)
            ++c.junk;
        else if (f.status == FileStatus::fragment)
            ++c.fragment;
    }
    const uint64_t excluded = c.duplicate + c.junk + c.fragment;
    c.clean = files.size() > excluded ? files.size() - excluded : 0;
    return c;
}

}  // namespace salvor
