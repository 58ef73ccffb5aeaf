#include "engine/card/scannedcard.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// The stretches: at least this far apart, and as many as kCardStretches where the card is large enough
// for that, yet never further apart than kMaxStride, so that every photo of a few MB holds one. The
// sample is read before PhotoRec starts, in small reads spread over the card: 4 KiB in every 256 KiB
// or more adds at most 1/64 to what the scan of a small card reads.
constexpr uint64_t kMinStride = 256 << 10;
constexpr uint64_t kMaxStride = 4 << 20;
constexpr uint64_t kCardStretches = 4096;
// Bytes of each place: one read of a card however it is made; what a sample may say, at most.
constexpr uint32_t kPlaceBytes = 4096;
constexpr uint64_t kMaxPlaceBytes = 64 << 10;
// PhotoRec lists each carved file in a line of a few dozen bytes; this many of them are looked at in
// all, and no log longer than PhotoRec writes for any card.
constexpr size_t kMaxListedFiles = 200000;
constexpr uint64_t kMaxLogBytes = 4ull << 30;
constexpr size_t kMaxLogLine = 4096;

bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool skipped(const CardSample& sample, uint64_t k) {
    return std::any_of(sample.skipped.begin(), sample.skipped.end(),
                       [&](const auto& run) { return run.first <= k && k <= run.second; });
}

// The digest of `length` bytes at each of `offsets` in turn; nothing where the card does not hold one of
// them whole.
std::optional<std::string> digest_of_places(const DeviceHandle& card, uint32_t length,
                                            const std::function<bool(const std::function<bool(uint64_t)>&)>& offsets) {
    Sha256 hash;
    std::vector<uint8_t> buffer(std::max<uint32_t>(length, card.sector_size));
    const bool whole = offsets([&](uint64_t offset) {
        if (offset >= card.length || card.length - offset < length) return false;
        uint64_t got = 0;
        auto read = read_at_each(card, card.sector_size, offset, length, buffer, [&](std::span<const uint8_t> bytes) {
            hash.update(bytes);
            got += bytes.size();
        });
        return read && got == length;
    });
    if (!whole) return std::nullopt;
    return to_hex(hash.finish());
}

std::optional<std::string> stretches_digest(const DeviceHandle& card, const CardSample& sample) {
    return digest_of_places(card, sample.length, [&](const std::function<bool(uint64_t)>& place) {
        for (uint64_t k = 0; k < sample.count; ++k)
            if (!skipped(sample, k) && !place(k * sample.stride)) return false;
        return true;
    });
}

std::optional<std::string> files_digest(const DeviceHandle& card, const CardSample& sample) {
    return digest_of_places(card, sample.length, [&](const std::function<bool(uint64_t)>& place) {
        return std::all_of(sample.files.begin(), sample.files.end(), place);
    });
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

}  // namespace

std::string card_sample_text(const CardSample& sample) {
    std::string text = fmt::format("grid={}x{}+{}={}", sample.stride, sample.count, sample.length, sample.stretches_digest);
    for (size_t i = 0; i < sample.skipped.size(); ++i)
        text += fmt::format("{}{}-{}", i ? "," : ";skip=", sample.skipped[i].first, sample.skipped[i].second);
    for (size_t i = 0; i < sample.files.size(); ++i) text += fmt::format("{}{}", i ? "," : ";files=", sample.files[i]);
    if (!sample.files.empty()) text += "=" + sample.files_digest;
    return text;
}

std::optional<CardSample> parse_card_sample(std::string_view text) {
    // Splits `text` at the first `sep`: what comes before it, and text is what follows.
    auto cut = [](std::string_view& text, char sep) -> std::optional<std::string_view> {
        const size_t at = text.find(sep);
        if (at == std::string_view::npos) return std::nullopt;
        const std::string_view before = text.substr(0, at);
        text.remove_prefix(at + 1);
        return before;
    };
    auto section = [&](std::string_view name) -> std::optional<std::string_view> {
        if (!text.starts_with(name)) return std::nullopt;
        text.remove_prefix(name.size());
        const size_t end = text.find(';');
        const std::string_view body = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && text.empty()) return std::nullopt;
        return body;
    };
    CardSample s;
    auto grid = section("grid=");
    if (!grid) return std::nullopt;
    const auto stride = cut(*grid, 'x'), count = cut(*grid, '+'), length = cut(*grid, '=');
    if (!stride || !count || !length || !is_digest(*grid)) return std::nullopt;
    const auto st = parse_number(*stride, UINT64_MAX), n = parse_number(*count, kMaxCardStretches),
               len = parse_number(*length, kMaxPlaceBytes);
    if (!st || !n || !len || *st == 0 || *len == 0 || *st < *len) return std::nullopt;
    s.stride = *st;
    s.count = *n;
    s.length = static_cast<uint32_t>(*len);
    s.stretches_digest = std::string(*grid);
    if (auto runs = section("skip=")) {
        for (std::string_view rest = *runs; !rest.empty() || s.skipped.empty();) {
            const size_t comma = rest.find(',');
            std::string_view run = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (comma != std::string_view::npos && rest.empty()) return std::nullopt;
            const auto first = cut(run, '-');
            const auto a = first ? parse_number(*first, s.count) : std::nullopt;
            const auto b = parse_number(run, s.count);
            if (!a || !b || *a > *b || *b >= s.count || s.skipped.size() == kMaxSkippedRuns ||
                (!s.skipped.empty() && *a <= s.skipped.back().second))
                return std::nullopt;
            s.skipped.emplace_back(*a, *b);
        }
    }
    if (auto files = section("files=")) {
        const size_t eq = files->rfind('=');
        if (eq == std::string_view::npos || !is_digest(files->substr(eq + 1))) return std::nullopt;
        s.files_digest = std::string(files->substr(eq + 1));
        for (std::string_view rest = files->substr(0, eq); !rest.empty() || s.files.empty();) {
            const size_t comma = rest.find(',');
            const auto offset = parse_number(rest.substr(0, comma), UINT64_MAX);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if ((comma != std::string_view::npos && rest.empty()) || !offset || s.files.size() == kMaxFilePlaces ||
                (!s.files.empty() && *offset <= s.files.back()))
                return std::nullopt;
            s.files.push_back(*offset);
        }
    }
    if (!text.empty()) return std::nullopt;
    return s;
}

CardSample take_card_sample(const DeviceHandle& card) {
    CardSample s;
    s.length = kPlaceBytes;
    auto whole_strides = [](uint64_t bytes) { return (bytes + kMinStride - 1) / kMinStride * kMinStride; };
    // Past 1 TiB the stretches part further than kMaxStride rather than outgrow what a sample may hold.
    s.stride = std::max(std::clamp(whole_strides(card.length / kCardStretches), kMinStride, kMaxStride),
                        whole_strides(card.length / kMaxCardStretches + 1));
    s.count = card.length < s.length ? 0 : (card.length - s.length) / s.stride + 1;
    const auto tables = file_system_tables(card);
    for (uint64_t k = 0; k < s.count; ++k) {
        if (!touches_tables(tables, k * s.stride, s.length)) continue;
        if (!s.skipped.empty() && s.skipped.back().second + 1 == k)
            s.skipped.back().second = k;
        else if (s.skipped.size() < kMaxSkippedRuns)
            s.skipped.emplace_back(k, k);
    }
    s.stretches_digest = stretches_digest(card, s).value_or(std::string());
    return s;
}

void add_carved_places(const DeviceHandle& card, const std::filesystem::path& session, const CarvingLog& log,
                       CardSample& sample) {
    auto found = logged_places(card, sample.length, log);
    if (found.empty()) found = reported_places(card, sample.length, session);
    if (found.empty()) return;
    found.insert(found.end(), sample.files.begin(), sample.files.end());
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    CardSample with = sample;
    with.files = spread(found, kMaxFilePlaces);
    if (auto digest = files_digest(card, with)) {
        with.files_digest = std::move(*digest);
        sample = std::move(with);
    }
}

bool card_holds(const DeviceHandle& card, const CardSample& sample) {
    uint64_t left_out = 0;
    for (const auto& [first, last] : sample.skipped) left_out += last - first + 1;
    if (sample.count <= left_out && sample.files.empty()) return false;
    if (sample.count > left_out && stretches_digest(card, sample) != sample.stretches_digest) return false;
    return carved_places_hold(card, sample);
}

bool carved_places_hold(const DeviceHandle& card, const CardSample& sample) {
    return sample.files.empty() || files_digest(card, sample) == sample.files_digest;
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
    const auto sample = parse_card_sample(recorded.card_sample);
    return sample && card_holds(card, *sample);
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
    std::vector<DeviceIdentity> changed;  // disks alike whose sampled places read otherwise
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
