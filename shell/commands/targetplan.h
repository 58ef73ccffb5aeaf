#pragma once
// Where one recovery is saved: a target folder "本次恢复" and the hidden work folder ".lvwork" beside it
// (the scan's sessions root), on a volume that is not the card's. The planner picks the volume itself or
// checks the folder the user chose, creates the work folder and never the target. Its failure texts go
// to the page as they are; its findings go to the application log under "target".
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/runner/devicelist.h"

namespace shell {

inline constexpr const char* kCannotSaveHere = "这个位置无法保存文件，请换一个文件夹。";
inline constexpr const char* kNotOnCard = "请选择存储卡以外的位置。";
// The page takes these for a refused folder by their opening, that of kCannotSaveHere.
inline constexpr const char* kNameNotUtf8 =
    "这个位置无法保存文件：文件夹的名字里有无法识别的字符（不是 UTF-8 编码的文字）。请换一个文件夹，或给它改个名字。";
inline constexpr const char* kNameHasLineBreak =
    "这个位置无法保存文件：文件夹的名字里有换行符之类的控制字符。请换一个文件夹，或给它改个名字。";
// A chosen folder that is not there (deleted, renamed, or on a disk that was unplugged).
inline constexpr const char* kFolderGone =
    "这个位置无法保存文件：这个文件夹已经不在了（可能被删掉、改了名，或者它所在的盘被拔出了）。请重新选择一个文件夹。";
inline constexpr const char* kNotAFolder = "这个位置无法保存文件：选中的不是一个文件夹。请重新选择一个文件夹。";
// A folder on a volume the device list does not offer for saving: a network place, a disc, a memory disk.
inline constexpr const char* kNotALocalDisk =
    "这个位置无法保存文件：它不在本机的硬盘或移动硬盘上（可能是网络位置、光盘或内存盘）。请选择本机硬盘上的文件夹。";
// No private work folder could be made or taken there.
inline constexpr const char* kCannotMakeFolder =
    "这个位置无法保存文件：没法在这里新建文件夹（你没有这里的写入权限，或者这块盘是只读的）。请换一个你自己的文件夹。";
// The scan's own check refuses a disk it cannot tell from the card: one of the card's exact capacity
// (without a serial number on both, which the device list does not say) could be the card itself.
inline constexpr const char* kLikeTheCard =
    "这个位置无法保存文件：它所在的盘和要恢复的卡容量一模一样，没法确认它不是那张卡，开始扫描时也会被拒绝。"
    "请换一块容量不同的盘上的文件夹。";
inline constexpr uint64_t kLeastFree = 1073741824;  // 1 GiB: a volume with less is refused

struct TargetPlan {
    std::string target;
    std::string work;
    std::string parent;
    std::string volume_root;  // the mount point
    std::string volume;       // the letter and a colon, "D:"
    std::optional<uint32_t> disk;
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t estimate = 0;
    bool tight = false;
    // The folders this plan created, oldest first (the work folder, in automatic mode the folder holding
    // it): the program's to take away again while nothing uses them. Not part of the plan's JSON.
    std::vector<std::string> made;
};

using PlanResult = lumivor::Result<TargetPlan>;  // the plan, or the failure text

// What the planner needs of the world besides the device list.
struct PlanSetting {
    // The user's home folder: on its volume the automatic base is <home>/Lumivor恢复, not <root>/Lumivor恢复.
    std::string home;
    // Who may own a work folder besides root: the user running the shell.
    uid_t user = 0;
    long pid = 0;  // names the target when "本次恢复" up to "(999)" are all taken
    // The sizes of the listed disks by number, to pass over a disk the scan's check would refuse.
    std::map<uint32_t, uint64_t> disk_sizes;
    std::function<void(std::string_view category, std::string_view message)> log;
};

// Planning makes the work folder ".lvwork" (mode 0700 whatever the umask, so that nobody else can plant
// what a root engine reads or writes there) and in automatic mode the folder "Lumivor恢复" holding it,
// and never the target. A refused plan leaves nothing it made behind, nor does a volume tried and
// passed over; an existing work folder must be a real folder owned by root or the user that nobody
// else may write to (one the user's umask of 002 left group-writable is made theirs alone again).

// Without a parent the planner picks the volume (automatic mode).
PlanResult plan_target_core(const std::optional<std::string>& parent, uint64_t source_size,
                            std::optional<uint32_t> source_disk, const std::vector<CandidateVolume>& volumes,
                            const PlanSetting& setting);

// The re-check before a scan: the target of an earlier plan stays the target while it is missing or empty.
PlanResult plan_target_in_parent(const std::string& target_path, uint64_t source_size,
                                 std::optional<uint32_t> source_disk, const std::vector<CandidateVolume>& volumes,
                                 const PlanSetting& setting);

nlohmann::json plan_to_json(const TargetPlan& plan);

// ---- The forms of the log lines --------------------------------------------------------------------

// Some(n) / None.
std::string optional_number(std::optional<uint32_t> n);
// "812 MB" below 1 GiB, else "62.2 GB".
std::string free_text(uint64_t bytes);

// The refusal of a place with less than kLeastFree free: it names the folder and what is left there, so
// that she can tell which place is full ("这个位置空间不足" begins it, as the page expects).
std::string not_enough_space(std::string_view folder, uint64_t free_bytes);

// The "scan" lines of plan_target: the success line, and the failure line with every candidate.
std::string plan_success_line(const TargetPlan& plan, std::optional<uint32_t> source_disk);
std::string plan_failure_line(const std::string& failure, std::optional<uint32_t> source_disk,
                              const std::optional<std::string>& parent, const std::vector<CandidateVolume>& volumes);

// ---- The planning commands on a fresh device list --------------------------------------------------

inline constexpr const char* kNoSuchCard = "没有找到这张存储卡，请重新选择。";

// plan_target: the device must be a disk of this list, as for a scan; plans for it with the parent
// (none: automatic), logs the outcome under "scan" and gives the plan or the failure text.
PlanResult plan_target_on(const nlohmann::json& list, const std::string& device,
                          const std::optional<std::string>& parent, const PlanSetting& setting);

// start_scan's re-check: the device must be a disk of this list; the earlier target (when given and not
// blank) is checked again, else the planner picks anew.
PlanResult recheck_on(const nlohmann::json& list, const std::string& device,
                      const std::optional<std::string>& target_path, const PlanSetting& setting);

// ---- What this run planned -------------------------------------------------------------------------

// The work folders and targets this program planned and the folders it exported to: only these are
// handed to a root engine as sessions roots, sessions and destinations.
//
// A plan's work folder is left behind when the user picks another folder or closes the window before a
// scan: the folders a plan created are taken away again, if still empty, once a newer plan replaces it
// and when the program ends. A folder the newer plan works in stays, and so does one a scan was started
// in (`mark_used`); an empty one is all that is ever removed, so nothing a scan or the user put in one is
// touched.
class PlannedPlaces {
public:
    void remember_plan(const TargetPlan& plan);
    void remember_destination(const std::string& folder);
    // A scan runs in `work`: it is no longer the program's to remove.
    void mark_used(const std::string& work);
    // Removes the folders of every plan that nothing used (the program is ending).
    void drop_unused();
    // A work folder this program planned holds `real_folder` directly.
    bool in_work_folder(const std::string& real_folder) const;
    // `folder` is, by its name, a work folder this program planned (whether or not it is there now).
    bool is_work_folder(const std::string& folder) const;
    bool is_destination(const std::string& folder) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> works_;
    std::vector<std::string> destinations_;
    std::vector<std::string> unused_;  // folders plans created, oldest first, that nothing has used yet
};

PlannedPlaces& planned_places();

}  // namespace shell
