#include "engine/card/session.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/base/console.h"
#include "engine/base/jsonutil.h"
#include "engine/card/device.h"
#include "engine/card/scannedcard.h"
#include "engine/card/seal.h"
#include "engine/card/sha256.h"
#include "engine/card/winio.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/rootrights.h"
#include "platform/rootstate.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// session.json is a few hundred bytes; anything far larger is not ours and is not read into memory.
// A sample's marks of a card of 256 GiB stopped at its start fill some 2 MB.
constexpr uint64_t kSessionJsonLimit = 4 << 20;
// How long the end of a stopped run may read places past where it stopped: her window ends an engine
// that has not ended 30 s after her stop, PhotoRec's grace time included.
constexpr std::chrono::seconds kRestBudget{15};

// Decimal digits after an optional "+", nothing else, at most 4294967295.
std::optional<uint32_t> parse_u32(std::string_view s) {
    const auto v = lumivor::parse_decimal(s, true, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// The folder's own name, as a path's last component: trailing separators do not count, and a path that
// ends in "." or ".." or is a bare root has none.
std::string last_component(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string name = fs::path(s).filename().string();
    if (name == "." || name == ".." || name == "/") return {};
    return lumivor::utf8_lossy(name);
}

}  // namespace

// ---- Device identity ----

std::optional<uint32_t> disk_number_from_path(std::string_view path) {
    const std::string lower = lumivor::ascii_lower(std::string(path));
    size_t at = lower.find("physicaldrive");
    if (at == std::string::npos) return std::nullopt;
    size_t begin = at + 13, end = begin;
    while (end < lower.size() && lower[end] >= '0' && lower[end] <= '9') ++end;
    if (end == begin) return std::nullopt;
    std::string_view digits = std::string_view(lower).substr(begin, end - begin);
    return parse_u32(digits);
}

std::optional<uint32_t> device_disk_number(const std::string& path) {
    if (auto n = disk_number_from_path(path)) return n;
    // A whole disk named by its /dev path is the same drive as its \\.\PhysicalDriveN name.
    if (auto disk = platform::find_whole_disk(path)) return static_cast<uint32_t>(disk->number);
    return std::nullopt;
}

std::string layout_basis(uint64_t device_bytes, uint32_t sector_size, const std::vector<LayoutPartition>& parts) {
    std::string basis = fmt::format("cap:{}|ss:{}", device_bytes, sector_size);
    for (const auto& p : parts) basis += fmt::format("|{}:{}:{}", p.start_lba, p.sectors, p.type);
    return basis;
}

std::string fingerprint_of(std::string_view basis) { return sha256_hex(basis).substr(0, 8); }

std::string identity_basis(const DeviceHandle& handle, const lumivor::Result<std::vector<PartitionEntry>>& table,
                           const std::string& serial) {
    const std::string trimmed(lumivor::trim_ascii(lumivor::utf8_lossy(serial)));
    if (!trimmed.empty()) return "serial:" + trimmed;
    std::vector<LayoutPartition> parts;
    if (table)
        for (const auto& p : *table) parts.push_back({p.start_lba, p.sectors, p.type});
    return layout_basis(handle.length, handle.sector_size, parts);
}

void apply_basis(DeviceIdentity& id, std::string_view basis) {
    id.fingerprint = fingerprint_of(basis);
    std::string domained(kDiskHashDomain);
    domained += basis;
    id.disk_hash = "dk-" + sha256_hex(domained).substr(0, 16);
}

lumivor::Result<DeviceIdentity> identify_open_device(const std::string& path, const DeviceHandle& handle) {
    if (handle.length == 0) return lumivor::fail("读不出这张卡的容量（读卡器里可能没有插卡）。请把卡插好，再试一次。");

    DeviceIdentity id;
    id.device = path;
    id.disk_number = device_disk_number(path);
    id.device_kind = id.disk_number ? "physical" : "image";
    id.device_bytes = handle.length;

    // A drive that reports no serial, or cannot be asked, is known by its layout instead.
    const std::string serial = disk_serial(path).value_or(std::string());
    const std::string basis = identity_basis(handle, parse_partition_table(handle, handle.sector_size), serial);
    id.fingerprint_basis = basis.starts_with("serial:") ? basis : "layout";
    apply_basis(id, basis);
    return id;
}

lumivor::Result<DeviceIdentity> identify_device(const std::string& path, OpenFor why) {
    auto handle = open_device_read(path, why);
    // The open's own words already say what she can do.
    if (!handle) return lumivor::fail(handle.error());
    return identify_open_device(path, *handle);
}

// ---- Root's seal of a recorded card ----

namespace {

// The text each build seals a record as. Earlier builds let a few sampled places of the card stand for
// all of it, and took some of them from names found in her folder: their records are told apart,
// never trusted.
constexpr std::string_view kCardSealTag = "lumivor-card-5";
constexpr std::string_view kEarlierCardSealTags[] = {"lumivor-card-4", "lumivor-card-3", "lumivor-card-2"};

// Each member with its length in front, so that no two different records give the same text.
std::string card_seal_message(std::string_view tag, uid_t user, const std::string& session_id,
                              const DeviceIdentity& id, bool organize_flow, std::string_view card_sample) {
    std::string text(tag);
    for (const std::string& part :
         {std::to_string(user), session_id, id.device, id.device_kind,
          id.disk_number ? std::to_string(*id.disk_number) : std::string("-"), std::to_string(id.device_bytes),
          id.fingerprint, id.fingerprint_basis, id.disk_hash, std::string(organize_flow ? "1" : "0"),
          std::string(card_sample)})
        text += fmt::format("|{}:{}", part.size(), part);
    return text;
}

}  // namespace

std::string card_seal_now(const std::string& session_id, const DeviceIdentity& id, bool organize_flow,
                          std::string_view card_sample) {
    const auto user = platform::invoking_user();
    if (!user) return {};
    const auto key = platform::read_root_key(true);
    if (!key) return {};
    return seal_over(*key, card_seal_message(kCardSealTag, user->uid, session_id, id, organize_flow, card_sample));
}

CardSeal card_seal_of(const SessionIdentity& recorded) {
    const auto user = platform::invoking_user();
    const auto key = user ? platform::read_root_key(false) : std::nullopt;
    if (!key) return CardSeal::None;
    auto holds = [&](std::string_view tag) {
        return seal_holds(*key,
                          card_seal_message(tag, user->uid, recorded.session_id, recorded, recorded.organize_flow,
                                            recorded.card_sample),
                          recorded.card_seal);
    };
    if (holds(kCardSealTag)) return CardSeal::Root;
    if (std::any_of(std::begin(kEarlierCardSealTags), std::end(kEarlierCardSealTags), holds))
        return CardSeal::EarlierBuild;
    return CardSeal::None;
}

std::string_view card_record_refusal(CardSeal seal) {
    return seal == CardSeal::EarlierBuild ? kCardRecordEarlier : kCardRecordEdited;
}

// ---- session.json ----

std::string session_json_text(const std::string& session_id, const DeviceIdentity& id, bool organize_flow,
                              const std::optional<RunSummary>& summary,
                              const std::optional<std::string>& recovered_dir, std::string_view card_seal,
                              std::string_view card_sample) {
    // The identity's texts are escaped even where they are plain hex: on a resume they come back from a
    // session.json on disk, and a tampered value must not break the document's layout.
    double elapsed = summary ? summary->elapsed_sec : 0.0;
    if (!std::isfinite(elapsed) || elapsed < 0) elapsed = 0.0;
    std::string t;
    t += "{\n";
    t += "  \"tool\": \"salvor\",\n";
    t += "  \"version\": \"0.2.0\",\n";
    t += fmt::format("  \"session_id\": \"{}\",\n", json_escape(session_id));
    t += fmt::format("  \"created_at\": \"{}\",\n", lumivor::local_timestamp());
    t += fmt::format("  \"device\": \"{}\",\n", json_escape(id.device));
    t += fmt::format("  \"device_kind\": \"{}\",\n", json_escape(id.device_kind));
    t += fmt::format("  \"disk_number\": {},\n", id.disk_number ? std::to_string(*id.disk_number) : "null");
    t += fmt::format("  \"device_bytes\": {},\n", id.device_bytes);
    t += fmt::format("  \"fingerprint\": \"{}\",\n", json_escape(id.fingerprint));
    t += fmt::format("  \"fingerprint_basis\": \"{}\",\n", json_escape(id.fingerprint_basis));
    t += fmt::format("  \"disk_hash\": \"{}\",\n", json_escape(id.disk_hash));
    if (!card_sample.empty()) t += fmt::format("  \"card_sample\": \"{}\",\n", json_escape(card_sample));
    if (!card_seal.empty()) t += fmt::format("  \"card_seal\": \"{}\",\n", json_escape(card_seal));
    if (organize_flow) t += "  \"organize_flow\": 1,\n";
    t += fmt::format("  \"engine\": \"{}\",\n", json_escape(summary ? summary->engine : std::string()));
    t += fmt::format("  \"elapsed_sec\": {},\n", lumivor::fixed_decimal(elapsed, 3));
    t += fmt::format("  \"canceled\": {},\n", summary && summary->canceled ? "true" : "false");
    t += fmt::format("  \"total_files\": {},\n", summary ? summary->total_files : 0);
    t += fmt::format("  \"total_bytes\": {},\n", summary ? summary->total_bytes : 0);
    t += fmt::format("  \"recovered_dir\": {}\n", json_str_or_null(recovered_dir));
    t += "}\n";
    return t;
}

// The content sample session.json is to carry. The first write of a session (before PhotoRec has read
// anything) takes root's grid of the card; every later write keeps what the record of this card had,
// and adds the places of files PhotoRec carved since, and of what a stopped run left unread, only while
// the disk under the card's name holds the carved places: a card pulled at the end of a scan, or another
// one put in its place, is not what the scan read, and adds nothing of its own.
static std::string card_sample_now(const fs::path& folder, const DeviceIdentity& id, const std::optional<CarvingLog>& log,
                                   std::optional<uint64_t> unread_from) {
    std::optional<std::string> earlier;
    if (auto old = read_session_json(folder)) {
        const bool root = platform::invoking_user().has_value() && platform::is_elevated();
        const bool ours = old->fingerprint == id.fingerprint && old->fingerprint_basis == id.fingerprint_basis &&
                          old->device_bytes == id.device_bytes && (!root || card_seal_of(*old) == CardSeal::Root);
        if (ours) earlier = old->card_sample;
    }
    if (earlier && !log) return *earlier;
    std::optional<DeviceHandle> card;
    if (CardAccess access(id.device); access.opened()) card = std::move(*access.opened());
    if (!earlier) return card ? card_sample_text(take_card_sample(*card)) : std::string();
    auto sample = parse_card_sample(*earlier);
    // The card was sampled, or checked whole, when this run first opened it. A card swapped in since
    // that disagrees only where the grid lies gains places hers then disagrees with, never a pass; one
    // that disagrees where earlier files were carved keeps the record as it was. Checking the whole grid
    // again here would make each stop wait on thousands of reads of a card PhotoRec left cold.
    if (!card || !sample || !carved_places_hold(*card, *sample)) return *earlier;
    add_carved_places(*card, folder, *log, *sample);
    // A run that read to the card's end leaves nothing to resume, and its rest would only slow each later
    // check of the card.
    if (!unread_from) {
        drop_rest(*sample);
    } else if (!take_rest(*card, *unread_from, kRestBudget, *sample)) {
        out_line("      ⚠ 读卡太慢，没能在限定时间内记下卡上还没扫描的全部地方：续扫时对这张卡的确认会少一些");
    }
    return card_sample_text(*sample);
}

lumivor::Result<std::monostate> write_session_json(const fs::path& folder, const std::string& session_id,
                                                   const DeviceIdentity& id, bool organize_flow,
                                                   const std::optional<RunSummary>& summary,
                                                   const std::optional<CarvingLog>& log,
                                                   std::optional<uint64_t> unread_from) {
    std::optional<std::string> recovered;
    if (auto dirs = list_recovered_dirs(folder); !dirs.empty()) recovered = last_component(dirs.front().path);
    const std::string sample = card_sample_now(folder, id, log, unread_from);
    std::string text = session_json_text(session_id, id, organize_flow, summary, recovered,
                                         card_seal_now(session_id, id, organize_flow, sample), sample);
    if (auto ec = write_file_atomic(folder / "session.json", text))
        return lumivor::fail(fmt::format("写 session.json 失败: {}", lumivor::error_text(ec)));
    return std::monostate{};
}

lumivor::Result<SessionIdentity> read_session_json(const fs::path& folder) {
    const fs::path file = folder / "session.json";
    std::string doc;
    if (int err = platform::read_file_no_link(file.string(), kSessionJsonLimit, doc))
        return lumivor::fail(fmt::format("读不到 {}（这不像一个 session 目录）: {}", file.string(),
                                         lumivor::file_error_text({err, std::generic_category()})));
    auto members = read_json_object(doc, file.string());
    if (!members) return lumivor::fail(members.error());

    SessionIdentity s;
    auto device = members->text("device");
    s.device_kind = members->text("device_kind").value_or("physical");
    if (auto n = members->number("disk_number", UINT32_MAX)) s.disk_number = static_cast<uint32_t>(*n);
    s.session_id = members->text("session_id").value_or(last_component(folder));
    s.device_bytes = members->number("device_bytes").value_or(0);
    s.fingerprint = members->text("fingerprint").value_or("");
    s.fingerprint_basis = members->text("fingerprint_basis").value_or("");
    s.disk_hash = members->text("disk_hash").value_or("");
    s.organize_flow = members->number("organize_flow").value_or(0) != 0;
    s.card_sample = members->text("card_sample").value_or("");
    s.card_seal = members->text("card_seal").value_or("");
    if (!members->fault().empty()) return lumivor::fail(members->fault());
    if (!device) return lumivor::fail("session.json 缺少 device 字段");
    s.device = *device;
    return s;
}

// ---- PhotoRec's output folders ----

std::vector<RecoveredDir> list_recovered_dirs(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
    }
    // The system lists names in no particular order; equal numbers keep name order.
    std::sort(names.begin(), names.end());

    std::vector<RecoveredDir> dirs;
    for (const auto& name : names) {
        const fs::path full = folder / name;
        if (!platform::entry_info(full.string()).directory) continue;
        std::string lower = lumivor::ascii_lower(lumivor::utf8_lossy(name));
        std::optional<uint32_t> number;
        if (lower == "recovered")
            number = 0;
        else if (lower.size() > 10 && lower.starts_with("recovered."))
            number = parse_u32(std::string_view(lower).substr(10));
        if (number) dirs.push_back({*number, full});
    }
    std::stable_sort(dirs.begin(), dirs.end(),
                     [](const RecoveredDir& a, const RecoveredDir& b) { return a.number < b.number; });
    return dirs;
}

std::vector<fs::path> find_recovered_dirs(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (auto& d : list_recovered_dirs(folder)) paths.push_back(std::move(d.path));
    return paths;
}

// ---- Identities for the export ----

CardAccess::CardAccess(const std::string& device) {
    const auto disk = platform::find_whole_disk(device);
    if (!disk) as_user_.emplace(platform::invoking_user());
    path_ = disk ? disk->dev_path : device;
    disk_ = disk.has_value();
    // What may be read for her is the open's own rule, and its words say why not.
    std::optional<CardRefusal> refused;
    opened_ = open_device_read(path_, OpenFor::Contents, &refused);
    if (refused) refusal_ = std::move(refused->text);
}

bool CardAccess::for_user_as_root() const { return disk_ && platform::invoking_user().has_value(); }

DeviceIdentity load_session_identity(const std::string& device_path, const fs::path& folder,
                                     const DeviceIdentity& current) {
    auto recorded = read_session_json(folder);
    DeviceIdentity s = current;
    if (recorded)
        s.device_kind = recorded->device_kind;
    else
        s.device_kind = device_disk_number(device_path) ? "physical" : "image";
    s.device = device_path;
    s.disk_number = device_disk_number(device_path);
    if (!s.disk_number) s.disk_number = current.disk_number;
    if (!s.disk_number && recorded) s.disk_number = recorded->disk_number;
    return s;
}

DeviceIdentity current_card_identity(const SessionIdentity& recorded) {
    DeviceIdentity s = recorded;
    // No disk that is the card, or two alike, leave the record as it is: the destination's checks then
    // hold either against it.
    if (auto now = open_scanned_card(recorded)) s.device = now->identity.device;
    s.disk_number = s.device == recorded.device ? recorded.disk_number : device_disk_number(s.device);
    if (!s.disk_number) {
        if (auto now = identify_device(recorded.device)) s.disk_number = now->disk_number;
    }
    return s;
}

// ---- Creating a session folder ----

std::string numbered_session_id(const std::string& session_id, unsigned n) {
    size_t dash = session_id.rfind('-');
    if (dash == std::string::npos || dash == 0) return fmt::format("{}_{}", session_id, n);
    return fmt::format("{}_{}{}", session_id.substr(0, dash), n, session_id.substr(dash));
}

lumivor::Result<NewSession> create_session_folder(const fs::path& root, const std::string& session_id) {
    std::error_code ec;
    if (!root.empty()) {
        fs::create_directories(root, ec);
        if (ec) return lumivor::fail(lumivor::error_text(ec));
    }
    // Exclusive creation decides who owns a name: a second scan in the same second takes the next one.
    constexpr unsigned kMaxTries = 1000;
    for (unsigned n = 1; n <= kMaxTries; ++n) {
        std::string id = n == 1 ? session_id : numbered_session_id(session_id, n);
        fs::path folder = root / id;
        const int err = platform::make_dir_exclusive(folder.string());
        if (err == EEXIST) continue;
        if (err) return lumivor::fail(lumivor::error_text(err));
        if (int e2 = platform::make_dir_exclusive((folder / "engine").string())) return lumivor::fail(lumivor::error_text(e2));
        return NewSession{folder, id};
    }
    return lumivor::fail(lumivor::error_text(EEXIST));
}

// ---- Where sessions may live ----

static std::optional<VolumeInfo> volume_of_path(const std::string& path, const std::vector<VolumeInfo>& volumes) {
    // The same file system as a volume's mount point decides first (bind mounts included); the longest
    // mount point that is a prefix of the path is the fallback for what stat cannot match.
    if (auto here = platform::filesystem_id(path)) {
        for (const auto& v : volumes)
            if (platform::filesystem_id(v.root) == here) return v;
    }
    const VolumeInfo* best = nullptr;
    const fs::path p = fs::path(path).lexically_normal();
    for (const auto& v : volumes) {
        const fs::path root = fs::path(v.root).lexically_normal();
        auto [end, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
        bool prefix = end == root.end() || (std::next(end) == root.end() && end->empty());
        if (prefix && (!best || v.root.size() > best->root.size())) best = &v;
    }
    if (best) return *best;
    return std::nullopt;
}

lumivor::Result<std::monostate> check_sessions_root_off_card(const fs::path& root, const DeviceIdentity& card) {
    std::error_code ec;
    fs::path absolute = fs::absolute(root.empty() ? fs::path(".") : root, ec);
    if (ec) absolute = root;
    auto ancestor = platform::existing_ancestor(absolute.string());
    if (!ancestor) return std::monostate{};
    const std::string where = fs::weakly_canonical(*ancestor, ec).string();
    const std::string at = ec ? *ancestor : where;

    bool on_card = false;
    // A card formatted without a partition table, or a partition given as the device, is itself the
    // block device a file system sits on.
    if (auto dev = platform::block_device_id(platform::native_device_path(card.device)))
        on_card = platform::filesystem_id(at) == dev;
    std::optional<uint32_t> card_disk = card.disk_number ? card.disk_number : device_disk_number(card.device);
    if (!on_card && card_disk) {
        auto volume = volume_of_path(at, enumerate_volumes());
        on_card = volume && volume->disk_number == card_disk;
    }
    // The export's test of what storage a folder reaches: a file system mounted from the card through
    // a loop device (over the card or over its image file) is on the card too.
    if (!on_card) on_card = platform::path_stores_on_source(at, platform::native_device_path(card.device));
    if (!on_card) return std::monostate{};
    return lumivor::fail(fmt::format(
        "会话目录不能放在正在扫描的这张卡上：{}\n\n扫描会把找回的文件写进会话目录，写到卡上会覆盖还没救出来的照片和视频。\n"
        "请把会话目录放到另一块盘上（--sessions-root 或环境变量 RECOVERY_SESSIONS_ROOT）。",
        root.string()));
}

}  // namespace salvor
