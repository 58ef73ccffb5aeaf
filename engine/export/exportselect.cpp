/*
 * Turns a --files value into a selection and applies it to what a session holds, either index
 * entries or the product files found by walking its carving folders. parse_files_option yields the
 * ExportSelection, organize_gate says whether the session may be exported yet, and select_entries
 * or select_products turns the selection into items plus a skipped count. Without an index the
 * items come from collect_products, and its sorted order matters later: load_cleaned_view relies
 * on products with equal rels lying next to each other. Failures travel back as values that carry
 * the message to show.
 */
#include "engine/export/exportselect.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/ascii.h"
#include "base/errortext.h"
#include "base/utf8.h"
#include "engine/base/jsonfile.h"
#include "engine/base/jsonutil.h"
#include "engine/scan/photorec.h"
#include "platform/files.h"
#include "platform/elevation.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// Folds A-Z alone, independent of the locale, so the bytes of multi-byte UTF-8 text have to match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Session files are read whole but never without a bound: a folder handed to us is not trusted.
constexpr uint64_t kMaxReportBytes = 1024ull << 20;
// A file's line in preview-report.json is well under a kilobyte.
constexpr size_t kMaxReportLine = 64 * 1024;
// PhotoRec writes flat folders; anything this deep is not its output and would only exhaust the stack.
constexpr int kMaxWalkDepth = 64;

// Shared by select_entries and select_products, so an empty clean view reads the same with and
// without an index.
constexpr std::string_view kCleanEmpty = "清理视图里没有可导出的文件（全部被判为重复/无效碎片/垃圾）";

// Applied both to the rels found on disk and to the names asked for, so the two compare equal: a
// request for "recup_dir.1\f1.jpg" finds "recup_dir.1/f1.jpg".
std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Depth-first walk that appends to `out` and returns an error text, or nothing on success. The
// first failure ends the whole walk, and `out` then still holds the files found before it, so a
// caller has to drop it on error.
std::optional<std::string> walk(const fs::path& session, const fs::path& dir, std::vector<ProductFile>& out,
                                int depth) {
    std::error_code ec;
    // The starting folder has depth 0, so folders down to depth 64 are read and one at depth 65
    // fails with the system's "too many levels" text instead of being silently left out.
    if (depth > kMaxWalkDepth)
        return fmt::format("读目录失败 {}: {}", dir.string(), lumivor::error_text(ELOOP));
    std::vector<fs::path> names;
    fs::directory_iterator it(dir, ec);
    if (ec) return fmt::format("读目录失败 {}: {}", dir.string(), lumivor::error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fmt::format("读目录失败 {}: {}", dir.string(), lumivor::error_text(ec));
        names.push_back(it->path());
    }
    // Directory order is arbitrary; sorting makes the order of visits, and so which error is met
    // first, repeatable.
    std::sort(names.begin(), names.end());
    const std::string prefix = session.string();
    for (const auto& p : names) {
        const platform::EntryInfo info = platform::entry_info(p.string());
        // An entry that is gone by the time it is looked up is passed over, not treated as a
        // failure.
        if (!info.exists) continue;
        if (info.directory) {
            if (auto err = walk(session, p, out, depth + 1)) return err;
            continue;
        }
        // Whatever is neither a folder nor a regular file is left out here as well.
        if (!info.regular || is_photorec_own_file(p.filename().string())) continue;
        std::string full = p.string();
        std::string rel = full;
        // Cuts the session folder off the front: with session "/s/a", "/s/a/recup_dir.1/f1.jpg"
        // becomes "/recup_dir.1/f1.jpg" and, once the leading "/" is gone, "recup_dir.1/f1.jpg". A
        // path that does not start with the session keeps its full form.
        if (!prefix.empty() && full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0) {
            rel = full.substr(prefix.size());
            while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        }
        out.push_back({slashes(lumivor::utf8_lossy(rel)), info.size});
    }
    return std::nullopt;
}

// Position of the first item holding each key; the keys point into the items, which outlive the map.
using FirstIndex = std::unordered_map<std::string_view, size_t>;
// The largest size_t, so std::min of two lookups yields the real position whenever at least one of
// them found something.
constexpr size_t kNone = static_cast<size_t>(-1);

// `key` must return a reference to a string inside the item, which is why the lambdas passed here
// spell out their return type: a returned copy would die at once and leave the map's view
// dangling.
template <class T, class Key>
FirstIndex first_index(const std::vector<T>& items, const Key& key) {
    FirstIndex out;
    out.reserve(items.size());
    // try_emplace leaves an existing key alone, so for duplicates the lowest position stays.
    for (size_t i = 0; i < items.size(); ++i) out.try_emplace(std::string_view(key(items[i])), i);
    return out;
}

size_t lookup(const FirstIndex& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? kNone : it->second;
}

// The items `names` ask for, in the order asked (`find` gives the usable item of a name with "/"
// separators, or nothing). A name with ".." is refused outright; every name that finds nothing is
// reported at once, after `missing_lead`.
template <class T, class Find>
std::optional<ExportError> pick_named(const std::vector<std::string>& names, const Find& find,
                                      std::string_view missing_lead, std::vector<T>& out) {
    std::vector<std::string> missing;
    for (const auto& requested : names) {
        // The lookup uses the normalized name, while the messages quote the name as it was typed.
        const std::string name = slashes(requested);
        // A plain substring test, so "a..b.jpg" is refused too. It returns at once, even when
        // earlier names were already noted as missing.
        if (name.find("..") != std::string::npos)
            return export_error(ExportErrorKind::Other, fmt::format("文件名不合法：{}", requested));
        // A name asked for twice is added twice. When other names turn out missing, `out` stays
        // partly filled; both callers return the error and discard it.
        if (const T* hit = find(name))
            out.push_back(*hit);
        else
            missing.push_back(requested);
    }
    if (!missing.empty())
        return export_error(ExportErrorKind::Other, fmt::format("{}{}", missing_lead, join(missing, ", ")));
    return std::nullopt;
}

}  // namespace

std::string_view selection_text(const ExportSelection& s) {
    switch (s.kind) {
        case ExportSelection::Kind::Cleaned:
            return "cleaned";
        case ExportSelection::Kind::Names:
            return "names";
        case ExportSelection::Kind::All:
            break;
    }
    return "all";
}

std::vector<std::string> list_file_names(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        // The last line may lack a newline: find then gives npos, substr takes the rest, and the
        // whole remaining text is removed, which ends the loop.
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = lumivor::trim_ascii(line);
        // Tested after trimming, so an indented "#" starts a comment as well, and a file whose
        // name begins with "#" cannot be listed. Commas and semicolons are ordinary characters
        // here, unlike in the inline form of --files.
        if (line.empty() || line.front() == '#') continue;
        names.emplace_back(line);
    }
    return names;
}

lumivor::Result<ExportSelection> parse_files_option(std::string_view raw) {
    const std::string_view value = lumivor::trim_ascii(raw);
    ExportSelection sel;
    // The keywords are compared with the whole value, so a lone "all" or "cleaned" is not taken as
    // a file name, while in "all,f1.jpg" it is an ordinary name. The default kind of
    // ExportSelection is All.
    if (value == "*" || ascii_iequals(value, "all")) return sel;
    if (ascii_iequals(value, "cleaned")) {
        sel.kind = ExportSelection::Kind::Cleaned;
        return sel;
    }
    sel.kind = ExportSelection::Kind::Names;
    // From here on the kind is Names, and both branches refuse an empty list, so a successful
    // Names selection holds at least one name.
    if (value.starts_with('@')) {
        const std::string path(value.substr(1));
        std::string text;
        if (int err = platform::read_own_file(path, kMaxListFileBytes, text))
            return lumivor::fail(fmt::format("读不到清单文件 {}: {}", path, lumivor::error_text(err)));
        sel.names = list_file_names(text);
        if (sel.names.empty()) return lumivor::fail(fmt::format("清单文件 {} 里没有文件名", path));
        return sel;
    }
    // Splits at "," and ";" and drops empty pieces: "a.jpg, ;b.jpg" gives "a.jpg", a blank piece
    // that is skipped, then "b.jpg". An empty value passes through the loop once, adds nothing and
    // ends in the error below.
    std::string_view rest = value;
    while (true) {
        const size_t cut = rest.find_first_of(",;");
        std::string_view piece = lumivor::trim_ascii(rest.substr(0, cut));
        if (!piece.empty()) sel.names.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (sel.names.empty()) return lumivor::fail("--files 为空。用 all 表示全部，或用逗号分隔文件名，或 @清单文件");
    return sel;
}

bool has_index_file(const fs::path& session) { return platform::entry_info((session / kIndexFileName).string()).exists; }

std::optional<ExportError> organize_gate(const fs::path& session) {
    // Read first because both later tests depend on the record; an unreadable one stops the export
    // even when an index exists.
    const auto recorded = read_session_json(session);
    if (!recorded) return export_error(ExportErrorKind::Other, recorded.error());
    // Root goes by the organize mark (an organized session is read back from the card, any other one is
    // copied from her folder) only as root recorded it: a mark taken out of a record root wrote must not
    // make a copy of hers pass for files read from the card.
    const bool root_wrote = !recorded->card_seal.empty() || !recorded->card_sample.empty();
    // Has to come before the organize_flow test: with that mark cleared, the test below would let
    // the session through. It applies when running elevated for another user, with no index, and
    // when the record carries a seal or a sample.
    if (platform::is_elevated() && platform::invoking_user() && !has_index_file(session) && root_wrote)
        if (const CardSeal seal = card_seal_of(*recorded); seal != CardSeal::Root)
            return export_error(ExportErrorKind::Other, std::string(card_record_refusal(seal)));
    if (!recorded->organize_flow || has_index_file(session)) return std::nullopt;
    return export_error(ExportErrorKind::Other, "扫描结果尚未整理完成，暂时不能恢复。请先点「重试」完成整理。");
}

std::optional<std::string> walk_dir_recursive(const fs::path& session, const fs::path& dir,
                                              std::vector<ProductFile>& out) {
    // The depth count starts anew for each carving folder.
    return walk(session, dir, out, 0);
}

lumivor::Result<std::vector<ProductFile>> collect_products(const fs::path& session, const std::vector<RecoveredDir>& dirs) {
    std::vector<ProductFile> out;
    // One unreadable folder fails the whole collection, so no partial list is handed out as if it
    // were complete.
    for (const auto& d : dirs)
        if (auto err = walk_dir_recursive(session, d.path, out)) return lumivor::fail(*err);
    // The walks are sorted folder by folder; this orders the joined result by bytes, so
    // "recup_dir.10/x" comes before "recup_dir.2/x". It also brings equal rels together, for
    // instance when a folder was listed twice, with the smaller size first.
    std::stable_sort(out.begin(), out.end(), [](const ProductFile& a, const ProductFile& b) {
        if (a.rel != b.rel) return a.rel < b.rel;
        return a.size < b.size;
    });
    return out;
}

lumivor::Result<std::vector<std::string>> load_cleaned_view(const fs::path& report_path,
                                                           const std::vector<ProductFile>& products) {
    // The report lies in her folder and may list any rel any number of times; what is kept of it is a
    // mark per product, never its rows.
    std::vector<size_t> by_rel(products.size());
    // Sorts positions instead of the products, so rows can be found by binary search while
    // `products` keeps the order the result must follow.
    for (size_t i = 0; i < by_rel.size(); ++i) by_rel[i] = i;
    std::sort(by_rel.begin(), by_rel.end(), [&](size_t a, size_t b) { return products[a].rel < products[b].rel; });
    std::vector<bool> left_out(products.size());
    auto report = read_json_file(
        report_path.string(), kMaxReportBytes, kMaxReportLine, "files",
        [&](JsonMembers& row, JsonMembers&) -> std::string {
            const auto rel = row.text("rel");
            // An absent "junk" counts as false, whereas for "duplicate_of" the mere presence of a
            // text is enough, whatever it says.
            const bool junk = row.flag("junk").value_or(false);
            const bool duplicate = row.text("duplicate_of").has_value();
            const bool fragment = row.text("status") == "fragment";
            if (!row.fault().empty()) return row.fault();
            // Rows that leave nothing out end here. A later row of this kind does not clear a mark
            // set by an earlier one for the same rel.
            if (!rel || !(junk || duplicate || fragment)) return {};
            auto at = std::lower_bound(by_rel.begin(), by_rel.end(), *rel,
                                       [&](size_t i, const std::string& r) { return products[i].rel < r; });
            // Marks each product that shares the rel, since the report tells files apart by rel
            // alone.
            for (; at != by_rel.end() && products[*at].rel == *rel; ++at) left_out[*at] = true;
            return {};
        },
        [&](std::error_code ec) {
            return fmt::format("读不到预览报告 {}：{}（先用 salvor preview 生成清理视图，才能按 cleaned 导出）",
                               report_path.string(), lumivor::file_error_text(ec));
        });
    if (!report) return lumivor::fail(report.error());
    std::vector<std::string> skip;
    // Comparing with the last entry is enough to list each rel once because equal rels are
    // neighbours in `products`: marked rels a, a, b give a, b.
    for (size_t i = 0; i < products.size(); ++i)
        if (left_out[i] && (skip.empty() || skip.back() != products[i].rel)) skip.push_back(products[i].rel);
    return skip;
}

std::vector<ProductFile> drop_cleaned_products(const std::vector<ProductFile>& products,
                                               const std::vector<std::string>& skip) {
    // Works on a sorted copy, since `skip` may come in any order. Matching is by rel, so products
    // sharing a rel go together, and the rest keep their order.
    std::vector<std::string> sorted = skip;
    std::sort(sorted.begin(), sorted.end());
    std::vector<ProductFile> kept;
    for (const auto& p : products)
        if (!std::binary_search(sorted.begin(), sorted.end(), p.rel)) kept.push_back(p);
    return kept;
}

ExportResult<Selected<IndexEntry>> select_entries(const std::vector<IndexEntry>& entries, const ExportSelection& sel,
                                                  bool indexed_mode) {
    // Outside indexed mode every entry qualifies; in it, `indexed` decides.
    auto eligible = [&](const IndexEntry& e) { return !indexed_mode || indexed(e); };
    Selected<IndexEntry> out;
    switch (sel.kind) {
        // All may return an empty list without an error; an empty result is refused for Cleaned
        // below.
        case ExportSelection::Kind::All:
            for (const auto& e : entries)
                if (eligible(e)) out.items.push_back(e);
            return out;
        case ExportSelection::Kind::Cleaned:
            for (const auto& e : entries)
                if (eligible(e) && e.cleaned) out.items.push_back(e);
            if (out.items.empty()) return export_error(ExportErrorKind::Other, std::string(kCleanEmpty));
            out.skipped = entries.size() - out.items.size();
            return out;
        case ExportSelection::Kind::Names:
            break;
    }
    // A long list of names against a large card must not rescan every entry per name; the maps keep the
    // first entry of each rel and of each name, and the earlier of the two is the first match.
    const FirstIndex by_rel = first_index(entries, [](const IndexEntry& e) -> const std::string& { return e.rel; });
    const FirstIndex by_name = first_index(entries, [](const IndexEntry& e) -> const std::string& { return e.name; });
    auto find = [&](const std::string& name) -> const IndexEntry* {
        // With the name found as a rel at position 7 and as a file name at position 3, entry 3 is
        // taken.
        const size_t at = std::min(lookup(by_rel, name), lookup(by_name, name));
        // The first match decides: if it is not eligible, the name counts as missing and no later
        // entry of the same name is tried.
        return at == kNone || !eligible(entries[at]) ? nullptr : &entries[at];
    };
    if (auto err = pick_named(sel.names, find, "这些文件在会话里不存在：", out.items)) return *err;
    return out;
}

ExportResult<Selected<ProductFile>> select_products(const std::vector<ProductFile>& products,
                                                    const ExportSelection& sel, const fs::path& session) {
    Selected<ProductFile> out;
    switch (sel.kind) {
        case ExportSelection::Kind::All:
            out.items = products;
            return out;
        case ExportSelection::Kind::Cleaned: {
            auto skip = load_cleaned_view(session / "preview-report.json", products);
            // Without a readable report there is no clean view, so the export stops instead of
            // falling back to all files.
            if (!skip) return export_error(ExportErrorKind::Other, skip.error());
            out.items = drop_cleaned_products(products, *skip);
            out.skipped = products.size() - out.items.size();
            if (out.items.empty()) return export_error(ExportErrorKind::Other, std::string(kCleanEmpty));
            return out;
        }
        case ExportSelection::Kind::Names:
            break;
    }
    // Products carry no separate file name, so they match by rel alone: "f1.jpg" does not find
    // "recup_dir.1/f1.jpg". Where rels repeat, the first one counts, which in collect_products
    // order is the smallest file.
    const FirstIndex by_rel = first_index(products, [](const ProductFile& p) -> const std::string& { return p.rel; });
    auto find = [&](const std::string& name) -> const ProductFile* {
        const size_t at = lookup(by_rel, name);
        return at == kNone ? nullptr : &products[at];
    };
    if (auto err = pick_named(sel.names, find, "这些文件在 session 里不存在：", out.items)) return *err;
    return out;
}

}  // namespace salvor
