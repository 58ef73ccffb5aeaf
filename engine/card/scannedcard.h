#pragma once
// The one place that finds, checks and opens the card a session names. Resume, organize and export all
// come here, so that "the same card" means one thing everywhere.
//
// A camera formats every card of one size alike: the same capacity, partition table, volume id and
// label, so identity alone cannot tell two of them apart. What tells them apart is what they hold. The
// scan therefore records marks of places of the card (the content sample, sealed by root with the
// rest of session.json): places over the whole card, taken when the scan first opens it, places past
// where a stopped scan read, and places where PhotoRec carved files. A disk is the scanned card only
// when every one of those places that reads still reads as recorded. The check reads those places and nothing else of a disk, and answers only
// "the same" or "not the same".
#include <chrono>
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

// Root's sample of the card a scan read, taken from that card alone and sealed with the session. Its
// places are 4 KiB each: one at a spot of its own in every `cell` bytes over the whole card (the grid),
// one in every kRestCell bytes past where a stopped scan read (the rest, which a resume will carve), and
// where PhotoRec carved files. Where a grid or rest place lies within its cell is drawn from a key only
// root holds (for a scan root ran for her) and the session's nonce, so no file she can read names it and
// a card made to differ between the places cannot be made. Each place keeps a mark of its own, under
// the same key: a place that could not be read, or lies in the card's own tables, keeps none and is not
// compared, so a bad block is neither agreement nor disagreement.
struct CardSample {
    bool root_key = false;  // places and marks under root's key; else under the nonce alone
    std::string nonce;      // 32 hex digits, new for each session
    uint64_t cell = 0;      // the grid: a place in each of `count` cells of this size from the card's start
    uint64_t count = 0;
    uint64_t rest_from = 0;  // the rest: a place in each of `rest_count` cells of kRestCell bytes from here
    uint64_t rest_count = 0;
    std::vector<uint64_t> files;  // byte offsets of carved places, ascending
    // kMarkDigits hex digits for each place, grid first, then the rest, then the files; kNoMark where the
    // place is not compared.
    std::string marks;
};

// The rest's places lie at most two cells apart, so that a change of 2 MB anywhere past the stop meets
// one of them whatever it holds.
inline constexpr uint64_t kRestCell = 244 * 4096;
inline constexpr size_t kMarkDigits = 8;
inline constexpr std::string_view kNoMark = "--------";

// Bounds of a sample, whoever wrote it: a grid and a rest of cards up to 512 GiB and more.
inline constexpr uint64_t kMaxCardStretches = 1 << 18;
inline constexpr uint64_t kMaxRestPlaces = 1 << 19;
inline constexpr size_t kMaxFilePlaces = 1024;

// "v5;{root|open};nonce={hex};grid={cell}x{count}", then ";rest={from}+{count}" when there is a rest,
// ";files={offset},..." when files were carved, and ";marks={marks}".
std::string card_sample_text(const CardSample& sample);
// Nothing for a text that is not such a sample within the bounds above (an earlier build's among them).
std::optional<CardSample> parse_card_sample(std::string_view text);

// The grid of the open card, with a new nonce: some thousands of places, at most 4 MiB apart.
CardSample take_card_sample(const DeviceHandle& card);

// Adds to `sample` the places of the card where the lines of `log` (what this run of PhotoRec added to
// it) say files began, or, when they name none (a run stopped while PhotoRec looked for the block
// size), where the report of the last carving folder of `session` says so; spread over them up to
// kMaxFilePlaces, with their marks taken anew from the card. Call it only on a card that holds
// `sample`'s carved places (carved_places_hold): a place added only ever adds to what must agree.
void add_carved_places(const DeviceHandle& card, const std::filesystem::path& session, const CarvingLog& log,
                       CardSample& sample);

// Replaces the rest of `sample` with one from byte `from` to the card's end, read in order for at most
// `budget`: a slow reader's rest covers what it could read by then. False when it had to stop short.
bool take_rest(const DeviceHandle& card, uint64_t from, std::chrono::steady_clock::duration budget,
               CardSample& sample);

// Where each place of `sample` begins on a card of `card_bytes` bytes: grid, rest, then files, as the
// marks are kept. Nothing where the key they were drawn under cannot be had here, or the grid or the
// rest does not fit on such a card.
std::optional<std::vector<uint64_t>> sample_places(const CardSample& sample, uint64_t card_bytes);

// Takes the rest out of `sample`, marks and all.
void drop_rest(CardSample& sample);

enum class CardMatch {
    Holds,       // every place read both times agrees, and enough of them were read to tell
    Differs,     // a place read both times reads otherwise (or the sample cannot be checked here)
    Unreadable,  // nothing disagrees, but too many places cannot be read to tell
};

// Whether the card holds `sample` as recorded.
CardMatch card_match(const DeviceHandle& card, const CardSample& sample);
// Whether no carved place of `sample` that reads now reads otherwise (true when it has none).
bool carved_places_hold(const DeviceHandle& card, const CardSample& sample);

// Whether the card identified now as `now`, open as `card`, is the one `recorded` names: the same
// fingerprint on the same basis and the same size, and the sample recorded at the scan reading the same.
// A record without a sample is only taken on identity when `sample_required` is false (an engine that
// reads nothing a user could not read herself).
CardMatch is_scanned_card(const SessionIdentity& recorded, const DeviceIdentity& now, const DeviceHandle& card,
                     bool sample_required);

// What she reads when a disk is there but is not the card the scan read.
inline constexpr std::string_view kNotScannedCard = "插着的这张卡不是扫描的那张";

// What she reads of disks that are as the scanned card was identified (one size, one layout) but whose
// sampled places do not read as recorded, {} naming those disks: all that can be known.
inline constexpr std::string_view kNotAsScanned =
    "{} 和扫描的那张卡一样大、格式也一样，但卡上有几处内容和扫描时记下的不一样：要么它是另一张一样的卡，"
    "要么它就是扫描的那张卡，只是扫描之后又被写过（比如又拍了照片、存进了文件）。为了不读错卡，没有读它上面的文件。"
    "请插回扫描的那张卡再试；如果插着的就是那张卡，请重新扫描它。";

// What she reads of disks alike of which too many places cannot be read to tell, {} naming them.
inline constexpr std::string_view kTooUnreadable =
    "{} 和扫描的那张卡一样大、格式也一样，但卡上太多地方读不出来（卡可能坏了、有很多坏块，或者没插好），"
    "没法确认它就是扫描的那张卡。为了不读错卡，没有读它上面的文件。"
    "请把卡拔下来重新插好再试；如果还是这样，这张卡可能正在损坏，请尽快找专业的数据恢复服务。";

enum class CardFault {
    Missing,   // nothing answers under the card's name and no other disk is it
    NotSame,   // a disk is there, but another card than the scanned one
    Changed,   // a disk alike is there, not as the scan found the card (kNotAsScanned)
    Several,   // more than one disk holds what the scan found: hers to tell apart
    Refused,   // the disk may not be read (in use, not hers)
    Edited,    // the record is not as root sealed it
    Unreadable,  // a disk alike is there, too much of it unreadable to tell whether it is the card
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
