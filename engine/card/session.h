#pragma once
// A scan's session folder and the record of which card it read. Every later step (resume, organize,
// preview, export) and the desktop shell find the scan's results through the folder, and check the card
// now inserted against the identity recorded in session.json before they touch it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "engine/card/device.h"
#include "platform/asuser.h"

namespace salvor {

// ---- Device identity ----

// A card as the engine tells it from any other: as identified now, as a session recorded it, and as an
// export's destination checks compare it.
struct DeviceIdentity {
    std::string device;                  // the path exactly as given
    std::string device_kind;             // "physical" or "image"
    std::optional<uint32_t> disk_number; // N of \\.\PhysicalDriveN
    uint64_t device_bytes = 0;
    std::string fingerprint;             // 8 lower-case hex digits; also ends the session folder's name
    std::string fingerprint_basis;       // "serial:<serial>" or "layout"
    std::string disk_hash;               // "dk-" + 16 lower-case hex digits
};

// Put in front of the basis before the disk hash is taken. Stored disk hashes were made with it, so it
// never changes.
inline constexpr std::string_view kDiskHashDomain = "lumivor-diskid-1|";
static_assert(kDiskHashDomain.size() == 17);

// The number after "physicaldrive" (any case) anywhere in the path; only the text is examined.
std::optional<uint32_t> disk_number_from_path(std::string_view path);

// The disk number of a device path: disk_number_from_path, else, for a block device of a whole disk
// given by its /dev path, that disk's place in the machine's disk table.
std::optional<uint32_t> device_disk_number(const std::string& path);

struct LayoutPartition {
    uint64_t start_lba = 0;
    uint64_t sectors = 0;
    std::string type;
};

// "cap:{bytes}|ss:{sector size}" and "|{start}:{sectors}:{type}" per partition in table order.
std::string layout_basis(uint64_t device_bytes, uint32_t sector_size, const std::vector<LayoutPartition>& parts);

// Fills fingerprint and disk_hash from a basis text.
void apply_basis(DeviceIdentity& id, std::string_view basis);

// The basis an open device is known by: "serial:{serial}" when the serial it reports is not blank, else
// its layout basis from the partition table read of it (`table`, an error counting as no partitions).
std::string identity_basis(const DeviceHandle& handle, const lumivor::Result<std::vector<PartitionEntry>>& table,
                           const std::string& serial);

// The 8 hex digits of a basis, as DeviceIdentity::fingerprint.
std::string fingerprint_of(std::string_view basis);

// The identity of the device at `path`, open as `handle`. Error: "读不出这张卡的容量…" for a device of no
// length. Only the partition table is read.
lumivor::Result<DeviceIdentity> identify_open_device(const std::string& path, const DeviceHandle& handle);

// identify_open_device of the device at `path`, opened for `why` (open_device_read): its open error as it
// is. `why` Layout identifies a disk that is only compared with the card.
lumivor::Result<DeviceIdentity> identify_device(const std::string& path, OpenFor why = OpenFor::Contents);

// What an elevated engine opens to read the card a user's session names: a disk of the disk table by the
// name the system gives it, which open_device opens with root's rights (platform::open_card); anything
// else (an image file) with the user's own, so the kernel decides what she may read whatever a link of
// hers does between a check and the open. A device the open refuses (a disk in use: the system's, one
// with a file system mounted, swap, RAID or LVM; a block device that is no whole disk of the list) is
// refused here with the open's reason: the page never offers it, and reading it against a session she
// wrote would tell her, a verdict at a time, what lies on it. An image is read as her while this lives.
class CardAccess {
public:
    explicit CardAccess(const std::string& device);
    // The name the card is opened by: a disk's block device, or the name given.
    const std::string& path() const { return path_; }
    // The card's one open here, for every read of it: the handle, or the open's words of why not.
    lumivor::Result<DeviceHandle>& opened() { return opened_; }
    // Why the card may not be read; empty when it may (it may still have failed to open).
    const std::string& refusal() const { return refusal_; }
    // The card is read with root's rights for a user: what she wrote must not aim those reads.
    bool for_user_as_root() const;

private:
    std::string path_;
    std::string refusal_;
    bool disk_ = false;
    // Taken on before the open, so that an image is opened as her.
    std::optional<platform::ActingAsUser> as_user_;
    lumivor::Result<DeviceHandle> opened_ = lumivor::fail(std::string());
};

// ---- Session folder ----

// The lines of PhotoRec's log one run wrote: the log, wherever the scan keeps it, from byte `from` on
// (PhotoRec adds to a log it finds).
struct CarvingLog {
    std::filesystem::path path;
    uint64_t from = 0;
};

struct RunSummary {
    std::string engine;  // the PhotoRec path used
    double elapsed_sec = 0;
    bool canceled = false;
    uint64_t total_files = 0;
    uint64_t total_bytes = 0;
};

// session.json's text, line by line in its fixed layout; after disk_hash a "card_sample" line when
// `card_sample` is not empty, then a "card_seal" line when `card_seal` is not empty.
std::string session_json_text(const std::string& session_id, const DeviceIdentity& id, bool organize_flow,
                              const std::optional<RunSummary>& summary,
                              const std::optional<std::string>& recovered_dir, std::string_view card_seal = {},
                              std::string_view card_sample = {});

// Writes <folder>/session.json whole (created_at from the clock now, recovered_dir from the folder),
// with the content sample of the card: taken of the card under id.device at the first write
// (take_card_sample), and at every later write the sample recorded before, with the places of files
// PhotoRec carved since added (add_carved_places, from the lines of `log`, when given) and, for a run
// that stopped before the card's end at byte `unread_from`, the places from there on (take_rest), while
// that card still holds the places of files carved before. Run as root for a user, it seals the record
// (card_seal_now). Error: "写 session.json 失败: {}".
lumivor::Result<std::monostate> write_session_json(const std::filesystem::path& folder, const std::string& session_id,
                                                   const DeviceIdentity& id, bool organize_flow,
                                                   const std::optional<RunSummary>& summary,
                                                   const std::optional<CarvingLog>& log = std::nullopt,
                                                   std::optional<uint64_t> unread_from = std::nullopt);

// The identity as read back from session.json: the card's as the scan recorded it, and the session's own.
struct SessionIdentity : DeviceIdentity {
    std::string session_id;
    bool organize_flow = false;  // the session's products go through the organize step
    std::string card_sample;     // what the scan found on the card (card_sample_text); empty when none
    std::string card_seal;       // root's seal of the record (card_seal_now); empty when none
};

// session.json lies in her folder, where she may edit it: naming another disk there must not make root
// compare her files with that disk. A scan run as root for her seals the card it identified with an
// HMAC under root's own key, over the user, the session id, every member of the identity, the organize
// mark and the content sample; root later compares her files only with a card whose record carries
// that seal.
// The seal for the user root works for now; empty when the engine is not root working for a user.
std::string card_seal_now(const std::string& session_id, const DeviceIdentity& id, bool organize_flow,
                          std::string_view card_sample);

enum class CardSeal {
    Root,          // root sealed it so, for the user root works for now
    EarlierBuild,  // root sealed it so, with the build before this one
    None,          // edited since, someone else's, or never sealed
};
CardSeal card_seal_of(const SessionIdentity& recorded);

// What she is told when root finds a card record it did not seal.
inline constexpr std::string_view kCardRecordEdited =
    "这次扫描的记录（session.json）被改动过，或者不是这台电脑的管理员身份扫描时留下的。为了不按改过的记录读卡，没有继续。请重新扫描这张卡。";
// What she is told of a record of the build before this one: it is hers and unchanged, but what it
// records of the card is no proof of which card it was.
inline constexpr std::string_view kCardRecordEarlier =
    "这次扫描是用旧版本的恢复程序做的，新版本没法用它的记录确认插着的就是扫描的那张卡，所以没有按这份记录读卡。"
    "扫描出的文件都还留在原处，没有删掉任何东西。请把卡插好，重新扫描一次，再用新的扫描结果恢复。";
// The refusal for a record whose seal is not Root's.
std::string_view card_record_refusal(CardSeal seal);

// Errors: "读不到 {path}（这不像一个 session 目录）: {}", the JSON reader's refusals naming the file,
// "session.json 缺少 device 字段".
lumivor::Result<SessionIdentity> read_session_json(const std::filesystem::path& folder);

struct RecoveredDir {
    uint32_t number = 0;  // 0 for "recovered", N for "recovered.N"
    std::filesystem::path path;
};

// PhotoRec's output folders of a session, "recovered" first, then "recovered.N" by ascending N. Only real
// folders count: a link under such a name is passed over, so nothing that later walks, exports or cleans
// these folders is led outside the session. Never fails; an unreadable folder lists nothing.
std::vector<RecoveredDir> list_recovered_dirs(const std::filesystem::path& folder);
std::vector<std::filesystem::path> find_recovered_dirs(const std::filesystem::path& folder);

// The source card of an export that has identified the card now inserted.
DeviceIdentity load_session_identity(const std::string& device_path, const std::filesystem::path& folder,
                                     const DeviceIdentity& current);

// The source card of an export that works from the session's record alone: under the name it has now
// when a disk is that card (open_scanned_card), else as recorded.
DeviceIdentity current_card_identity(const SessionIdentity& recorded);

struct NewSession {
    std::filesystem::path folder;  // <root>/<session_id>
    std::string session_id;        // the id asked for, or a numbered variant when that name was taken
};

// Creates a fresh session folder and its "engine" subfolder under `root` (created with its parents when
// missing). A folder is never shared: when <root>/<session_id> already exists (two scans of one card in
// the same second), the id gets "_2", "_3", ... before its last "-" part, so it still ends in the
// fingerprint. Error: the system's error text.
lumivor::Result<NewSession> create_session_folder(const std::filesystem::path& root, const std::string& session_id);

// Refuses a sessions root that lies on the card being scanned (on its disk, or on the very block device
// given as the card): the scan writes PhotoRec's products there and would overwrite what it is trying
// to recover. A root whose volume cannot be placed on the card passes.
// Error: "会话目录不能放在正在扫描的这张卡上：{root}\n\n…".
lumivor::Result<std::monostate> check_sessions_root_off_card(const std::filesystem::path& root, const DeviceIdentity& card);

// The id a taken session folder name falls back to: "_{n}" inserted before the last "-".
std::string numbered_session_id(const std::string& session_id, unsigned n);

}  // namespace salvor
