#include "engine/card/scannedcard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "base/decimal.h"
#include "engine/card/device.h"
#include "engine/card/fstables.h"
#include "engine/card/index.h"
#include "engine/card/sha256.h"
#include "platform/asuser.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/files.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// Root's own stretches: one in each of this many equal parts of the card, the first place of the part,
// among this many spread over it, that holds data.
constexpr uint64_t kStretchParts = 8;
constexpr uint64_t kProbesPerPart = 32;
// Carved files whose heads are looked for on the card, and places taken from them in all.
constexpr size_t kMaxFilesTried = 16;
constexpr size_t kMaxFilePlaces = kMaxCardPlaces - kStretchParts;
constexpr size_t kHeadBytes = 512;
// PhotoRec lists each carved file in a line or two of a few dozen bytes; this many of them are looked
// at in all, and no log longer than PhotoRec writes for any card.
constexpr size_t kMaxListedFiles = 200000;
constexpr uint64_t kMaxLogBytes = 4ull << 30;
constexpr size_t kMaxLogLine = 4096;

std::string digest_of(const std::vector<uint8_t>& bytes) {
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).substr(0, 32);
}

// One byte over and over (an erased or zeroed stretch) is what every card alike holds there.
bool uniform(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes.front(); });
}

// The place at `offset` as the card holds it now: at most `length` bytes, fewer where the card ends.
std::optional<CardPlace> place_at(const DeviceHandle& card, uint64_t offset, uint32_t length) {
    if (offset >= card.length) return std::nullopt;
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(length, card.length - offset));
    auto bytes = read_at(card, card.sector_size, offset, take);
    if (!bytes || bytes->size() != take) return std::nullopt;
    return CardPlace{offset, take, digest_of(*bytes)};
}

// The place at `offset` when it may join `places`: `length` whole bytes that are not one byte repeated,
// with a digest no place of `places` has.
std::optional<CardPlace> new_place_at(const DeviceHandle& card, uint64_t offset, uint32_t length,
                                      const std::vector<CardPlace>& places) {
    if (offset >= card.length || card.length - offset < length) return std::nullopt;
    auto bytes = read_at(card, card.sector_size, offset, length);
    if (!bytes || bytes->size() != length || uniform(*bytes)) return std::nullopt;
    CardPlace place{offset, length, digest_of(*bytes)};
    if (std::any_of(places.begin(), places.end(),
                    [&](const CardPlace& p) { return p.offset == offset || p.digest == place.digest; }))
        return std::nullopt;
    return place;
}

struct Carved {
    uint64_t sector = 0;  // the first, counted from the start of the card
    fs::path path;
};

// PhotoRec's report in a carving folder, a file object a few lines long, names each file it finished
// and where on the card its bytes began. A scan stopped while PhotoRec still looked for the card's
// block size lists its first files there and nowhere in the log.
constexpr uint64_t kMaxReportBytes = 64ull << 20;

void add_reported_files(const RecoveredDir& dir, std::vector<Carved>& found) {
    static constexpr std::string_view kName = "<filename>", kNameEnd = "</filename>", kOffset = "img_offset='";
    platform::Fd file;
    if (platform::open_file_no_link((dir.path / "report.xml").string(), kMaxReportBytes, file)) return;
    platform::LineReader lines(std::move(file), kMaxLogLine, kMaxReportBytes);
    std::optional<std::string> name;  // the file object's, until its first byte run
    while (found.size() < kMaxListedFiles) {
        const auto line = lines.next();
        if (!line) break;
        if (const size_t at = line->find(kName); at != std::string_view::npos) {
            const std::string_view rest = line->substr(at + kName.size());
            const size_t end = rest.find(kNameEnd);
            const std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
            const std::string_view base = path.substr(path.rfind('/') + 1);
            name = is_single_component(base) ? std::optional<std::string>(base) : std::nullopt;
            continue;
        }
        const size_t at = line->find(kOffset);
        if (!name || at == std::string_view::npos) continue;
        const std::string_view digits = line->substr(at + kOffset.size());
        const auto offset = lumivor::parse_decimal(digits.substr(0, digits.find('\'')), false);
        if (offset && *offset % 512 == 0) found.push_back({*offset / 512, dir.path / *name});
        name.reset();
    }
}

// The files PhotoRec said it carved into `session`, by sector, each sector once: those the lines of `log`
// list, and those the report of its last carving folder lists. Both name where on the card it read
// them; names in her folders that neither lists are not looked at.
std::vector<Carved> carved_files(const fs::path& session, const CarvingLog& log) {
    const auto dirs = list_recovered_dirs(session);
    std::vector<Carved> found;
    if (dirs.empty()) return found;
    // Each run of PhotoRec carves into a folder of its own, the last one.
    add_reported_files(dirs.back(), found);
    platform::Fd file;
    if (!platform::open_file_no_link(log.path.string(), kMaxLogBytes, file) &&
        log.from <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
        ::lseek(file.get(), static_cast<off_t>(log.from), SEEK_SET) >= 0) {
        platform::LineReader lines(std::move(file), kMaxLogLine, kMaxLogBytes);
        while (found.size() < kMaxListedFiles) {
            const auto line = lines.next();
            if (!line) break;
            const auto logged = logged_file_of(*line);
            if (!logged || !is_single_component(logged->name)) continue;
            const auto dir = std::find_if(dirs.begin(), dirs.end(),
                                          [&](const RecoveredDir& d) { return d.path.filename() == logged->folder; });
            if (dir != dirs.end()) found.push_back({logged->first, dir->path / std::string(logged->name)});
        }
    }
    std::sort(found.begin(), found.end(), [](const Carved& a, const Carved& b) { return a.sector < b.sector; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Carved& a, const Carved& b) { return a.sector == b.sector; }),
                found.end());
    return found;
}

// The files tried, in order: the first ones found, then some spread over the rest, so that a card that
// shares its first files with another one (two cards made from one image) is still told apart.
std::vector<size_t> files_to_try(size_t n) {
    std::vector<size_t> order;
    auto add = [&](size_t i) {
        if (i < n && std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    };
    for (size_t i = 0; i < 3; ++i) add(i);
    for (size_t k = 1; k <= kMaxFilesTried; ++k) add(n * k / (kMaxFilesTried + 1));
    for (size_t i = 3; order.size() < kMaxFilesTried && i < n; ++i) add(i);
    if (order.size() > kMaxFilesTried) order.resize(kMaxFilesTried);
    return order;
}

// Where a carved file's head lies on the card: at its first sector as the log counts it, in the card's
// own sector size, 512 or 4096, and only where the card holds that very head.
std::optional<uint64_t> head_on_card(const DeviceHandle& card, uint64_t sector, const std::string& head) {
    std::vector<uint32_t> sizes;
    for (uint32_t s : {card.sector_size, 512u, 4096u})
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
    for (uint32_t size : sizes) {
        const auto addr = byte_address(sector, 0, size);
        if (!addr || *addr >= card.length) continue;
        auto bytes = read_at(card, card.sector_size, *addr, head.size());
        if (bytes && bytes->size() == head.size() && std::memcmp(bytes->data(), head.data(), head.size()) == 0)
            return addr;
    }
    return std::nullopt;
}

// The heads of the carved files tried, read with her rights and never through a link (her folder, her
// files), each handed to `take` with where the card holds it, if it does, until `take` says enough. A
// file named in the card's tables, or found there, is no file of this card alone: it is not tried, and
// takes no try from one that tells cards apart.
void walk_carved_heads(const DeviceHandle& card, const fs::path& session, const CarvingLog& log,
                       const std::function<bool(const std::string& head, std::optional<uint64_t> on_card)>& take) {
    const auto tables = file_system_tables(card);
    auto in_tables = [&](uint64_t address) { return touches_tables(tables, address, kCardPlaceBytes); };
    platform::ActingAsUser as_user(platform::invoking_user());
    auto files = carved_files(session, log);
    std::erase_if(files, [&](const Carved& f) {
        const auto address = byte_address(f.sector, 0, card.sector_size);
        return !address || in_tables(*address);
    });
    for (size_t i : files_to_try(files.size())) {
        std::string head;
        if (platform::read_file_head(files[i].path.string(), kHeadBytes, head) != 0 || head.empty()) continue;
        const auto address = head_on_card(card, files[i].sector, head);
        if (address && in_tables(*address)) continue;
        if (!take(head, address)) return;
    }
}

bool file_place(const CardPlace& p) { return p.length <= kCardPlaceBytes; }

size_t file_places(const std::vector<CardPlace>& places) {
    return static_cast<size_t>(std::count_if(places.begin(), places.end(), file_place));
}

// A place of a carved file in the card's tables is one every card formatted alike holds the same: it
// tells no card from another, whatever a log says was carved there.
bool in_tables(const std::vector<ByteRange>& tables, const CardPlace& p) {
    return file_place(p) && touches_tables(tables, p.offset, p.length);
}

}  // namespace

std::string card_sample_text(const std::vector<CardPlace>& places) {
    std::string text;
    for (const auto& p : places) text += fmt::format("{}{}+{}={}", text.empty() ? "" : ";", p.offset, p.length, p.digest);
    return text;
}

std::optional<std::vector<CardPlace>> parse_card_sample(std::string_view text) {
    std::vector<CardPlace> places;
    while (!text.empty()) {
        const size_t cut = text.find(';');
        const std::string_view piece = text.substr(0, cut);
        if (cut != std::string_view::npos && cut + 1 == text.size()) return std::nullopt;
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        const size_t plus = piece.find('+'), eq = piece.find('=');
        if (plus == std::string_view::npos || eq == std::string_view::npos || eq < plus) return std::nullopt;
        const auto offset = lumivor::parse_decimal(piece.substr(0, plus), false, UINT64_MAX);
        const auto length = lumivor::parse_decimal(piece.substr(plus + 1, eq - plus - 1), false, kMaxCardPlaceBytes);
        const std::string_view digest = piece.substr(eq + 1);
        if (!offset || !length || *length == 0 || digest.size() != 32) return std::nullopt;
        if (!std::all_of(digest.begin(), digest.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        if (places.size() == kMaxCardPlaces) return std::nullopt;
        places.push_back({*offset, static_cast<uint32_t>(*length), std::string(digest)});
    }
    if (places.empty()) return std::nullopt;
    return places;
}

std::vector<CardPlace> take_card_stretches(const DeviceHandle& card) {
    std::vector<CardPlace> places;
    const uint64_t part = card.length / kStretchParts;
    for (uint64_t k = 0; k < kStretchParts && part >= kCardStretchBytes; ++k) {
        for (uint64_t j = 0; j < kProbesPerPart; ++j) {
            const uint64_t within = part / (2 * kProbesPerPart) * (2 * j + 1);
            const uint64_t offset = (part * k + within) / kCardStretchBytes * kCardStretchBytes;
            if (auto place = new_place_at(card, offset, kCardStretchBytes, places)) {
                places.push_back(std::move(*place));
                break;
            }
        }
    }
    // A card just formatted holds data almost only in its tables, where no probe may fall: its first
    // stretch then stands for it, so that the very card put back is known again before any file was
    // carved (a card alike agrees there too, until the first carved file tells them apart).
    if (places.empty())
        if (auto place = new_place_at(card, 0, kCardStretchBytes, places)) places.push_back(std::move(*place));
    return places;
}

void add_carved_places(const DeviceHandle& card, const fs::path& session, const CarvingLog& log,
                       std::vector<CardPlace>& places) {
    const auto room = [&] { return file_places(places) < kMaxFilePlaces && places.size() < kMaxCardPlaces; };
    if (!room()) return;
    walk_carved_heads(card, session, log, [&](const std::string&, std::optional<uint64_t> addr) {
        if (addr)
            if (auto place = new_place_at(card, *addr, kCardPlaceBytes, places)) places.push_back(std::move(*place));
        return room();
    });
}

bool card_holds(const DeviceHandle& card, const std::vector<CardPlace>& places) {
    if (places.empty()) return false;
    const auto tables = file_system_tables(card);
    size_t stretches = 0, stretches_agree = 0, files = 0, files_agree = 0;
    for (const auto& p : places) {
        if (in_tables(tables, p)) continue;
        const auto now = place_at(card, p.offset, p.length);
        const bool agrees = now && now->length == p.length && now->digest == p.digest;
        // The card's tables an earlier build took are the same on every card alike until a file
        // differs: all must agree.
        if (p.length > kCardStretchBytes) {
            if (!agrees) return false;
        } else if (p.length == kCardStretchBytes) {
            ++stretches;
            stretches_agree += agrees ? 1 : 0;
        } else {
            ++files;
            files_agree += agrees ? 1 : 0;
        }
    }
    // A place may have been overwritten on the very card since (a photo taken meanwhile); a file there
    // then fails its own check. Another card alike holds neither its files nor its data where this one
    // did, and a card that agrees only where an early-stopped scan had been fails most stretches.
    return stretches_agree * 2 >= stretches && files_agree * 2 >= files;
}

bool holds_carved_files(const SessionIdentity& recorded, const DeviceHandle& card, const fs::path& session,
                        const fs::path& log) {
    const auto sample = parse_card_sample(recorded.card_sample);
    const auto tables = file_system_tables(card);
    if (sample && std::any_of(sample->begin(), sample->end(),
                              [&](const CardPlace& p) { return file_place(p) && !in_tables(tables, p); }))
        return true;
    size_t tried = 0, there = 0;
    walk_carved_heads(card, session, CarvingLog{log, 0}, [&](const std::string& head, std::optional<uint64_t> addr) {
        // A head of one byte over and over is on every card alike, wherever it was carved from.
        if (!uniform(std::vector<uint8_t>(head.begin(), head.end()))) {
            ++tried;
            there += addr ? 1 : 0;
        }
        return true;
    });
    return there * 2 >= tried;
}

namespace {

// What a disk is, apart from what it holds: the same fingerprint on the same basis, and the same size.
bool same_identity(const SessionIdentity& recorded, const DeviceIdentity& now) {
    return !recorded.fingerprint.empty() && recorded.fingerprint == now.fingerprint &&
           recorded.fingerprint_basis == now.fingerprint_basis && recorded.device_bytes != 0 &&
           recorded.device_bytes == now.device_bytes;
}

}  // namespace

bool is_scanned_card(const SessionIdentity& recorded, const DeviceIdentity& now, const DeviceHandle& card,
                     bool sample_required) {
    if (!same_identity(recorded, now)) return false;
    if (recorded.card_sample.empty()) return !sample_required;
    const auto places = parse_card_sample(recorded.card_sample);
    return places && card_holds(card, *places);
}

namespace {

bool names_disk(const std::string& device) { return disk_number_from_path(device) || device.starts_with("/dev/"); }

struct Candidate {
    std::string name;
    DeviceIdentity identity;
    DeviceHandle handle;
    bool as_root = false;
};

}  // namespace

lumivor::Result<ScannedCard, CardProblem> open_scanned_card(const SessionIdentity& recorded,
                                                            const std::optional<std::string>& device) {
    std::vector<std::string> names{device ? *device : recorded.device};
    // A disk keeps its number while it is attached, but a card put back comes back under another, and a
    // number freed may later be another card's: every disk, the one under the recorded name included, is
    // taken only for what it holds.
    if (!device && names_disk(recorded.device) && !recorded.fingerprint.empty()) {
        const auto under_name = platform::find_whole_disk(recorded.device);
        for (const auto& disk : platform::whole_disks()) {
            if (under_name && under_name->number == disk.number) continue;
            const std::string path = fmt::format("\\\\.\\PhysicalDrive{}", disk.number);
            if (std::find(names.begin(), names.end(), path) == names.end()) names.push_back(path);
        }
    }

    bool seal_checked = false;
    std::optional<CardProblem> first;  // what is wrong with the disk under the name looked at first
    std::vector<DeviceIdentity> changed;  // disks alike whose sampled places read otherwise
    std::vector<Candidate> found;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        Candidate c;
        c.name = name;
        std::optional<DeviceIdentity> id;
        std::string open_error;
        {
            const CardAccess access(name);
            if (!access.refusal().empty()) {
                // The disk under the recorded name is there and may not be read: that is the answer, and
                // no other disk is looked at for a record that names it.
                if (i == 0) return CardProblem{CardFault::Refused, access.refusal(), {}};
                continue;
            }
            c.as_root = access.for_user_as_root();
            if (c.as_root && !seal_checked) {
                // Root reads places her record names only when root recorded them.
                if (const CardSeal seal = card_seal_of(recorded); seal != CardSeal::Root)
                    return CardProblem{CardFault::Edited, std::string(card_record_refusal(seal)), {}};
                seal_checked = true;
            }
            if (auto now = identify_device(access.path())) {
                id = std::move(*now);
                if (auto opened = open_device_read(access.path()))
                    c.handle = std::move(*opened);
                else
                    open_error = opened.error();
            } else {
                open_error = now.error();
            }
        }
        if (!id || !open_error.empty()) {
            if (i == 0) first = CardProblem{CardFault::Missing, open_error, {}};
            continue;
        }
        id->device = name;
        id->disk_number = device_disk_number(name);
        if (!is_scanned_card(recorded, *id, c.handle, c.as_root)) {
            if (same_identity(recorded, *id))
                changed.push_back(std::move(*id));
            else if (i == 0)
                first = CardProblem{CardFault::NotSame, std::string(kNotScannedCard), *id};
            continue;
        }
        c.identity = std::move(*id);
        found.push_back(std::move(c));
        // The disk under the name given or recorded, when it is the card, is the card.
        if (i == 0) break;
    }
    if (found.size() == 1) return ScannedCard{std::move(found[0].identity), std::move(found[0].handle), found[0].as_root};
    if (found.size() > 1) {
        std::string shown;
        for (const auto& c : found) shown += (shown.empty() ? "" : "、") + device_name_for_user(c.name);
        return CardProblem{CardFault::Several,
                           fmt::format("有 {} 块盘都和这次扫描的那张卡一模一样：{}。\n没法确定哪一块才是原来那张卡，为了不读错卡，没有继续。\n"
                                       "请只留下原来那张卡，把其他几块拔下来，再试一次。",
                                       found.size(), shown),
                           {}};
    }
    // A disk alike is there: she is told what can be known of the very disks checked, not that none is
    // there.
    if (!changed.empty()) {
        std::string shown;
        for (const auto& d : changed) shown += (shown.empty() ? "" : "、") + device_name_for_user(d.device);
        return CardProblem{CardFault::Changed, fmt::format(kNotAsScanned, shown), std::move(changed.front())};
    }
    if (first) return *first;
    return CardProblem{CardFault::Missing, "找不到这张卡", {}};
}

}  // namespace salvor
