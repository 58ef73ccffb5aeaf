#pragma once
// The one place that finds, checks and opens the card a session names. Resume, organize and export all
// come here, so that "the same card" means one thing everywhere.
//
// A camera formats every card of one size alike: the same capacity, partition table, volume id and
// label, so identity alone cannot tell two of them apart. What tells them apart is what they hold. The
// scan therefore records digests of places of the card (the content sample, sealed by root with the
// rest of session.json): short stretches over the whole card, taken when the scan first opens it, and
// places where PhotoRec carved files. A disk is the scanned card only when every one of those places
// still reads as recorded. The check reads those places and nothing else of a disk, and answers only
// "the same" or "not the same".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/card/session.h"
#include "engine/card/winio.h"

namespace salvor {

// Root's sample of the card a scan read, taken from that card alone and sealed with the session: a
// short stretch every `stride` bytes over the whole card, so that no photo of a few MB lies between
// two, and the places where PhotoRec carved files, as the log of the run names them. Each part is
// kept as one digest over its bytes in order: a card is the scanned one only where every place
// agrees, and a part of no place compares nothing.
struct CardSample {
    uint64_t stride = 0;
    uint64_t count = 0;   // stretches, at 0, stride, 2 * stride, ...
    uint32_t length = 0;  // bytes of each stretch and each carved place
    // Stretch numbers [first, last] left out: in the card's own tables as the scan read them, where a
    // desktop that mounts the card may touch a flag.
    std::vector<std::pair<uint64_t, uint64_t>> skipped;
    std::string stretches_digest;  // SHA-256 of the stretches not left out, as 64 hex digits
    std::vector<uint64_t> files;   // byte offsets of carved places, ascending
    std::string files_digest;      // of their bytes; empty when there is none
};

// Bounds of a sample, whoever wrote it, so that checking a disk stays within a few seconds.
inline constexpr uint64_t kMaxCardStretches = 1 << 18;
inline constexpr size_t kMaxSkippedRuns = 64;
inline constexpr size_t kMaxFilePlaces = 1024;

// "grid={stride}x{count}+{length}={digest}", then ";skip={first}-{last},..." when stretches are left out
// and ";files={offset},...={digest}" when files were carved.
std::string card_sample_text(const CardSample& sample);
// Nothing for a text that is not such a sample within the bounds above (an earlier build's among them).
std::optional<CardSample> parse_card_sample(std::string_view text);

// The stretches of the open card, those in its tables left out: one every 4 MiB or closer, some
// thousands on a card of 64 GiB.
CardSample take_card_sample(const DeviceHandle& card);

// Adds to `sample` the places of the card where the lines of `log` (what this run of PhotoRec added to
// it) say files began, or, when they name none (a run stopped while PhotoRec looked for the block
// size), where the report of the last carving folder of `session` says so; spread over them up to
// kMaxFilePlaces, with their digest taken anew from the card. Call it only on a card that holds
// `sample`'s carved places (carved_places_hold): their digest is taken anew, and a place added only
// ever adds to what must agree.
void add_carved_places(const DeviceHandle& card, const std::filesystem::path& session, const CarvingLog& log,
                       CardSample& sample);

// Whether the card holds `sample` as recorded: every place reads as it did. False when the sample
// compares no place at all.
bool card_holds(const DeviceHandle& card, const CardSample& sample);
// Whether the places of carved files in `sample` read as recorded (true when it has none).
bool carved_places_hold(const DeviceHandle& card, const CardSample& sample);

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

}  // namespace salvor
