#include "engine/scan/scan.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "engine/base/atomicio.h"
#include "engine/base/console.h"
#include "engine/card/session.h"
#include "engine/card/scannedcard.h"
#include "engine/card/sessionlock.h"
#include "engine/card/sha256.h"
#include "engine/card/winio.h"
#include "engine/destination/destination.h"
#include "engine/scan/blocksize.h"
#include "engine/scan/scanreport.h"
#include "engine/scan/scanresume.h"
#include "engine/scan/scanrun.h"
#include "platform/acl.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/disks.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/process.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kReserveSize = 128ull << 20;
constexpr uint64_t kReserveFallback = 32ull << 20;
constexpr uint64_t kReserveShare = 8;  // at most 1/8 of the free space
// Durations past this never come within a scan; larger option values are held here so that the
// clocks they are compared with (nanoseconds) cannot overflow. About 100 years.
constexpr uint64_t kFarSec = 100ull * 365 * 24 * 3600;
constexpr uint64_t kFarMs = kFarSec * 1000;

bool blank(std::string_view s) {
    for (char c : s)
        if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return false;
    return true;
}

// A scan's reserve goes when the scan ends, however it ends (finished, stopped, the card pulled, a
// failure after set-up): the preview that would have released it may never run, and the session would
// then keep it on the user's disk for good. Removed beneath the session folder held open, never
// through a path a link could redirect.
class ReserveRelease {
public:
    ReserveRelease() = default;
    explicit ReserveRelease(int folder_fd) : folder_(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)) {}
    ReserveRelease(ReserveRelease&&) = default;
    ReserveRelease& operator=(ReserveRelease&&) = default;
    ~ReserveRelease() {
        // At the scan's end there is no one left to tell; the window removes the reserve again once the
        // engine has ended.
        if (folder_.get() >= 0) (void)platform::remove_regular_file(folder_.get(), "reserve.bin");
    }

private:
    platform::Fd folder_;
};

// Everything a scan works in once its folder is settled.
struct Prepared {
    fs::path run_folder;
    std::optional<ScanSession> session;
    SessionLock lock;  // held until the scan command returns
    // The run folder as it was settled, held open: whatever its path leads to later, the scan and its
    // PhotoRec work in this folder only.
    std::unique_ptr<RunFolderHold> hold;
    // What PhotoRec's working folder holds when it starts: nothing, or on a resume the break point.
    std::optional<std::string> break_point;
    ReserveRelease reserve;
    std::string command;
    bool resumed = false;
    ResumedFrom resumed_from;  // of a resume
    double earlier_elapsed = 0;
    uint64_t device_bytes = 0;
};

// PhotoRec always gets its block size: guessed from the first headers it meets it can be twice the
// card's cluster size, and then every file that starts on an odd cluster is never found. It gets the
// table the size was measured in with it (choose_block_size). A size the command already names (a
// resume's break-point file, or --cmd) stands.
std::string settle_block_size(const std::string& device, std::string& command, std::string_view named_by) {
    if (auto named = command_block_size(command)) return fmt::format("块大小  : {} 字节（{}）", *named, named_by);
    const BlockSizeChoice choice = choose_block_size(device, command);
    std::string with = command_for(command, choice);
    if (with == command) return "块大小  : 由 PhotoRec 自行判断（命令串里没有 search）";
    command = std::move(with);
    return fmt::format("块大小  : {} 字节（{}）", choice.bytes, choice.basis);
}

// A folder is used through the handle it was settled with (`here`), but messages name it by its path.
std::string as_shown(std::string text, const fs::path& here, const fs::path& shown) {
    const std::string from = here.string() + "/", to = shown.string() + "/";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// target.txt and the space reserve, for a new or resumed session.
void write_target_and_reserve(const ScanOptions& o, const fs::path& folder) {
    if (o.target) write_file_atomic(folder / "target.txt", *o.target);
    // The reserve never takes more than a small share of what is free: the scan's own files come first.
    // Made as her, so the kernel holds it to what she may use (her quota included).
    const uint64_t free_bytes = volume_free_space(folder.string()).value_or(VolumeSpace{}).free_bytes;
    auto reserved = create_reserve(folder, std::min(kReserveSize, free_bytes / kReserveShare));
    if (!reserved) reserved = create_reserve(folder, std::min(kReserveFallback, free_bytes / (2 * kReserveShare)));
    if (reserved)
        out_line("收尾预留: " + human_size(*reserved) + "（扫描结束时释放）");
    else
        err_line("      预留收尾空间失败（不影响扫描）: " + reserved.error());
}

// New session: identify the card, pick the root, create the folder and its first session.json.
// Returns the exit code on failure.
std::variant<Prepared, int> new_session(const ScanOptions& o) {
    auto id = identify_device(o.device);
    if (!id) {
        err_line("无法识别源设备: " + id.error());
        return lumivor::kExitFailed;
    }
    out_line(fmt::format("设备信息: {} ｜ {} ｜ 指纹 {}（依据 {}）", human_size(id->device_bytes), id->device_kind,
                         id->fingerprint, id->fingerprint_basis));
    // The place she will save to is judged as the export will judge it, before an hour goes into finding
    // files that could not be saved there, and before anything is written on its volume.
    if (o.target) {
        auto place = check_destination(*id, *o.target, 0, 0, 0, false);
        if (!place) {
            err_line(place.failure().message);
            return export_kind_code(place.failure().kind);
        }
    }
    const fs::path root = *o.sessions_root;
    platform::Fd held;
    std::optional<NewSession> created;
    if (auto off = check_sessions_root_off_card(root, *id); !off) {
        err_line(off.error());
        return lumivor::kExitFailed;
    }
    auto made = create_session_folder(root, new_session_id(id->fingerprint));
    if (!made) {
        err_line("创建 session 失败: " + made.error());
        return lumivor::kExitFailed;
    }
    created = std::move(*made);
    // From here on the folder just made is used through its handle: a link put in its place (the user
    // owns the sessions root) leads nowhere.
    if (int err = platform::open_own_folder(created->folder.string(), held)) {
        err_line("创建 session 失败: " + lumivor::error_text(err));
        return lumivor::kExitFailed;
    }
    auto hold = RunFolderHold::open(std::move(held));
    if (!hold) {
        err_line("创建 session 失败: " + hold.error());
        return lumivor::kExitFailed;
    }
    const fs::path here = platform::held_path((*hold)->run_folder());
    auto lock = lock_session(here, SessionUser::Scan);
    if (!lock) {
        err_line("创建 session 失败: " + as_shown(lock.error(), here, created->folder));
        return lumivor::kExitFailed;
    }
    ScanSession session{created->folder, created->session_id, *id, true};
    if (auto w = write_session_json(here, session.session_id, session.identity, true, std::nullopt); !w) {
        err_line("创建 session 失败: " + as_shown(w.error(), here, session.folder));
        return lumivor::kExitFailed;
    }
    out_line("会话目录: " + session.folder.string());
    ReserveRelease reserve((*hold)->run_folder());
    write_target_and_reserve(o, here);
    Prepared p;
    p.reserve = std::move(reserve);
    p.run_folder = session.folder;
    p.hold = std::move(*hold);
    p.command = o.cmd;
    p.device_bytes = id->device_bytes;
    p.session = std::move(session);
    p.lock = std::move(*lock);
    return p;
}

// Elevated, a scan resumes only in a session of the user it runs for: folders she owns and nobody else
// may write into, by their mode or by an ACL (theirs, or the one what is made in them starts with), so
// that what it reads there as her break point and records is hers alone. Her own group may where it is
// hers alone: under her umask 002 every folder she makes is writable by it, and a group of her own has
// nobody else in it; a group she shares with others (`users`) lets them in. The reason, when refused.
// The folder is the one held open as `held`; its subfolders are looked at beneath it.
std::optional<std::string> unsafe_session_folder(const fs::path& folder, int held) {
    const auto user = platform::invoking_user();
    const uid_t hers = user ? user->uid : 0;
    const gid_t her_group = user ? user->gid : 0;
    std::optional<bool> group_hers_alone;  // asked once, where a folder needs it
    auto group_may_not_write = [&](const fs::path& dir, gid_t group) -> std::optional<std::string> {
        if (group != her_group) return fmt::format("{} 别的用户也能写", dir.string());
        if (!user) return std::nullopt;
        if (!group_hers_alone) group_hers_alone = platform::group_of_hers_alone(her_group, *user);
        if (!*group_hers_alone) return fmt::format("{} 你所在的用户组（gid {}）里的其他用户也能写", dir.string(), her_group);
        return std::nullopt;
    };
    auto check = [&](const fs::path& dir, bool must_exist) -> std::optional<std::string> {
        platform::Fd sub;  // a subfolder, held so that its mode and its ACLs are those of one folder
        if (dir != folder) {
            sub.reset(::openat(held, dir.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid() && !must_exist && errno == ENOENT) return std::nullopt;
            if (!sub.valid()) return fmt::format("{}: {}", dir.string(), lumivor::error_text(errno));
        }
        const int fd = sub.valid() ? sub.get() : held;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fmt::format("{}: {}", dir.string(), lumivor::error_text(errno));
        if (!S_ISDIR(st.st_mode)) return fmt::format("{} 不是真正的文件夹", dir.string());
        if (st.st_uid != hers) return fmt::format("{} 不属于你（属于 uid {}）", dir.string(), st.st_uid);
        if (st.st_mode & S_IWOTH) return fmt::format("{} 别的用户也能写", dir.string());
        if (st.st_mode & S_IWGRP)
            if (auto bad = group_may_not_write(dir, st.st_gid)) return bad;
        for (const platform::AclKind kind : {platform::AclKind::access, platform::AclKind::folder_default}) {
            std::vector<platform::AclEntry> acl;
            if (const int err = platform::read_acl(fd, kind, acl); err != 0)
                return fmt::format("{}: {}", dir.string(), lumivor::error_text(err));
            for (const platform::AclEntry& e : acl) {
                if (!(e.perm & platform::kAclWrite) || e.tag == platform::AclTag::owner || e.tag == platform::AclTag::mask)
                    continue;
                if (e.tag == platform::AclTag::owning_group || e.tag == platform::AclTag::group) {
                    if (auto bad = group_may_not_write(dir, e.tag == platform::AclTag::group ? gid_t(e.id) : st.st_gid))
                        return bad;
                } else if (e.tag != platform::AclTag::user || e.id != hers) {
                    return fmt::format("{} 别的用户也能写", dir.string());
                }
            }
        }
        return std::nullopt;
    };
    if (auto bad = check(folder, true)) return bad;
    std::vector<fs::path> dirs{folder / "engine", folder / "thumbs-live"};
    std::error_code ec;
    for (fs::directory_iterator it(platform::held_path(held), ec), end; !ec && it != end; it.increment(ec))
        if (lumivor::ascii_lower(it->path().filename().string()).starts_with("recovered"))
            dirs.push_back(folder / it->path().filename());
    if (ec) return fmt::format("{}: {}", folder.string(), lumivor::error_text(ec));
    for (const auto& d : dirs)
        if (auto bad = check(d, false)) return bad;
    return std::nullopt;
}

std::variant<Prepared, int> resume_session(const ScanOptions& o) {
    auto id = identify_device(o.device);
    if (!id) {
        const ResumeRefusal refusal = resume_refusal(CardProblem{CardFault::Missing, id.error(), {}}, {}, {});
        err_line(refusal.text);
        return refusal.code;
    }
    const fs::path folder = *o.resume_session;
    platform::Fd held;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        err_line("打开会话失败: 会话目录不存在: " + *o.resume_session);
        return lumivor::kExitFailed;
    }
    // From here on the folder is used through its handle. Elevated, only a real folder (a link in its
    // place is refused), as it was when checked.
    const int open_err = platform::is_elevated() ? platform::open_own_folder(folder.string(), held)
                                                 : platform::open_folder(folder.string(), held);
    if (open_err) {
        err_line("打开会话失败: " + lumivor::error_text(open_err));
        return lumivor::kExitFailed;
    }
    if (platform::is_elevated())
        if (auto unsafe = unsafe_session_folder(folder, held.get())) {
            err_line("打开会话失败: 这个会话目录不安全，不能续扫：" + *unsafe);
            return lumivor::kExitFailed;
        }
    auto hold = RunFolderHold::open(std::move(held));
    if (!hold) {
        err_line("打开会话失败: " + hold.error());
        return lumivor::kExitFailed;
    }
    const fs::path here = platform::held_path((*hold)->run_folder());
    auto lock = lock_session(here, SessionUser::Scan);
    if (!lock) {
        err_line("打开会话失败: " + as_shown(lock.error(), here, folder));
        return lumivor::kExitFailed;
    }
    auto recorded = read_session_json(here);
    if (!recorded) {
        err_line("打开会话失败: " + as_shown(recorded.error(), here, folder));
        return lumivor::kExitFailed;
    }
    // The card given must be the one the scan read, by what it holds as well as by what it is: PhotoRec
    // would otherwise read all of another card into this session.
    auto card = open_scanned_card(*recorded, o.device);
    if (!card) {
        const ResumeRefusal refusal = resume_refusal(card.failure(), *recorded, *id);
        err_line(refusal.text);
        return refusal.code;
    }
    // The folder may have been moved since it was made; PhotoRec must still never write onto the card.
    if (auto off = check_sessions_root_off_card(folder, *id); !off) {
        err_line(off.error());
        return lumivor::kExitFailed;
    }
    // The shell takes the announcement for a started scan: a resume that cannot go on announces nothing
    // and leaves the session's reserve as it was.
    auto plan = plan_resume(here, id->device_bytes);
    if (!plan) {
        err_line("续扫失败: " + as_shown(plan.error(), here, folder));
        return lumivor::kExitResumeNoBreakPoint;
    }
    out_line("续扫模式: 复用会话 " + *o.resume_session);
    out_line("会话目录: " + *o.resume_session);
    ReserveRelease reserve((*hold)->run_folder());
    write_target_and_reserve(o, here);
    out_line("断点命令: " + plan->command);
    if (!plan->distrusted.empty()) err_line("      ⚠ " + plan->distrusted);
    else if (plan->from_start) out_line("      上次还在定位簇大小，尚未开始逐扇区恢复：这次从头开始扫");

    Prepared p;
    p.run_folder = folder;
    p.hold = std::move(*hold);
    // The session records the card as this engine identified it now, under the name it has now (a card
    // put back comes back under another), never as her session.json said it.
    p.session = ScanSession{folder, recorded->session_id, *id, recorded->organize_flow};
    p.command = plan->command;
    p.break_point = fmt::format("#{}\n{} {}\n", std::time(nullptr), platform::native_device_path(o.device), plan->command);
    p.resumed = true;
    p.resumed_from = ResumedFrom{plan->position, plan->total_sectors};
    p.lock = std::move(*lock);
    p.reserve = std::move(reserve);
    p.earlier_elapsed = plan->earlier_elapsed_sec;
    p.device_bytes = id->device_bytes;
    return p;
}

std::variant<Prepared, int> legacy_output(const ScanOptions& o) {
    const fs::path out = *o.out;
    // PhotoRec writes its products here; on the card itself they would overwrite what is being saved.
    DeviceIdentity card;
    card.device = o.device;
    if (auto off = check_sessions_root_off_card(out, card); !off) {
        err_line(off.error());
        return lumivor::kExitFailed;
    }
    std::error_code ec;
    platform::Fd held;
    fs::create_directories(out, ec);
    if (!ec) ec = std::error_code(platform::open_folder(out.string(), held), std::generic_category());
    if (ec) {
        err_line("扫描失败: 创建输出目录失败: " + lumivor::error_text(ec));
        return lumivor::kExitFailed;
    }
    auto hold = RunFolderHold::open(std::move(held));
    if (!hold) {
        err_line("扫描失败: " + hold.error());
        return lumivor::kExitFailed;
    }
    out_line("输出目录: " + *o.out + "（--out 老行为，不建 session）");
    Prepared p;
    p.run_folder = out;
    p.hold = std::move(*hold);
    p.command = o.cmd;
    return p;
}

}  // namespace

lumivor::Result<ScanOptions> parse_scan_options(const Args& args) {
    ScanOptions o;
    size_t i = 0;
    // A value option takes the next argument whatever it looks like; at the end it has none.
    auto value = [&]() -> std::optional<std::string> {
        ++i;
        if (i < args.size()) return args[i];
        return std::nullopt;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--device") {
            o.device = value().value_or("");
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--sessions-root") {
            o.sessions_root = value();
        } else if (a == "--resume-session") {
            o.resume_session = value();
        } else if (a == "--target") {
            o.target = value();
        } else if (a == "--photorec") {
            if (auto v = value()) o.photorec = *v;
        } else if (a == "--cmd") {
            if (auto v = value()) o.cmd = *v;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "--no-hash") {
            o.verify = false;
        } else if (a == "--cancel-after-ms") {
            auto v = value();
            auto n = v ? lumivor::parse_decimal(*v, true) : std::nullopt;
            if (n)
                o.cancel_after = std::chrono::milliseconds(static_cast<int64_t>(std::min(*n, kFarMs)));
            else
                o.cancel_after.reset();
        } else if (a == "--cancel-file") {
            o.cancel_file = value();
        } else if (a == "--timeout-sec") {
            if (auto v = value())
                if (auto n = lumivor::parse_decimal(*v, true))
                    o.timeout = std::chrono::seconds(static_cast<int64_t>(std::min(*n, kFarSec)));
        } else if (a == "--fallback-after-sec") {
            if (auto v = value())
                if (auto n = lumivor::parse_decimal(*v, true))
                    o.fallback_after = std::chrono::seconds(static_cast<int64_t>(std::clamp<uint64_t>(*n, 1, kFarSec)));
        } else if (a == "--simulate-parse-fail") {
            o.simulate_parse_fail = true;
        } else if (a == "--live-preview") {
            o.live_preview = true;
        } else if (a == "--live-rate") {
            if (auto v = value())
                if (auto n = lumivor::parse_decimal(*v, true, UINT32_MAX))
                    o.live_rate = std::max<uint32_t>(static_cast<uint32_t>(std::min<uint64_t>(*n, 60)), 1);
        } else {
            return lumivor::fail("未知参数: " + a);
        }
    }
    if (args.empty() || o.device.empty()) return lumivor::fail("缺少 --device");
    return o;
}

const char* default_photorec_path() { return LUMIVOR_PHOTOREC_DEFAULT; }

std::string default_sessions_root() {
    if (const char* env = std::getenv("RECOVERY_SESSIONS_ROOT"); env && !blank(env)) return env;
    if (auto dir = platform::own_program_dir()) return (*dir / "sessions").string();
    return "sessions";
}

std::string new_session_id(const std::string& fingerprint) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, fingerprint);
}

int cmd_scan(const Args& args) {
    auto parsed = parse_scan_options(args);
    if (!parsed) {
        err_line(parsed.error());
        return lumivor::kExitUsage;
    }
    ScanOptions o = std::move(*parsed);
    // Elevated, PhotoRec and every read of the engine get the listed disk itself, never her path to it.
    if (auto source = device_for_user(o.device); !source) {
        err_line(source.error());
        return lumivor::kExitFailed;
    } else {
        o.device = std::move(*source);
    }
    // A stop request is the shell's from the moment it starts the engine: a cancel file written after
    // this point counts, even before PhotoRec runs.
    CancelWatch cancel = o.cancel_file ? CancelWatch(*o.cancel_file) : CancelWatch();
    // The announcement, the scan records and what PhotoRec is handed must not depend on the folder the
    // engine was started in.
    auto absolute = [](std::optional<std::string>& path) {
        std::error_code ec;
        if (path && !path->empty())
            if (fs::path abs = fs::absolute(*path, ec); !ec) *path = abs.string();
    };
    if (!o.sessions_root) o.sessions_root = default_sessions_root();
    absolute(o.sessions_root);
    absolute(o.resume_session);
    absolute(o.out);

    out_line("=== salvor scan ===");
    out_line(std::string("权限    : ") + (platform::is_elevated() ? "管理员 ✓" : "非管理员 ⚠（裸盘访问可能失败）"));
    out_line("源设备  : " + o.device);

    auto prepared = o.resume_session ? resume_session(o) : o.out ? legacy_output(o) : new_session(o);
    if (auto* code = std::get_if<int>(&prepared)) return *code;
    Prepared& p = std::get<Prepared>(prepared);

    out_line("引擎    : " + o.photorec);
    out_line(settle_block_size(o.device, p.command, p.resumed ? "沿用断点文件" : "--cmd 给定"));
    out_line("命令串  : /cmd " + o.device + " \"" + p.command + "\"");
    out_line("只读保证: 本进程对源设备仅 GENERIC_READ；PhotoRec 侧固定 TESTDISK_O_RDONLY\n");

    std::optional<DeviceDigest> before;
    if (!o.verify) {
        out_line("[1/5] 跳过扫描前哈希（默认不哈希；需要只读证明请加 --verify）");
    } else {
        out_line("[1/5] 扫描前整盘哈希…");
        const auto t = std::chrono::steady_clock::now();
        auto h = hash_device(o.device, false);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (h) {
            out_line(fmt::format("      sha256={}\n      {} 字节，耗时 {}s\n", h->hex, h->bytes, lumivor::fixed_decimal(secs, 2)));
            before = *h;
        } else {
            err_line("      哈希失败（继续扫描，但只读证明缺失）: " + h.error());
        }
    }

    if (auto fresh = p.hold->fresh_work_folder(p.break_point); !fresh) {
        err_line("扫描失败: " + fresh.error());
        return lumivor::kExitFailed;
    }
    // Lent until the wrap-up is written.
    LentCard lent;
    auto run = run_photorec(o, p.run_folder, *p.hold, p.command,
                            p.resumed ? std::optional<ResumedFrom>(p.resumed_from) : std::nullopt, cancel, lent);
    if (!run) {
        err_line("扫描失败: " + run.error());
        return lumivor::kExitFailed;
    }

    WrapUp w;
    w.device = o.device;
    w.photorec = o.photorec;
    w.verify = o.verify;
    w.timeout = o.timeout;
    w.session = std::move(p.session);
    w.run_folder = p.run_folder;
    w.run_folder_fd = p.hold->run_folder();
    w.resumed = p.resumed;
    w.hash_before = before;
    w.earlier_elapsed_sec = p.earlier_elapsed;
    w.device_bytes = p.device_bytes;
    return finish_scan(w, *run);
}

}  // namespace salvor
