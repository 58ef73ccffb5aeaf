#include "engine/card/index.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <system_error>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "engine/base/console.h"
#include "engine/base/jsonfile.h"
#include "engine/base/jsonutil.h"
#include "engine/card/seal.h"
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
            json_escape(e.rel), json_escape(e.name), e.sector, e.len, json_escape(e.sha256), json_escape(e.kind), tf(e.linear),
            tf(e.verified), tf(e.verify_on_export), tf(e.kept), json_escape(e.tier), json_escape(e.status),
            tf(e.cleaned), json_escape(e.category), json_escape(e.detail), json_escape(e.thumb),
            json_escape(e.thumb_source), tf(e.decoded), e.width, e.height, tf(e.junk), json_escape(e.junk_reason),
            json_escape(e.dup_of));
    if (e.kept_copy) out.add(", \"kept_copy\": true");
    out.add("}");
}

std::string last_component(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// An entry's fields from its members, "verified" as written.
IndexEntry entry_of(JsonMembers& m) {
    IndexEntry e;
    e.rel = m.text("rel").value_or(std::string());
    auto name = m.text("name");
    e.name = name ? std::move(*name) : last_component(e.rel);
    e.sector = m.number("sector").value_or(0);
    e.len = m.number("len").value_or(0);
    e.sha256 = m.text("sha256").value_or(std::string());
    e.kind = m.text("kind").value_or(std::string());
    e.linear = m.flag("linear").value_or(false);
    e.verified = m.flag("verified").value_or(false);
    e.verify_on_export = m.flag("verify_on_export").value_or(false);
    e.kept = m.flag("kept").value_or(false);
    e.tier = m.text("tier").value_or(std::string());
    e.status = m.text("status").value_or(std::string());
    e.cleaned = m.flag("cleaned").value_or(true);
    e.category = m.text("category").value_or(std::string());
    e.detail = m.text("detail").value_or(std::string());
    e.thumb = m.text("thumb").value_or(std::string());
    e.thumb_source = m.text("thumb_source").value_or(std::string());
    e.decoded = m.flag("decoded").value_or(false);
    e.width = static_cast<uint32_t>(m.number("width", UINT32_MAX).value_or(0));
    e.height = static_cast<uint32_t>(m.number("height", UINT32_MAX).value_or(0));
    e.junk = m.flag("junk").value_or(false);
    e.junk_reason = m.text("junk_reason").value_or(std::string());
    e.dup_of = m.text("dup_of").value_or(std::string());
    e.kept_copy = m.flag("kept_copy").value_or(false);
    return e;
}

std::string unreadable_index(const fs::path& path, std::error_code ec) {
    if (ec == std::errc::file_too_large)
        return fmt::format("索引 {} 比本程序为任何一张卡写出的索引都大（超过 {}），不是本程序写的，没有读它。请重新扫描这张卡。",
                           path.string(), human_size(kMaxIndexBytes));
    if (ec == std::errc::no_such_file_or_directory)
        return fmt::format("读不到索引 {}（这个会话不是索引模式扫的）: {}", path.string(), lumivor::file_error_text(ec));
    return fmt::format("读不到索引 {}: {}", path.string(), lumivor::file_error_text(ec));
}

// The version of an index whose "verified" members are not confirmations.
constexpr std::string_view kUnverifiedVersion = "0.3.0";

// The header members, once the document is read; the error is why the header is not an index's.
lumivor::Result<IndexFile> header_of(JsonMembers& m, const std::string& what) {
    IndexFile h;
    h.session_id = m.text("session_id").value_or(std::string());
    h.device = m.text("device").value_or(std::string());
    h.fingerprint = m.text("fingerprint").value_or(std::string());
    h.created_at = m.text("created_at").value_or(std::string());
    h.consumed_at = m.text("consumed_at").value_or(std::string());
    h.device_bytes = m.number("device_bytes").value_or(0);
    h.partition_start_sector = m.number("partition_start_sector").value_or(0);
    h.keep_products = m.flag("keep_products").value_or(false);
    h.seal = m.text("seal").value_or(std::string());
    const uint64_t sector_size = m.number("sector_size").value_or(0);
    (void)m.text("version");
    if (!m.fault().empty()) return lumivor::fail(m.fault());
    // Addresses are multiplied by it: an impossible size would aim every read somewhere else.
    if (sector_size != 0 && (sector_size < 512 || sector_size > 65536 || (sector_size & (sector_size - 1)) != 0))
        return lumivor::fail(fmt::format("索引 {} 的扇区大小 {} 不对（应是 512 到 65536 之间的 2 的幂）", what, sector_size));
    h.sector_size = sector_size == 0 ? 512u : static_cast<uint32_t>(sector_size);
    return h;
}

}  // namespace

namespace {

// Told, at the first entry, the members the document named before its entries.
using BeforeEntries = std::function<void(JsonMembers& before)>;

// What a reading of an index went through: the entries it read (usable or not) and the bytes of text.
struct IndexSeen {
    uint64_t items = 0;
    uint64_t bytes = 0;
};

lumivor::Result<IndexFile> read_document(const JsonLineSource& lines, const std::string& what,
                                         const BeforeEntries& before_entries, const std::function<void(IndexEntry&&)>& each,
                                         IndexSeen* seen = nullptr, const IndexSeen* checked = nullptr) {
    // Whether "verified" is honoured is known from the version named before the entries: an entry is
    // handed on as soon as it is read.
    std::optional<bool> honour_verified;
    uint64_t items = 0, usable = 0;
    auto members = read_json_stream(lines, what, "files", [&](JsonMembers& item, JsonMembers& before) -> std::string {
        // More entries than the reading that checked the seal saw: the file changed since.
        if (checked && items >= checked->items) return std::string(kIndexEdited);
        if (++items > kMaxIndexEntries)
            return fmt::format("索引 {} 的条目超过 {} 条，不是本程序写的", what, kMaxIndexEntries);
        if (!honour_verified) {
            const auto version = before.text("version");
            if (!before.fault().empty()) return before.fault();
            honour_verified = version && !version->empty() && *version != kUnverifiedVersion;
            if (before_entries) before_entries(before);
        }
        IndexEntry e = entry_of(item);
        if (!item.fault().empty()) return item.fault();
        e.verified = e.verified && *honour_verified;
        // The export names its destination file after `name`, and the cleanup and the copy export join
        // `rel` to the session folder: an entry that could climb out of the session is no entry.
        if (!is_safe_rel(e.rel) || !is_single_component(e.name)) return {};
        ++usable;
        each(std::move(e));
        return {};
    });
    if (seen) seen->items = items;
    if (!members) return lumivor::fail(members.error());
    auto header = header_of(*members, what);
    if (!header) return lumivor::fail(header.error());
    const JsonValue* files = members->find("files");
    if (!files || files->kind != JsonValue::Kind::Array || (items > 0 && usable == 0))
        return lumivor::fail(fmt::format("索引 {} 里没有可用的文件条目", what));
    return header;
}

// The index read from `lines`. Given what the reading that checked its seal went through (`checked`),
// more entries or more text than that is refused as an edited index.
lumivor::Result<IndexFile> read_index_lines(JsonFileLines& lines, const BeforeEntries& before_entries,
                                            const std::function<void(IndexEntry&&)>& each, IndexSeen* seen = nullptr,
                                            const IndexSeen* checked = nullptr) {
    const fs::path path = lines.path();
    auto index = read_document(lines.source(), path.string(), before_entries, each, seen, checked);
    // Where the lines ended early, that is what went wrong, not the text cut off there.
    if (lines.error()) {
        if (checked && lines.error() == std::errc::file_too_large) return lumivor::fail(std::string(kIndexEdited));
        return lumivor::fail(unreadable_index(path, lines.error()));
    }
    if (auto long_line = lines.too_long()) return lumivor::fail(*long_line);
    return index;
}

lumivor::Result<IndexFile> read_index_file(const fs::path& session_folder, const BeforeEntries& before_entries,
                                           const std::function<void(IndexEntry&&)>& each) {
    JsonFileLines lines((session_folder / kIndexFileName).string(), kMaxIndexBytes, kMaxIndexLine);
    return read_index_lines(lines, before_entries, each);
}

}  // namespace

lumivor::Result<IndexFile> read_index_document(const JsonLineSource& lines, const std::string& what,
                                               const std::function<void(IndexEntry&&)>& each) {
    return read_document(lines, what, {}, each);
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
    out.add("  \"created_at\": \"{}\",\n", json_escape(index.created_at));
    out.add("  \"consumed_at\": \"{}\",\n", json_escape(index.consumed_at));
    out.add("  \"keep_products\": {},\n", tf(index.keep_products));
    if (!index.seal.empty()) out.add("  \"seal\": \"{}\",\n", json_escape(index.seal));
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

lumivor::Result<IndexFile> read_index_entries(const fs::path& session_folder, const std::function<void(IndexEntry&&)>& each) {
    return read_index_file(session_folder, {}, each);
}

lumivor::Result<IndexFile> read_index_json(const fs::path& session_folder) {
    std::vector<IndexEntry> entries;
    auto index = read_index_entries(session_folder, [&](IndexEntry&& e) { entries.push_back(std::move(e)); });
    if (index) index->entries = std::move(entries);
    return index;
}

namespace {

// The members IndexDigest starts with.
bool same_digest_header(const IndexFile& a, const IndexFile& b) {
    return a.session_id == b.session_id && a.device == b.device && a.fingerprint == b.fingerprint &&
           a.device_bytes == b.device_bytes && a.sector_size == b.sector_size &&
           a.partition_start_sector == b.partition_start_sector;
}

// The entries and digest of the index `lines` hold, in one pass; see read_back_index.
lumivor::Result<IndexReadBack> read_back_lines(JsonFileLines& lines, IndexSeen* seen = nullptr) {
    // The digest starts with the number of entries, which only the end of the document tells. The header
    // states it before the entries ("stats": {"total": ...}), so one pass starts the digest with that and
    // the header read so far, and the end holds the document to both: a document that states no number
    // there, another number than the entries it holds, or a header member only after its entries gets no
    // digest. Refusing an edited one costs one read of it, and the memory of one entry.
    const std::string& what = lines.path();
    std::optional<IndexFile> head;
    std::optional<uint64_t> stated;
    std::optional<IndexDigest> digest;
    uint64_t count = 0;
    auto index = read_index_lines(
        lines,
        [&](JsonMembers& before) {
            const JsonValue* stats = before.find("stats");
            if (stats && stats->members) stated = stats->members->number("total");
            auto header = header_of(before, what);
            if (!header || !stated) return;
            digest.emplace(*header, *stated);
            head = std::move(*header);
        },
        [&](IndexEntry&& e) {
            ++count;
            if (digest) digest->add(e);
        },
        seen);
    if (!index) return lumivor::fail(index.error());
    IndexReadBack back{count, {}, index->seal};
    if (count == 0)
        back.digest = index_digest(*index);
    else if (digest && *stated == count && same_digest_header(*head, *index))
        back.digest = digest->finish();
    return back;
}

}  // namespace

lumivor::Result<IndexReadBack> read_back_index(const fs::path& session_folder) {
    JsonFileLines lines((session_folder / kIndexFileName).string(), kMaxIndexBytes, kMaxIndexLine);
    return read_back_lines(lines);
}

std::optional<uint64_t> product_sector_of(std::string_view name) {
    if (name.size() < 2 || (name[0] != 'f' && name[0] != 'b')) return std::nullopt;
    const auto number = lumivor::leading_decimal(name.substr(1));
    const std::string_view rest = name.substr(1 + number.digits);
    if (rest.empty() || rest[0] == '.' || rest[0] == '_') return number.value;
    return std::nullopt;
}

std::optional<LoggedFile> logged_file_of(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view path = line.substr(0, tab);
    const size_t slash = path.rfind('/');
    LoggedFile f;
    f.name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (slash != std::string_view::npos) {
        f.folder = path.substr(0, slash);
        f.folder.remove_prefix(f.folder.rfind('/') + 1);  // npos + 1 is the whole
    }
    const auto named = product_sector_of(f.name);
    const std::string_view range = lumivor::trim_ascii(line.substr(tab + 1));
    const size_t dash = range.find('-');
    const auto first = dash == std::string_view::npos ? std::nullopt : lumivor::parse_decimal(range.substr(0, dash), false);
    if (!named || !first) return std::nullopt;
    f.sector = *named;
    f.first = *first;
    return f;
}

IndexDigest::IndexDigest(const IndexFile& header, uint64_t entries) {
    // The tag changes whenever the sealed text does, so that a seal made over another text never holds.
    hash_.update(kIndexSealTag);
    for (const std::string& part :
         {header.session_id, header.device, header.fingerprint, std::to_string(header.device_bytes),
          std::to_string(header.sector_size), std::to_string(header.partition_start_sector), std::to_string(entries)})
        field(part);
}

void IndexDigest::field(std::string_view text) {
    // Each member with its length, so that no text she chose (a carved file's name is hers) can end one
    // member and begin the next: moved between members, the same bytes are another sealed text.
    hash_.update(fmt::format("|{}:", text.size()));
    hash_.update(text);
}

void IndexDigest::add(const IndexEntry& e) {
    // Whether the carved copy must stay decides a deletion, so it is part of what is proven.
    for (const std::string& part : {e.rel, std::to_string(e.sector), std::to_string(e.len), e.sha256,
                                    std::string(tf(e.verified)), e.status, std::string(tf(e.verify_on_export)),
                                    std::string(tf(e.kept_copy)), std::string(tf(e.linear))})
        field(part);
}

std::string IndexDigest::finish() { return to_hex(hash_.finish()); }

std::string index_digest(const IndexFile& index) {
    IndexDigest digest(index, index.entries.size());
    for (const auto& e : index.entries) digest.add(e);
    return digest.finish();
}

std::string index_seal(const platform::RootKey& key, const IndexFile& index) {
    return seal_over(key, index_digest(index));
}

bool sealed_by(const platform::RootKey& key, const IndexFile& index) {
    return seal_holds(key, index_digest(index), index.seal);
}

namespace {

// Past this much text root checks her index's seal an entry at a time before it holds any entry. An
// entry held costs some 450 bytes however short its line, and a line may be as short as 15 bytes, so the
// entries of a larger text she wrote could take root tens of megabytes and more. A smaller one is held
// first, read once, and checked whole.
constexpr uint64_t kHeldIndexBytes = 256 << 10;

}  // namespace

lumivor::Result<bool> index_file_sealed_by(const platform::RootKey& key, const fs::path& session_folder) {
    auto back = read_back_index(session_folder);
    if (!back) return lumivor::fail(back.error());
    return !back->digest.empty() && seal_holds(key, back->digest, back->seal);
}

lumivor::Result<IndexFile> read_sealed_index(const platform::RootKey& key, const fs::path& session_folder,
                                             const std::function<void()>& between_readings) {
    // The file is hers: she may put another under its name, or write into this one, at any moment. It is
    // opened once, and both readings read that open file; the second is held to what the first saw.
    const fs::path path = session_folder / kIndexFileName;
    platform::Fd file;
    if (const int err = platform::open_file_no_link(path.string(), kMaxIndexBytes, file))
        return lumivor::fail(unreadable_index(path, {err, std::generic_category()}));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return lumivor::fail(unreadable_index(path, {errno, std::generic_category()}));
    std::vector<IndexEntry> entries;
    const auto hold = [&](IndexEntry&& e) { entries.push_back(std::move(e)); };
    lumivor::Result<IndexFile> index = lumivor::fail("");
    if (static_cast<uint64_t>(st.st_size) <= kHeldIndexBytes) {
        // Grown past the size that let it be held unchecked, it is not what was opened.
        const IndexSeen small{kMaxIndexEntries, kHeldIndexBytes};
        JsonFileLines lines(path.string(), std::move(file), small.bytes, kMaxIndexLine);
        index = read_index_lines(lines, {}, hold, nullptr, &small);
    } else {
        IndexSeen seen;
        {
            platform::Fd again(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
            if (!again.valid()) return lumivor::fail(unreadable_index(path, {errno, std::generic_category()}));
            JsonFileLines lines(path.string(), std::move(again), kMaxIndexBytes, kMaxIndexLine);
            auto back = read_back_lines(lines, &seen);
            if (!back) return lumivor::fail(back.error());
            if (back->digest.empty() || !seal_holds(key, back->digest, back->seal))
                return lumivor::fail(std::string(kIndexEdited));
        }
        // The two descriptors share one offset: where the check stopped is how much text it read.
        const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
        if (end < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)
            return lumivor::fail(unreadable_index(path, {errno, std::generic_category()}));
        seen.bytes = static_cast<uint64_t>(end);
        if (between_readings) between_readings();
        JsonFileLines lines(path.string(), std::move(file), seen.bytes, kMaxIndexLine);
        index = read_index_lines(lines, {}, hold, nullptr, &seen);
    }
    if (!index) return index;
    index->entries = std::move(entries);
    // Written over in place between the readings, within what the check saw, it is another text.
    if (!sealed_by(key, *index)) return lumivor::fail(std::string(kIndexEdited));
    return index;
}

}  // namespace salvor
