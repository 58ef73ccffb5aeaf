#include "engine/card/index.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <system_error>

#include "engine/base/jsonutil.h"
#include "engine/card/sha256.h"
#include "platform/files.h"

namespace salvor {

namespace fs = std::filesystem;

bool exportable(const IndexEntry& e) {
    if (e.verified) return true;
    // A kept copy is served from the carved file rather than the card, checked against the same digest.
    return e.verify_on_export && (e.linear || e.kept_copy) && e.sha256.size() == 64;
}

bool indexed(const IndexEntry& e) {
    return exportable(e) && e.status != "pending" && e.status != "unrecoverable";
}

bool settled(const IndexEntry& e) { return indexed(e) || e.status == "unrecoverable"; }

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

void write_entry(TextOut& out, const IndexEntry& e) {
    out.add("{{\"rel\": \"{}\", \"name\": \"{}\", \"sector\": {}, \"len\": {}, \"sha256\": \"{}\", "
            "\"kind\": \"{}\", \"linear\": {}, \"verified\": {}, \"verify_on_export\": {}, \"kept\": {}, "
            "\"tier\": \"{}\", \"status\": \"{}\", \"cleaned\": {}, \"category\": \"{}\", \"detail\": \"{}\", "
            "\"thumb\": \"{}\", \"thumb_source\": \"{}\", \"decoded\": {}, \"width\": {}, \"height\": {}, "
            "\"junk\": {}, \"junk_reason\": \"{}\", \"dup_of\": \"{}\"",
            json_escape(e.rel), json_escape(e.name), e.sector, e.len, e.sha256, json_escape(e.kind), tf(e.linear),
            tf(e.verified), tf(e.verify_on_export), tf(e.kept), json_escape(e.tier), json_escape(e.status),
            tf(e.cleaned), json_escape(e.category), json_escape(e.detail), json_escape(e.thumb),
            json_escape(e.thumb_source), tf(e.decoded), e.width, e.height, tf(e.junk), json_escape(e.junk_reason),
            json_escape(e.dup_of));
    if (e.kept_copy) out.add(", \"kept_copy\": true");
    out.add("}");
}

std::string text_or_empty(std::string_view doc, std::string_view key) {
    return json_parse(doc, key).value_or(std::string());
}

bool raw_is(std::string_view doc, std::string_view key, std::string_view word) {
    auto v = json_parse(doc, key);
    return v && *v == word;
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// `"files": []`, or the same array spread over two lines the way index_text writes an empty index.
bool has_empty_files_array(std::string_view text) {
    constexpr std::string_view key = "\"files\": [";
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        size_t after = text.find_first_not_of(" \t\r\n", at + key.size());
        if (after != std::string_view::npos && text[after] == ']') return true;
    }
    return false;
}

std::string last_component(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

IndexEntry parse_entry_line(std::string_view line, bool honour_verified) {
    IndexEntry e;
    e.rel = text_or_empty(line, "rel");
    auto name = json_parse(line, "name");
    e.name = name ? *name : last_component(e.rel);
    e.sector = json_get(line, "sector").value_or(0);
    e.len = json_get(line, "len").value_or(0);
    e.sha256 = text_or_empty(line, "sha256");
    e.kind = text_or_empty(line, "kind");
    e.linear = raw_is(line, "linear", "true");
    e.verified = honour_verified && raw_is(line, "verified", "true");
    e.verify_on_export = raw_is(line, "verify_on_export", "true");
    e.kept = raw_is(line, "kept", "true");
    e.tier = text_or_empty(line, "tier");
    e.status = text_or_empty(line, "status");
    e.cleaned = !raw_is(line, "cleaned", "false");
    e.category = text_or_empty(line, "category");
    e.detail = text_or_empty(line, "detail");
    e.thumb = text_or_empty(line, "thumb");
    e.thumb_source = text_or_empty(line, "thumb_source");
    e.decoded = raw_is(line, "decoded", "true");
    e.width = static_cast<uint32_t>(json_get(line, "width").value_or(0));
    e.height = static_cast<uint32_t>(json_get(line, "height").value_or(0));
    e.junk = raw_is(line, "junk", "true");
    e.junk_reason = text_or_empty(line, "junk_reason");
    e.dup_of = text_or_empty(line, "dup_of");
    e.kept_copy = raw_is(line, "kept_copy", "true");
    return e;
}

std::string unreadable_index(const fs::path& path, std::error_code ec) {
    return fmt::format("读不到索引 {}（这个会话不是索引模式扫的）: {}", path.string(), error_text(ec));
}

bool honours_verified(std::string_view header) {
    auto version = json_parse(header, "version");
    return version && !version->empty() && *version != "0.3.0";
}

// The entry one line of the document holds; nothing for any other line, and for an entry whose rel or
// name could climb out of the session: the export names its destination file after `name`, and the
// cleanup and the copy export join `rel` to the session folder.
std::optional<IndexEntry> entry_of_line(std::string_view line, bool honour_verified) {
    line = trim(line);
    if (line.substr(0, 6) != "{\"rel\"") return std::nullopt;
    IndexEntry e = parse_entry_line(line, honour_verified);
    if (!is_safe_rel(e.rel) || !is_single_component(e.name)) return std::nullopt;
    return e;
}

Result<uint32_t> sector_size_of(std::string_view header, const fs::path& path) {
    const uint64_t sector_size = json_get(header, "sector_size").value_or(0);
    if (sector_size == 0) return 512u;
    // Addresses are multiplied by it: an impossible size would aim every read somewhere else.
    if (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0)
        return fail(fmt::format("索引 {} 的扇区大小 {} 不对（应是 512 到 65536 之间的 2 的幂）", path.string(),
                                sector_size));
    return static_cast<uint32_t>(sector_size);
}

}  // namespace

Result<IndexReadBack> read_back_index(const fs::path& session_folder) {
    const fs::path path = session_folder / kIndexFileName;
    // The digest starts with the entry count, so a first pass counts the entries and keeps the lines
    // around them (the header), and a second one hashes the entries; neither holds more than a line.
    IndexFile head;
    std::string header;
    bool honour_verified = false, in_files = false;
    uint64_t count = 0;
    auto ec = platform::read_lines(path.string(), kMaxIndexBytes, [&](std::string_view line) {
        if (!in_files) {
            header.append(line);
            header += '\n';
            if (trim(line).starts_with("\"files\"")) {
                in_files = true;
                honour_verified = honours_verified(header);
            }
            return;
        }
        if (entry_of_line(line, honour_verified)) ++count;
    });
    if (ec) return fail(unreadable_index(path, ec));
    auto sector_size = sector_size_of(header, path);
    if (!sector_size) return fail(sector_size.error());
    head.sector_size = *sector_size;
    head.session_id = text_or_empty(header, "session_id");
    head.partition_start_sector = json_get(header, "partition_start_sector").value_or(0);

    IndexDigest digest(head, count);
    in_files = false;
    ec = platform::read_lines(path.string(), kMaxIndexBytes, [&](std::string_view line) {
        if (!in_files) {
            in_files = trim(line).starts_with("\"files\"");
            return;
        }
        if (auto e = entry_of_line(line, honour_verified)) digest.add(*e);
    });
    if (ec) return fail(unreadable_index(path, ec));
    return IndexReadBack{count, digest.finish()};
}

void write_index_text(TextOut& out, const IndexFile& index) {
    uint64_t indexed_count = 0, kept = 0, bytes = 0, kept_bytes = 0;
    for (const auto& e : index.entries) {
        bytes += e.len;
        if (e.kept) {
            ++kept;
            kept_bytes += e.len;
        } else {
            ++indexed_count;
        }
    }
    out.add("{\n");
    out.add("  \"tool\": \"salvor\",\n");
    out.add("  \"version\": \"{}\",\n", kIndexVersion);
    out.add("  \"session_id\": \"{}\",\n", json_escape(index.session_id));
    out.add("  \"device\": \"{}\",\n", json_escape(index.device));
    out.add("  \"fingerprint\": \"{}\",\n", json_escape(index.fingerprint));
    out.add("  \"device_bytes\": {},\n", index.device_bytes);
    out.add("  \"sector_size\": {},\n", index.sector_size);
    out.add("  \"partition_start_sector\": {},\n", index.partition_start_sector);
    out.add("  \"created_at\": \"{}\",\n", index.created_at);
    out.add("  \"consumed_at\": \"{}\",\n", index.consumed_at);
    out.add("  \"keep_products\": {},\n", tf(index.keep_products));
    out.add(
        "  \"stats\": {{\"total\": {}, \"indexed\": {}, \"kept\": {}, \"bytes\": {}, \"kept_bytes\": {}}},\n",
        index.entries.size(), indexed_count, kept, bytes, kept_bytes);
    out.add("  \"files\": [\n");
    for (size_t i = 0; i < index.entries.size(); ++i) {
        out.add("    ");
        write_entry(out, index.entries[i]);
        out.add(i + 1 < index.entries.size() ? ",\n" : "\n");
    }
    out.add("  ]\n");
    out.add("}\n");
}

bool is_single_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_safe_rel(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                 : slash - start);
        if (!is_single_component(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<IndexFile> read_index_json(const fs::path& session_folder) {
    const fs::path path = session_folder / kIndexFileName;
    std::string text;
    if (std::error_code ec = platform::read_file_no_link(path.string(), kMaxIndexBytes, text))
        return fail(unreadable_index(path, ec));

    const bool honour_verified = honours_verified(text);
    IndexFile index;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (auto e = entry_of_line(line, honour_verified)) index.entries.push_back(std::move(*e));
    }
    if (index.entries.empty() && !has_empty_files_array(text))
        return fail(fmt::format("索引 {} 里没有可用的文件条目", path.string()));

    auto sector_size = sector_size_of(text, path);
    if (!sector_size) return fail(sector_size.error());
    index.sector_size = *sector_size;
    index.device = text_or_empty(text, "device");
    index.session_id = text_or_empty(text, "session_id");
    index.fingerprint = text_or_empty(text, "fingerprint");
    index.created_at = text_or_empty(text, "created_at");
    index.consumed_at = text_or_empty(text, "consumed_at");
    index.device_bytes = json_get(text, "device_bytes").value_or(0);
    index.partition_start_sector = json_get(text, "partition_start_sector").value_or(0);
    index.keep_products = raw_is(text, "keep_products", "true");
    return index;
}

std::optional<uint64_t> product_sector_of(std::string_view name) {
    if (name.size() < 2 || (name[0] != 'f' && name[0] != 'b')) return std::nullopt;
    size_t i = 1;
    uint64_t value = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 1) return std::nullopt;
    if (i == name.size() || name[i] == '.' || name[i] == '_') return value;
    return std::nullopt;
}

IndexDigest::IndexDigest(const IndexFile& header, uint64_t entries) {
    hash_.update(fmt::format("v{}|{}|{}|{}|{}", kIndexVersion, header.session_id, header.sector_size,
                             header.partition_start_sector, entries));
}

void IndexDigest::add(const IndexEntry& e) {
    if (e.verify_on_export) hash_.update(std::string_view("|verify-on-export"));
    // Whether the carved copy must stay decides a deletion, so it is part of what is proven.
    if (e.kept_copy) hash_.update(std::string_view("|kept-copy"));
    hash_.update(fmt::format("|{}|{}|{}|{}|{}|{}", e.rel, e.sector, e.len, e.sha256, tf(e.verified), e.status));
}

std::string IndexDigest::finish() { return to_hex(hash_.finish()); }

std::string index_digest(const IndexFile& index) {
    IndexDigest digest(index, index.entries.size());
    for (const auto& e : index.entries) digest.add(e);
    return digest.finish();
}

}  // namespace salvor
