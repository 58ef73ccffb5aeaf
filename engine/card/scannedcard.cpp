#include "engine/card/scannedcard.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <span>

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


namespace {

// The grid: cells at least this large, and as many as kCardStretches where the card is large enough for
// that, yet never larger than kMaxStride, so that every photo of a few MB meets a place. The grid is
// read before PhotoRec starts: 4 KiB in every 256 KiB or more adds at most 1/64 to what the scan of a
// small card reads.
constexpr uint64_t kMinStride = 256 << 10;
constexpr uint64_t kMaxStride = 4 << 20;
constexpr uint64_t kCardStretches = 4096;
// Bytes of each place (one read of a card however it is made), and the steps a place moves in within its
// cell.
constexpr uint32_t kPlaceBytes = 4096;
constexpr uint64_t kPlaceStep = 4096;
// The card's own tables leave out at most this share of a part's places; tables that claim more are no
// card's, and leave out nothing.
constexpr uint64_t kMostTablesShare = 8;
// PhotoRec lists each carved file in a line of a few dozen bytes; this many of them are looked at in
// all, and no log longer than PhotoRec writes for any card.
constexpr size_t kMaxListedFiles = 200000;
constexpr uint64_t kMaxLogBytes = 4ull << 30;
constexpr size_t kMaxLogLine = 4096;

using PlaceKey = std::array<uint8_t, 32>;

bool is_hex(std::string_view text, size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

PlaceKey key_from_hex(std::string_view hex) {
    PlaceKey key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

// The key a sample's places and marks are drawn under: root's own, for a sample root took for a user,
// else one anybody can derive from the nonce. Nothing where root's is needed and this is not root.
std::optional<PlaceKey> place_key(const CardSample& sample, bool create) {
    const std::string message = "lumivor-card-places|" + sample.nonce;
    if (!sample.root_key) return key_from_hex(sha256_hex(message));
    const auto root = platform::read_root_key(create);
    if (!root) return std::nullopt;
    return key_from_hex(hmac_sha256_hex(*root, message));
}

// The places of `sample` in their order (grid, rest, files): the byte each begins at.
std::vector<uint64_t> places_of(const CardSample& sample, const PlaceKey& key, uint64_t card_bytes) {
    std::vector<uint64_t> places;
    places.reserve(sample.count + sample.rest_count + sample.files.size());
    // A spot within each cell that leaves the place whole on the card.
    auto part = [&](std::string_view name, uint64_t from, uint64_t cell, uint64_t count) {
        for (uint64_t k = 0; k < count; ++k) {
            const uint64_t begin = from + k * cell;
            const uint64_t room = std::min(cell, card_bytes - begin) - kPlaceBytes;
            const std::string drawn = hmac_sha256_hex(key, fmt::format("{}|{}", name, k));
            const uint64_t spot = std::stoull(drawn.substr(0, 15), nullptr, 16) % (room / kPlaceStep + 1);
            places.push_back(begin + spot * kPlaceStep);
        }
    };
    part("grid", 0, sample.cell, sample.count);
    part("rest", sample.rest_from, kRestCell, sample.rest_count);
    places.insert(places.end(), sample.files.begin(), sample.files.end());
    return places;
}

// Cells of `cell` bytes from `from` with room for a whole place on the card.
uint64_t cells_on(uint64_t card_bytes, uint64_t from, uint64_t cell) {
    if (from >= card_bytes || card_bytes - from < kPlaceBytes) return 0;
    return (card_bytes - from - kPlaceBytes) / cell + 1;
}

// Reads places one by one, each into its mark.
class PlaceReader {
public:
    PlaceReader(const DeviceHandle& card, const PlaceKey& key)
        : card_(card), key_(key), buffer_(std::max<uint32_t>(kPlaceBytes, card.sector_size)) {}

    // The mark of the place at `offset` as the card reads now; nothing where it cannot be read whole.
    std::optional<std::string> mark(uint64_t offset) {
        if (offset >= card_.length || card_.length - offset < kPlaceBytes) return std::nullopt;
        std::string message = fmt::format("{}|", offset);
        const size_t head = message.size();
        auto read = read_at_each(card_, card_.sector_size, offset, kPlaceBytes, buffer_,
                                 [&](std::span<const uint8_t> bytes) { message.append(bytes.begin(), bytes.end()); });
        if (!read || message.size() - head != kPlaceBytes) return std::nullopt;
        return hmac_sha256_hex(key_, message).substr(0, kMarkDigits);
    }

private:
    const DeviceHandle& card_;
    const PlaceKey& key_;
    std::vector<uint8_t> buffer_;
};

// Marks of `places` read now, kNoMark for those unreadable and those `left_out` says are tables; those
// of the places read before `until` only.
std::string marks_of(PlaceReader& reader, const std::vector<uint64_t>& places,
                     const std::function<bool(uint64_t)>& left_out,
                     std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max()) {
    std::string marks;
    marks.reserve(places.size() * kMarkDigits);
    for (const uint64_t at : places) {
        if (std::chrono::steady_clock::now() >= until) break;
        marks += left_out(at) ? std::string(kNoMark) : reader.mark(at).value_or(std::string(kNoMark));
    }
    return marks;
}

// Which of `places` the card's tables leave out: those touching them, unless they would be more than
// kMostTablesShare of the places.
std::function<bool(uint64_t)> tables_rule(const DeviceHandle& card, const std::vector<uint64_t>& places) {
    auto tables = std::make_shared<std::vector<ByteRange>>(file_system_tables(card));
    const auto touching = static_cast<uint64_t>(std::count_if(
        places.begin(), places.end(), [&](uint64_t at) { return touches_tables(*tables, at, kPlaceBytes); }));
    if (touching * kMostTablesShare > places.size()) tables->clear();
    return [tables](uint64_t at) { return touches_tables(*tables, at, kPlaceBytes); };
}

// Where the lines of `log` say PhotoRec began carving files, counted from the start of the card, those
// the card holds a whole place at; ascending, each once.
std::vector<uint64_t> logged_places(const DeviceHandle& card, uint32_t length, const CarvingLog& log) {
    std::vector<uint64_t> found;
    platform::Fd file;
    {
        // Her own log, or root's copy of it, which her group reads: either is read as her.
        platform::ActingAsUser as_user(platform::invoking_user());
        if (platform::open_file_no_link(log.path.string(), kMaxLogBytes, file)) return found;
    }
    if (log.from > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(file.get(), static_cast<off_t>(log.from), SEEK_SET) < 0)
        return found;
    platform::LineReader lines(std::move(file), kMaxLogLine, kMaxLogBytes);
    for (size_t listed = 0; listed < kMaxListedFiles; ++listed) {
        const auto line = lines.next();
        if (!line) break;
        const auto logged = logged_file_of(*line);
        if (!logged) continue;
        const auto at = byte_address(logged->first, 0, card.sector_size);
        if (at && *at < card.length && card.length - *at >= length) found.push_back(*at);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// PhotoRec's report in the last carving folder, a file object a few lines long for each file it
// finished, says where on the card each began. A run stopped while PhotoRec still looked for the card's
// block size lists its first files there and nowhere in the log: only then is the report read, as her
// and never through a link. Whatever she adds to it only adds places that must agree.
constexpr uint64_t kMaxReportBytes = 64ull << 20;

std::vector<uint64_t> reported_places(const DeviceHandle& card, uint32_t length, const std::filesystem::path& session) {
    static constexpr std::string_view kName = "<filename>", kOffset = "img_offset='";
    std::vector<uint64_t> found;
    platform::ActingAsUser as_user(platform::invoking_user());
    const auto dirs = list_recovered_dirs(session);
    platform::Fd file;
    if (dirs.empty() || platform::open_file_no_link((dirs.back().path / "report.xml").string(), kMaxReportBytes, file))
        return found;
    platform::LineReader lines(std::move(file), kMaxLogLine, kMaxReportBytes);
    bool named = false;  // a file object's first byte run is where it began
    for (size_t listed = 0; listed < kMaxListedFiles;) {
        const auto line = lines.next();
        if (!line) break;
        if (line->find(kName) != std::string_view::npos) {
            named = true;
            continue;
        }
        const size_t at = line->find(kOffset);
        if (!named || at == std::string_view::npos) continue;
        named = false;
        ++listed;
        const std::string_view digits = line->substr(at + kOffset.size());
        const auto offset = lumivor::parse_decimal(digits.substr(0, digits.find('\'')), false);
        if (offset && *offset % 512 == 0 && *offset < card.length && card.length - *offset >= length)
            found.push_back(*offset);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// At most `n` of `all`, spread over them from the first to the last.
std::vector<uint64_t> spread(const std::vector<uint64_t>& all, size_t n) {
    if (all.size() <= n) return all;
    std::vector<uint64_t> some;
    for (size_t i = 0; i < n; ++i) some.push_back(all[i * (all.size() - 1) / (n - 1)]);
    return some;
}

std::optional<uint64_t> parse_number(std::string_view text, uint64_t most) {
    return lumivor::parse_decimal(text, false, most);
}

std::string new_nonce() {
    std::array<uint8_t, 16> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        throw std::runtime_error("getrandom failed");
    std::string hex;
    for (const uint8_t b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

}  // namespace

std::string card_sample_text(const CardSample& sample) {
    std::string text = fmt::format("v5;{};nonce={};grid={}x{}", sample.root_key ? "root" : "open", sample.nonce,
                                   sample.cell, sample.count);
    if (sample.rest_count) text += fmt::format(";rest={}+{}", sample.rest_from, sample.rest_count);
    for (size_t i = 0; i < sample.files.size(); ++i) text += fmt::format("{}{}", i ? "," : ";files=", sample.files[i]);
    return text + ";marks=" + sample.marks;
}

std::optional<CardSample> parse_card_sample(std::string_view text) {
    // The next section, which must be named `name`: its body, and text is what follows.
    auto section = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!text.starts_with(name)) return std::nullopt;
        text.remove_prefix(name.size());
        const size_t end = text.find(';');
        const std::string_view body = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && text.empty()) return std::nullopt;
        return body;
    };
    // "{a}{sep}{b}", both numbers within their bounds.
    auto pair = [](std::string_view body, char sep, uint64_t most_a, uint64_t most_b)
        -> std::optional<std::pair<uint64_t, uint64_t>> {
        const size_t at = body.find(sep);
        if (at == std::string_view::npos) return std::nullopt;
        const auto a = parse_number(body.substr(0, at), most_a), b = parse_number(body.substr(at + 1), most_b);
        if (!a || !b) return std::nullopt;
        return std::pair{*a, *b};
    };
    CardSample s;
    if (!section("v5")) return std::nullopt;
    if (section("root"))
        s.root_key = true;
    else if (!section("open"))
        return std::nullopt;
    const auto nonce = section("nonce=");
    if (!nonce || !is_hex(*nonce, 32)) return std::nullopt;
    s.nonce = std::string(*nonce);
    const auto grid = section("grid=");
    const auto cells = grid ? pair(*grid, 'x', UINT64_MAX, kMaxCardStretches) : std::nullopt;
    if (!cells || cells->first < kPlaceBytes || cells->first % kPlaceStep) return std::nullopt;
    std::tie(s.cell, s.count) = *cells;
    if (text.starts_with("rest=")) {
        const auto rest = pair(*section("rest="), '+', UINT64_MAX, kMaxRestPlaces);
        if (!rest || rest->second == 0) return std::nullopt;
        std::tie(s.rest_from, s.rest_count) = *rest;
    }
    if (text.starts_with("files=")) {
        for (std::string_view rest = *section("files="); !rest.empty() || s.files.empty();) {
            const size_t comma = rest.find(',');
            const auto offset = parse_number(rest.substr(0, comma), UINT64_MAX);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if ((comma != std::string_view::npos && rest.empty()) || !offset || s.files.size() == kMaxFilePlaces ||
                (!s.files.empty() && *offset <= s.files.back()))
                return std::nullopt;
            s.files.push_back(*offset);
        }
    }
    const auto marks = section("marks=");
    if (!marks || !text.empty() || marks->size() != (s.count + s.rest_count + s.files.size()) * kMarkDigits)
        return std::nullopt;
    for (size_t i = 0; i < marks->size(); i += kMarkDigits) {
        const std::string_view mark = marks->substr(i, kMarkDigits);
        if (mark != kNoMark && !is_hex(mark, kMarkDigits)) return std::nullopt;
    }
    s.marks = std::string(*marks);
    return s;
}

CardSample take_card_sample(const DeviceHandle& card) {
    CardSample s;
    s.root_key = platform::invoking_user().has_value();
    s.nonce = new_nonce();
    const auto key = place_key(s, true);
    // Root's key not to be had: the places are still the session's own, from the nonce alone.
    if (!key) s.root_key = false;
    auto whole_cells = [](uint64_t bytes) { return (bytes + kMinStride - 1) / kMinStride * kMinStride; };
    // Past 1 TiB the cells grow past kMaxStride rather than outgrow what a sample may hold.
    s.cell = std::max(std::clamp(whole_cells(card.length / kCardStretches), kMinStride, kMaxStride),
                      whole_cells(card.length / kMaxCardStretches + 1));
    s.count = cells_on(card.length, 0, s.cell);
    const PlaceKey k = key ? *key : *place_key(s, false);
    const auto places = places_of(s, k, card.length);
    PlaceReader reader(card, k);
    s.marks = marks_of(reader, places, tables_rule(card, places));
    return s;
}

void add_carved_places(const DeviceHandle& card, const std::filesystem::path& session, const CarvingLog& log,
                       CardSample& sample) {
    auto found = logged_places(card, kPlaceBytes, log);
    if (found.empty()) found = reported_places(card, kPlaceBytes, session);
    const auto key = place_key(sample, false);
    if (found.empty() || !key) return;
    // The marks of the places kept from before stay as they were taken.
    std::map<uint64_t, std::string> marks;
    const size_t first_file = sample.count + sample.rest_count;
    for (size_t i = 0; i < sample.files.size(); ++i)
        marks[sample.files[i]] = sample.marks.substr((first_file + i) * kMarkDigits, kMarkDigits);
    found.insert(found.end(), sample.files.begin(), sample.files.end());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    PlaceReader reader(card, *key);
    sample.files = spread(found, kMaxFilePlaces);
    sample.marks.resize(first_file * kMarkDigits);
    for (const uint64_t at : sample.files) {
        const auto kept = marks.find(at);
        sample.marks += kept != marks.end() ? kept->second : reader.mark(at).value_or(std::string(kNoMark));
    }
}

bool take_rest(const DeviceHandle& card, uint64_t from, std::chrono::steady_clock::duration budget, CardSample& sample) {
    const auto key = place_key(sample, false);
    if (!key) return false;
    const auto until = std::chrono::steady_clock::now() + budget;
    CardSample with = sample;
    with.rest_from = from / kPlaceStep * kPlaceStep;
    with.rest_count = std::min(cells_on(card.length, with.rest_from, kRestCell), kMaxRestPlaces);
    const bool whole = with.rest_count == cells_on(card.length, with.rest_from, kRestCell);
    CardSample rest_only;
    rest_only.rest_from = with.rest_from;
    rest_only.rest_count = with.rest_count;
    const auto places = places_of(rest_only, *key, card.length);
    PlaceReader reader(card, *key);
    const std::string marks = marks_of(reader, places, tables_rule(card, places), until);
    with.rest_count = marks.size() / kMarkDigits;
    const size_t grid = sample.count * kMarkDigits, old_rest = sample.rest_count * kMarkDigits;
    with.marks = sample.marks.substr(0, grid) + marks + sample.marks.substr(grid + old_rest);
    sample = std::move(with);
    return whole && sample.rest_count == places.size();
}

std::optional<std::vector<uint64_t>> sample_places(const CardSample& sample, uint64_t card_bytes) {
    const auto key = place_key(sample, false);
    if (!key || sample.count > cells_on(card_bytes, 0, sample.cell) ||
        sample.rest_count > cells_on(card_bytes, sample.rest_from, kRestCell))
        return std::nullopt;
    return places_of(sample, *key, card_bytes);
}

void drop_rest(CardSample& sample) {
    sample.marks.erase(sample.count * kMarkDigits, sample.rest_count * kMarkDigits);
    sample.rest_from = sample.rest_count = 0;
}

CardMatch card_match(const DeviceHandle& card, const CardSample& sample) {
    const auto places = sample_places(sample, card.length);
    if (!places) return CardMatch::Differs;
    const auto key = place_key(sample, false);
    PlaceReader reader(card, *key);
    uint64_t marked = 0, compared = 0;
    for (size_t i = 0; i < places->size(); ++i) {
        const std::string_view was = std::string_view(sample.marks).substr(i * kMarkDigits, kMarkDigits);
        if (was == kNoMark) continue;
        ++marked;
        const auto now = reader.mark((*places)[i]);
        if (!now) continue;
        if (*now != was) return CardMatch::Differs;
        ++compared;
    }
    // Half the places marked, read again, tells; fewer than that may be a card that has begun to fail
    // since, or another one whose differences lie where nothing could be read.
    if (compared == 0 || compared * 2 < marked) return CardMatch::Unreadable;
    return CardMatch::Holds;
}

bool carved_places_hold(const DeviceHandle& card, const CardSample& sample) {
    if (sample.files.empty()) return true;
    CardSample files_only = sample;
    files_only.count = files_only.rest_count = 0;
    files_only.marks = sample.marks.substr((sample.count + sample.rest_count) * kMarkDigits);
    return card_match(card, files_only) != CardMatch::Differs;
}

namespace {

// What a disk is, apart from what it holds: the same fingerprint on the same basis, and the same size.
bool same_identity(const SessionIdentity& recorded, const DeviceIdentity& now) {
    return !recorded.fingerprint.empty() && recorded.fingerprint == now.fingerprint &&
           recorded.fingerprint_basis == now.fingerprint_basis && recorded.device_bytes != 0 &&
           recorded.device_bytes == now.device_bytes;
}

}  // namespace

CardMatch is_scanned_card(const SessionIdentity& recorded, const DeviceIdentity& now, const DeviceHandle& card,
                          bool sample_required) {
    if (!same_identity(recorded, now)) return CardMatch::Differs;
    if (recorded.card_sample.empty()) return sample_required ? CardMatch::Differs : CardMatch::Holds;
    const auto sample = parse_card_sample(recorded.card_sample);
    return sample ? card_match(card, *sample) : CardMatch::Differs;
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

    // A sample an earlier build took is no proof of which card it was, whoever reads it.
    const bool earlier_sample = !recorded.card_sample.empty() && !parse_card_sample(recorded.card_sample);
    bool seal_checked = false;
    std::optional<CardProblem> first;  // what is wrong with the disk under the name looked at first
    std::vector<DeviceIdentity> changed;     // disks alike whose sampled places read otherwise
    std::vector<DeviceIdentity> unreadable;  // disks alike too much of which cannot be read to tell
    std::vector<Candidate> found;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        Candidate c;
        c.name = name;
        std::optional<DeviceIdentity> id;
        std::string open_error;
        {
            CardAccess access(name);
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
            if (earlier_sample) return CardProblem{CardFault::Edited, std::string(kCardRecordEarlier), {}};
            // The one open of this disk is what is identified, checked and, when it is the card, read.
            auto& opened = access.opened();
            auto now = opened ? identify_open_device(access.path(), *opened) : lumivor::fail(opened.error());
            if (now) {
                id = std::move(*now);
                c.handle = std::move(*opened);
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
        if (const CardMatch match = is_scanned_card(recorded, *id, c.handle, c.as_root); match != CardMatch::Holds) {
            if (match == CardMatch::Unreadable)
                unreadable.push_back(std::move(*id));
            else if (same_identity(recorded, *id))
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
    // there. One that may be her failing card comes first.
    auto named = [](const std::vector<DeviceIdentity>& disks) {
        std::string shown;
        for (const auto& d : disks) shown += (shown.empty() ? "" : "、") + device_name_for_user(d.device);
        return shown;
    };
    if (!unreadable.empty())
        return CardProblem{CardFault::Unreadable, fmt::format(kTooUnreadable, named(unreadable)), std::move(unreadable.front())};
    if (!changed.empty())
        return CardProblem{CardFault::Changed, fmt::format(kNotAsScanned, named(changed)), std::move(changed.front())};
    if (first) return *first;
    return CardProblem{CardFault::Missing, "找不到这张卡", {}};
}

}  // namespace salvor
