#pragma once
// The one place that finds, checks and opens the card a session names. Resume, organize and export all
// come here, so that "the same card" means one thing everywhere.
//
// A camera formats every card of one size alike: the same capacity, partition table, volume id and
// label, so identity alone cannot tell two of them apart. What tells them apart is what they hold. The
// scan therefore records digests of a few places of the card where it found files (the content sample,
// sealed by root with the rest of session.json), and a disk is the scanned card only when those places
// still read as recorded. The check reads those places and nothing else of a disk, and answers only
// "the same" or "not the same".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/card/session.h"
#include "engine/card/winio.h"

namespace salvor {

// One place of the card: `length` bytes at byte `offset`, and the first 32 hex digits of their SHA-256.
struct CardPlace {
    uint64_t offset = 0;
    uint32_t length = 0;
    std::string digest;
};

// Bounds of a sample, whoever wrote it: few places, each small, so checking a disk costs little.
inline constexpr size_t kMaxCardPlaces = 8;
inline constexpr uint32_t kCardPlaceBytes = 4096;
inline constexpr uint32_t kMaxCardPlaceBytes = 64 * 1024;

// "{offset}+{length}={digest}" for each place, joined by ";".
std::string card_sample_text(const std::vector<CardPlace>& places);
// Nothing for a text that is not such a list within the bounds above.
std::optional<std::vector<CardPlace>> parse_card_sample(std::string_view text);

// Digests places of the open card for a session folder's carved files: the card's bytes where the heads
// of a few of the files (the first found, and some spread over the rest) lie on it. Without a file that
// can be placed, the first 64 KiB of the disk and of each partition (its file system's own tables).
// `from_files`, when given, tells which of the two it is.
std::vector<CardPlace> take_card_sample(const DeviceHandle& card, const std::filesystem::path& session,
                                        bool* from_files = nullptr);

// Whether the card holds `places` as recorded: every place of its tables (longer than a file's head
// place), and at least half of the places where files were found, since a card written since the scan
// is still that card, while another card alike holds none of its files. False for an empty list.
bool card_holds(const DeviceHandle& card, const std::vector<CardPlace>& places);

// Whether the card identified now as `now`, open as `card`, is the one `recorded` names: the same
// fingerprint on the same basis and the same size, and the sample recorded at the scan reading the same.
// A record without a sample is only taken on identity when `sample_required` is false (an engine that
// reads nothing a user could not read herself).
bool is_scanned_card(const SessionIdentity& recorded, const DeviceIdentity& now, const DeviceHandle& card,
                     bool sample_required);

// What she reads when a disk is there but is not the card the scan read.
inline constexpr std::string_view kNotScannedCard = "插着的这张卡不是扫描的那张";

enum class CardFault {
    Missing,   // nothing answers under the card's name and no other disk is it
    NotSame,   // a disk is there, but not the scanned card
    Several,   // more than one disk holds what the scan found: hers to tell apart
    Refused,   // the disk may not be read (in use, not hers)
    Edited,    // the record is not as root sealed it
};

struct CardProblem {
    CardFault fault = CardFault::Missing;
    std::string text;    // the reason, in Chinese; for NotSame just the bare words of kNotScannedCard
    DeviceIdentity now;  // for NotSame, the disk as identified now
};

struct ScannedCard {
    DeviceIdentity identity;  // as identified now; device is the name it has now
    DeviceHandle handle;      // open for reading
    bool as_root = false;     // read with root's rights for a user
};

// The card of `recorded`, checked and open. `device`, when given, is the only disk looked at (a resume
// is told which disk to read); otherwise the recorded name first, then, when it is gone or holds another
// card, every attached disk alike, each checked by its content. Only the checked places of a disk that
// is not the card are ever read.
lumivor::Result<ScannedCard, CardProblem> open_scanned_card(const SessionIdentity& recorded,
                                                            const std::optional<std::string>& device = std::nullopt);

}  // namespace salvor
