#include "shell/commands/targetplan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/decimal.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "shell/base/jsontext.h"

namespace shell {
namespace {

constexpr const char* kHolder = "Lumivor恢复";
constexpr const char* kTargetName = "本次恢复";
constexpr const char* kWorkName = ".lvwork";

std::string join(const std::string& dir, const std::string& name) {
    if (dir.ends_with('/')) return dir + name;
    return dir + "/" + name;
}

bool exists_entry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

std::string text(std::string_view path) { return lumivor::utf8_lossy(path); }

void log_target(const PlanSetting& s, const std::string& message) {
    if (s.log) s.log("target", message);
}

// ["/(盘Some(0))", "/mnt/data(盘None)"]
std::string candidate_list(const std::vector<CandidateVolume>& volumes) {
    std::string out = "[";
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(text(volumes[i].root) + "(盘" + optional_number(volumes[i].disk_number) + ")");
    }
    return out + "]";
}

bool on_source_disk(const CandidateVolume& v, std::optional<uint32_t> source_disk) {
    return source_disk && (!v.disk_number || *v.disk_number == *source_disk);
}

// Another disk of exactly the card's size: the scan's check cannot prove it is not the card.
bool like_the_card(const CandidateVolume& v, uint64_t source_size, std::optional<uint32_t> source_disk,
                   const PlanSetting& setting) {
    if (!source_disk || source_size == 0 || !v.disk_number || *v.disk_number == *source_disk) return false;
    const auto it = setting.disk_sizes.find(*v.disk_number);
    return it != setting.disk_sizes.end() && it->second == source_size;
}

// The first free name: 本次恢复, 本次恢复 (2) ... 本次恢复 (999), else 本次恢复-<pid>.
std::string free_target(const std::string& parent, long pid) {
    std::string t = join(parent, kTargetName);
    if (!exists_entry(t)) return t;
    for (int n = 2; n <= 999; ++n) {
        t = join(parent, std::string(kTargetName) + " (" + std::to_string(n) + ")");
        if (!exists_entry(t)) return t;
    }
    return join(parent, std::string(kTargetName) + "-" + std::to_string(pid));
}

// The folders one plan made, in the order made, so that a refusal can take them away again.
class MadeFolders {
public:
    // `dir` and its missing parents; new folders get `mode` less the umask. Another plan making the
    // same folder at the same time is no failure.
    bool make(const std::string& dir, mode_t mode) {
        std::vector<std::string> missing;
        struct stat st {};
        for (std::filesystem::path p = dir; ::lstat(p.c_str(), &st) != 0; p = p.parent_path()) {
            if (errno != ENOENT || p == p.parent_path() || p.empty()) return false;
            missing.push_back(p.string());
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), mode) == 0) {
                made_.push_back(*it);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        return true;
    }
    size_t mark() const { return made_.size(); }
    const std::vector<std::string>& folders() const { return made_; }
    // Removes what was made since `mark`, newest first; a folder something was put in meanwhile stays.
    void undo_to(size_t mark) {
        while (made_.size() > mark) {
            (void)::rmdir(made_.back().c_str());
            made_.pop_back();
        }
    }

private:
    std::vector<std::string> made_;
};

// <folder>/.lvwork, made private when missing. An existing one must be a real folder owned by root or
// the user that others cannot write to; one that only its group may write to, as a umask of 002 made
// it, is taken back to its owner alone (the owner's own rights are enough for that).
std::optional<std::string> ensure_work_dir(const std::string& folder, const PlanSetting& setting, MadeFolders& made) {
    const std::string work = join(folder, kWorkName);
    struct stat st {};
    if (::lstat(work.c_str(), &st) != 0) {
        // mkdir's mode is cut by the umask, never widened: 0700 stays private under 022, 002 and 077.
        if (errno != ENOENT || !made.make(work, 0700)) return std::nullopt;
    }
    platform::Fd fd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    const bool owner_ok = st.st_uid == 0 || st.st_uid == setting.user;
    if (!owner_ok || (st.st_mode & S_IWOTH) != 0) return std::nullopt;
    if ((st.st_mode & S_IWGRP) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::nullopt;
    return work;
}

// Why a folder of this path can hold no recovery, or nullptr when it can. Pictures under a name that is
// not UTF-8 could never be shown or opened by the page. The engine names the session folder it made in
// one console line, which the shell reads up to its line end: under a name with a line break the scan
// would run to its end and be lost for the window, so no scan starts there.
const char* unusable_name(const std::string& path) {
    if (!lumivor::valid_utf8(path)) return kNameNotUtf8;
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return kNameHasLineBreak;
    return nullptr;
}

// With the parent folder (a real path) and the volume it was planned on.
PlanResult common_steps(const std::string& parent, uint64_t source_size, std::optional<uint32_t> source_disk,
                        const std::vector<CandidateVolume>& volumes, const PlanSetting& setting, MadeFolders& made) {
    const CandidateVolume* v = volume_for_path(volumes, parent);
    if (v == nullptr) {
        log_target(setting, "卷列表里找不到 " + debug_quoted(text(parent)) + "：候选 " + candidate_list(volumes));
        return lumivor::fail(kCannotSaveHere);
    }
    if (on_source_disk(*v, source_disk)) return lumivor::fail(kNotOnCard);
    if (like_the_card(*v, source_size, source_disk, setting)) {
        log_target(setting, text(parent) + " 所在盘Some(" + std::to_string(*v->disk_number) + ") 与卡容量相同");
        return lumivor::fail(kLikeTheCard);
    }
    if (v->free_bytes < kLeastFree) {
        log_target(setting, text(parent) + " 可用 " + std::to_string(v->free_bytes / 1048576) + " MB 低于下限");
        return lumivor::fail(not_enough_space(parent, v->free_bytes));
    }
    auto work = ensure_work_dir(parent, setting, made);
    if (!work) {
        log_target(setting, "建不出工作区 " + text(parent) + "：" + kCannotSaveHere);
        return lumivor::fail(kCannotMakeFolder);
    }
    TargetPlan plan;
    plan.target = free_target(parent, setting.pid);
    plan.work = *work;
    plan.parent = parent;
    plan.volume_root = v->root;
    plan.volume = v->letter + ":";
    plan.disk = v->disk_number;
    plan.total = v->total_bytes;
    plan.free = v->free_bytes;
    plan.estimate = source_size;
    plan.tight = plan.free < plan.estimate;
    return plan;
}

std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    return p;
}

}  // namespace

std::string optional_number(std::optional<uint32_t> n) {
    return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

std::string free_text(uint64_t bytes) {
    if (bytes < kLeastFree) return std::to_string(bytes / 1048576) + " MB";
    return lumivor::fixed_decimal(static_cast<double>(bytes) / 1073741824.0, 1) + " GB";
}

std::string not_enough_space(std::string_view folder, uint64_t free_bytes) {
    return "这个位置空间不足（" + text(folder) + " 只剩 " + free_text(free_bytes) + "），请换一个文件夹。";
}

namespace {

PlanResult plan_in(const std::optional<std::string>& parent, uint64_t source_size, std::optional<uint32_t> source_disk,
                   const std::vector<CandidateVolume>& volumes, const PlanSetting& setting, MadeFolders& made) {
    if (parent) {
        const std::string p(lumivor::trim_unicode(*parent));
        if (!p.starts_with('/')) {
            log_target(setting, "父目录不存在：" + text(p));
            return lumivor::fail(kCannotSaveHere);
        }
        if (!is_directory(p)) {
            log_target(setting, "父目录不存在：" + text(p));
            return lumivor::fail(exists_entry(p) ? kNotAFolder : kFolderGone);
        }
        auto real = real_path(p);
        if (!real) {
            log_target(setting, "父目录不存在：" + text(p));
            return lumivor::fail(kFolderGone);
        }
        if (auto refused = unusable_name(*real)) return lumivor::fail(refused);
        if (volume_for_path(volumes, *real) == nullptr) {
            log_target(setting, "父目录不在已知卷上：" + text(p));
            return lumivor::fail(kNotALocalDisk);
        }
        return common_steps(*real, source_size, source_disk, volumes, setting, made);
    }

    std::vector<const CandidateVolume*> order;
    for (const auto& v : volumes) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(),
                     [](const CandidateVolume* a, const CandidateVolume* b) { return a->free_bytes > b->free_bytes; });
    const CandidateVolume* home_volume = setting.home.empty() ? nullptr : volume_for_path(volumes, setting.home);
    // The roomiest of the volumes too small, with the folder it would have held, for the refusal.
    std::optional<std::string> too_small;
    bool alike = false;
    for (const CandidateVolume* v : order) {
        if (on_source_disk(*v, source_disk)) continue;
        if (like_the_card(*v, source_size, source_disk, setting)) {
            log_target(setting, text(v->root) + " 所在盘Some(" + std::to_string(*v->disk_number) + ") 与卡容量相同，跳过");
            alike = true;
            continue;
        }
        if (v->free_bytes < kLeastFree) {
            if (!too_small) too_small = not_enough_space(v == home_volume ? setting.home : v->root, v->free_bytes);
            continue;
        }
        // On the home volume the user's own folder, not a root-owned folder at the top of the file system.
        const std::string holder = join(v == home_volume ? setting.home : v->root, kHolder);
        const size_t mark = made.mark();
        if (!made.make(holder, 0777)) {
            log_target(setting, "建不出 " + text(holder) + "（拒绝访问或只读）");
            continue;
        }
        // A holder that is a link to another volume must not get a work folder there.
        auto real = real_path(holder);
        if (!real || volume_for_path(volumes, *real) != v || unusable_name(*real) ||
            !ensure_work_dir(*real, setting, made)) {
            log_target(setting, "建不出工作区 " + text(join(holder, kWorkName)));
            made.undo_to(mark);
            continue;
        }
        PlanResult r = common_steps(*real, source_size, source_disk, volumes, setting, made);
        if (!r.ok()) made.undo_to(mark);
        return r;
    }
    log_target(setting, "没有可用目标盘：源盘=" + optional_number(source_disk) + " 候选=" + candidate_list(volumes) +
                            " 下限=" + free_text(kLeastFree));
    return lumivor::fail(too_small ? *too_small : std::string(alike ? kLikeTheCard : kNotOnCard));
}

PlanResult recheck_in(const std::string& target_path, uint64_t source_size, std::optional<uint32_t> source_disk,
                      const std::vector<CandidateVolume>& volumes, const PlanSetting& setting, MadeFolders& made) {
    const std::filesystem::path t(strip_trailing_slashes(std::string(lumivor::trim_unicode(target_path))));
    if (!t.is_absolute() || !t.has_parent_path() || t.filename().empty() || t == t.parent_path())
        return lumivor::fail(kCannotSaveHere);
    PlanResult r = plan_in(t.parent_path().string(), source_size, source_disk, volumes, setting, made);
    if (!r.ok()) return r;
    TargetPlan* plan = &*r;
    // The earlier target, under the parent's real path.
    const std::string kept = join(plan->parent, t.filename().string());
    if (plan->target == kept) return r;
    struct stat st {};
    if (::lstat(kept.c_str(), &st) != 0) {
        plan->target = kept;
        return r;
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::directory_iterator it(kept, ec);
        if (!ec && it == std::filesystem::directory_iterator()) {
            plan->target = kept;
            return r;
        }
    }
    return lumivor::fail(kCannotSaveHere);
}

// Runs one plan, and takes back what a refused plan made.
template <typename Plan>
PlanResult planned(const PlanSetting& setting, Plan plan) {
    MadeFolders made;
    PlanResult r = plan(setting, made);
    if (r.ok()) r->made = made.folders();
    else made.undo_to(0);
    return r;
}

}  // namespace

PlanResult plan_target_core(const std::optional<std::string>& parent, uint64_t source_size,
                            std::optional<uint32_t> source_disk, const std::vector<CandidateVolume>& volumes,
                            const PlanSetting& setting) {
    return planned(setting, [&](const PlanSetting& s, MadeFolders& made) {
        return plan_in(parent, source_size, source_disk, volumes, s, made);
    });
}

PlanResult plan_target_in_parent(const std::string& target_path, uint64_t source_size,
                                 std::optional<uint32_t> source_disk, const std::vector<CandidateVolume>& volumes,
                                 const PlanSetting& setting) {
    return planned(setting, [&](const PlanSetting& s, MadeFolders& made) {
        return recheck_in(target_path, source_size, source_disk, volumes, s, made);
    });
}

nlohmann::json plan_to_json(const TargetPlan& p) {
    return {{"target", text(p.target)},
            {"work", text(p.work)},
            {"parent", text(p.parent)},
            {"volume_root", text(p.volume_root)},
            {"volume", p.volume},
            {"volume_label", p.volume},
            {"disk", p.disk ? nlohmann::json(*p.disk) : nlohmann::json(nullptr)},
            {"total", p.total},
            {"free", p.free},
            {"estimate", p.estimate},
            {"tight", p.tight},
            {"min_free", 536870912}};
}

std::string plan_success_line(const TargetPlan& plan, std::optional<uint32_t> source_disk) {
    return "规划保存位置：" + text(plan.target) + " 源盘=" + optional_number(source_disk) +
           " 所在盘=" + optional_number(plan.disk) + " 可用=" + free_text(plan.free);
}

std::string plan_failure_line(const std::string& failure, std::optional<uint32_t> source_disk,
                              const std::optional<std::string>& parent, const std::vector<CandidateVolume>& volumes) {
    std::string candidates;
    for (size_t i = 0; i < volumes.size(); ++i) {
        if (i > 0) candidates += " ";
        candidates += text(volumes[i].root) + "(盘" + optional_number(volumes[i].disk_number) + " 可用" +
                      free_text(volumes[i].free_bytes) + ")";
    }
    return "规划保存位置失败：" + failure + " 源盘=" + optional_number(source_disk) +
           " 指定=" + (parent ? "Some(" + debug_quoted(text(*parent)) + ")" : std::string("None")) +
           " 候选=[" + candidates + "]";
}

namespace {

// The setting with the sizes of the list's disks.
PlanSetting with_disk_sizes(const nlohmann::json& list, const PlanSetting& setting) {
    PlanSetting s = setting;
    const auto disks = list.is_object() ? list.find("disks") : list.end();
    if (!list.is_object() || disks == list.end() || !disks->is_array()) return s;
    for (const auto& d : *disks) {
        if (!d.is_object()) continue;
        const auto number = d.find("number");
        const auto size = d.find("size");
        auto whole = [&](nlohmann::json::const_iterator v) -> std::optional<uint64_t> {
            if (v == d.end() || !v->is_number_integer()) return std::nullopt;
            if (v->is_number_unsigned()) return v->get<uint64_t>();
            return v->get<int64_t>() < 0 ? std::nullopt : std::optional<uint64_t>(v->get<int64_t>());
        };
        const auto n = whole(number);
        const auto bytes = whole(size);
        if (!n || !bytes || *n > UINT32_MAX) continue;
        s.disk_sizes[static_cast<uint32_t>(*n)] = *bytes;
    }
    return s;
}

}  // namespace

PlanResult plan_target_on(const nlohmann::json& list, const std::string& device,
                          const std::optional<std::string>& parent, const PlanSetting& given) {
    const PlanSetting setting = with_disk_sizes(list, given);
    const SourceDisk source = disk_size_for_device(device, list);
    const std::vector<CandidateVolume> volumes = volumes_with_fs(list);
    // A source the engine does not list would be planned for as an unknown disk that any volume may
    // take, the top of the file system included.
    auto number = physical_drive_number(device);
    PlanResult r = !number || !lists_disk(list, *number)
                       ? PlanResult(lumivor::fail(kNoSuchCard))
                       : plan_target_core(parent, source.size, source.disk_number, volumes, setting);
    if (r.ok()) {
        if (setting.log) setting.log("scan", plan_success_line(*r, source.disk_number));
    } else if (setting.log) {
        setting.log("scan", plan_failure_line(r.error(), source.disk_number, parent, volumes));
    }
    return r;
}

PlanResult recheck_on(const nlohmann::json& list, const std::string& device,
                      const std::optional<std::string>& target_path, const PlanSetting& given) {
    const PlanSetting setting = with_disk_sizes(list, given);
    // Only a disk the engine lists right now is handed to a root engine to read.
    auto number = physical_drive_number(device);
    if (!number || !lists_disk(list, *number)) return lumivor::fail(kNoSuchCard);
    const SourceDisk source = disk_size_for_device(device, list);
    const std::vector<CandidateVolume> volumes = volumes_with_fs(list);
    if (target_path && !lumivor::trim_unicode(*target_path).empty())
        return plan_target_in_parent(*target_path, source.size, source.disk_number, volumes, setting);
    return plan_target_core(std::nullopt, source.size, source.disk_number, volumes, setting);
}

namespace {

// `folder` is `work` or holds it, by their real paths.
bool holds(const std::string& folder, const std::optional<std::string>& work) {
    const auto real = real_path(folder);
    return real && work && (*work == *real || work->starts_with(*real + "/"));
}

// Newest first, so that a work folder goes before the folder holding it; a folder with anything in it
// stays.
void remove_empty(const std::vector<std::string>& folders) {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
}

}  // namespace

void PlannedPlaces::remember_plan(const TargetPlan& plan) {
    std::lock_guard lock(mutex_);
    const auto work = real_path(plan.work);
    if (work && std::find(works_.begin(), works_.end(), *work) == works_.end()) works_.push_back(*work);
    const std::string t = strip_trailing_slashes(plan.target);
    if (std::find(destinations_.begin(), destinations_.end(), t) == destinations_.end()) destinations_.push_back(t);

    std::vector<std::string> kept, replaced;
    for (const auto& f : unused_) (holds(f, work) ? kept : replaced).push_back(f);
    remove_empty(replaced);
    for (const auto& f : plan.made)
        if (std::find(kept.begin(), kept.end(), f) == kept.end()) kept.push_back(f);
    unused_ = std::move(kept);
}

void PlannedPlaces::mark_used(const std::string& work) {
    const auto real = real_path(work);
    std::lock_guard lock(mutex_);
    std::erase_if(unused_, [&](const std::string& f) { return holds(f, real); });
}

void PlannedPlaces::drop_unused() {
    std::lock_guard lock(mutex_);
    remove_empty(unused_);
    unused_.clear();
}

void PlannedPlaces::remember_destination(const std::string& folder) {
    std::lock_guard lock(mutex_);
    const std::string t = strip_trailing_slashes(folder);
    if (std::find(destinations_.begin(), destinations_.end(), t) == destinations_.end()) destinations_.push_back(t);
}

bool PlannedPlaces::in_work_folder(const std::string& real_folder) const {
    const std::string parent = std::filesystem::path(real_folder).parent_path().string();
    std::lock_guard lock(mutex_);
    return std::find(works_.begin(), works_.end(), parent) != works_.end();
}

bool PlannedPlaces::is_work_folder(const std::string& folder) const {
    const std::string f = strip_trailing_slashes(folder);
    std::lock_guard lock(mutex_);
    return std::find(works_.begin(), works_.end(), f) != works_.end();
}

bool PlannedPlaces::is_destination(const std::string& folder) const {
    const std::string t = strip_trailing_slashes(folder);
    std::lock_guard lock(mutex_);
    return std::find(destinations_.begin(), destinations_.end(), t) != destinations_.end();
}

PlannedPlaces& planned_places() {
    static PlannedPlaces places;
    return places;
}

}  // namespace shell
