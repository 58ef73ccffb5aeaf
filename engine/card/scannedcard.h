#pragma once
// The one place that finds, checks and opens the card a session names. Resume, organize and export all
// come here, so that "the same card" means one thing everywhere.
//
// A camera formats every card of one size alike: the same capacity, partition table, volume id and
// label, so identity alone cannot tell two of them apart. What tells them apart is what they hold. The
// scan therefore records digests of a few places of the card (the content sample, sealed by root with
// the rest of session.json): stretches spread over the whole card that hold data, chosen by the engine
// itself at the first scan, and places where PhotoRec carved files. A disk is the scanned card only when
// those places still read as recorded. The check reads those places and nothing else of a disk, and
// answers only "the same" or "not the same".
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

// Bounds of a sample, whoever wrote it: few places, each small, so checking a disk costs little. A
// place's length tells what it is: kCardPlaceBytes where a file was carved, kCardStretchBytes for a
// stretch of the engine's own choice (an earlier build's card tables were longer still).
inline constexpr size_t kMaxCardPlaces = 16;
inline constexpr uint32_t kCardPlaceBytes = 4096;
inline constexpr uint32_t kCardStretchBytes = 8192;
inline constexpr uint32_t kMaxCardPlaceBytes = 64 * 1024;

// "{offset}+{length}={digest}" for each place, joined by ";".
std::string card_sample_text(const std::vector<CardPlace>& places);
// Nothing for a text that is not such a list within the bounds above.
std::optional<std::vector<CardPlace>> parse_card_sample(std::string_view text);

// The engine's own stretches of the open card: in each eighth of it, the first of a few places spread
// over it that holds data (not one byte repeated) unlike every stretch taken before. A card that
// agrees with the scanned one only in part (where a scan stopped early had been) fails some of them.
std::vector<CardPlace> take_card_stretches(const DeviceHandle& card);

// Adds to `places`, up to the bounds above, places of files PhotoRec carved from the open card into the
// session folder: those the lines of `log` list (what this run added to it), looked for where the log
// says it read them, each taken only where the card holds the carved file's head, outside the file
// system's own tables, and where it joins the sample as a stretch does (data, a digest of its own). A
// name of her folders the log does not list is never looked at.
void add_carved_places(const DeviceHandle& card, const std::filesystem::path& session, const CarvingLog& log,
                       std::vector<CardPlace>& places);

// Whether the card holds `places` as recorded: at least half of the stretches, and at least half of the
// places where files were carved (an earlier build's table places, all). False for an empty list.
bool card_holds(const DeviceHandle& card, const std::vector<CardPlace>& places);

// Whether the card identified now as `now`, open as `card`, is the one `recorded` names: the same
// fingerprint on the same basis and the same size, and the sample recorded at the scan reading the same.
// A record without a sample is only taken on identity when `sample_required` is false (an engine that
// reads nothing a user could not read herself).
bool is_scanned_card(const SessionIdentity& recorded, const DeviceIdentity& now, const DeviceHandle& card,
                     bool sample_required);

// What she reads when a disk is there but is not the card the scan read.
inline constexpr std::string_view kNotScannedCard = "插着的这张卡不是扫描的那张";

// What she reads of disks that are as the scanned card was identified (one size, one layout) but whose
// sampled places do not read as recorded, {} naming those disks: all that can be known.
inline constexpr std::string_view kNotAsScanned =
    "{} 和扫描的那张卡一样大、格式也一样，但卡上有几处内容和扫描时记下的不一样：要么它是另一张一样的卡，"
    "要么它就是扫描的那张卡，只是扫描之后又被写过（比如又拍了照片、存进了文件）。为了不读错卡，没有读它上面的文件。"
    "请插回扫描的那张卡再试；如果插着的就是那张卡，请重新扫描它。";

enum class CardFault {
    Missing,   // nothing answers under the card's name and no other disk is it
    NotSame,   // a disk is there, but another card than the scanned one
    Changed,   // a disk alike is there, not as the scan found the card (kNotAsScanned)
    Several,   // more than one disk holds what the scan found: hers to tell apart
    Refused,   // the disk may not be read (in use, not hers)
    Edited,    // the record is not as root sealed it
};

struct CardProblem {
    CardFault fault = CardFault::Missing;
    std::string text;    // the reason, in Chinese; for NotSame just the bare words of kNotScannedCard
    DeviceIdentity now;  // for NotSame and Changed, the (first) disk checked, as identified now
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

// Whether `card`, which holds the sample of `recorded`, holds what PhotoRec carved into `session`, as
// `log` lists it, as well. A sample without a place of a carved file (the card was pulled before the scan's end, and only
// the engine's stretches were taken) cannot tell cards one camera formatted apart; the files carved
// from it can, by their heads where PhotoRec found them. True when the sample has such places, or no
// carved file of the session is listed and still there to compare.
bool holds_carved_files(const SessionIdentity& recorded, const DeviceHandle& card, const std::filesystem::path& session,
                        const std::filesystem::path& log);

}  // namespace salvor
