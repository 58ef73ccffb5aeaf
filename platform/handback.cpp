#include "platform/handback.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "platform/io.h"
#include "platform/rootstate.h"

namespace platform {

namespace {

// The records: one file a hold, in a folder only root may change. The text is root's own, so it is
// read back simply: "held 1", "user <uid> <gid>", then per folder "folder <i> <dev> <inode> <mode>
// <where in hex> <owner uid> <owner gid>" (a record without the owner is of a folder that was the user's
// own), "entry <i> <inode> <changed ns>" for what it held when taken, and "taken <i>" once
// that list is complete ("untaken <i>" when the taking failed). Folder 0 is the outer one.
constexpr const char* kRecordSuffix = ".held";
constexpr const char* kNewSuffix = ".new";
constexpr off_t kMaxRecordBytes = 64 << 20;

// Never destroyed: a thread ending the engine on a signal may still look at them while it exits.
std::mutex& g_mutex = *new std::mutex;
std::vector<FolderHold*>& g_holds = *new std::vector<FolderHold*>;
std::vector<ReadOnlyDevice*>& g_devices = *new std::vector<ReadOnlyDevice*>;
std::atomic<unsigned> g_counter{0};

// The records' folder, made when `create` and missing; invalid when there is none to trust.
Fd records_folder(bool create) {
    Fd folder;
    // Left invalid when it cannot be opened, which is what every caller looks at.
    (void)open_root_state_folder("held", create, folder);
    return folder;
}

std::string hex_of(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A record made under a temporary name, locked, and only then given the name the next process looks
// for: a record it finds is always one whose process locked it first.
Fd new_record(int folder, unsigned uid, unsigned gid, std::string& name) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::string stem = std::to_string(::getpid()) + "-" + std::to_string(ts.tv_sec) + std::to_string(ts.tv_nsec) +
                             "-" + std::to_string(g_counter++);
    const std::string temp = stem + kNewSuffix;
    Fd fd(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600));
    if (!fd.valid()) return Fd();
    const std::string head = "held 1\nuser " + std::to_string(uid) + " " + std::to_string(gid) + "\n";
    const bool ok =
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && write_fully(fd.get(), head) == 0 && ::fsync(fd.get()) == 0;
    name = stem + kRecordSuffix;
    if (!ok || ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return Fd();
    }
    ::fsync(folder);
    return fd;
}

// A record as written.
struct Record {
    unsigned uid = 0, gid = 0;
    struct Folder {
        uint64_t dev = 0, ino = 0;
        mode_t mode = 0;
        std::string where;
        TakenFolder was;
        bool taken = false, untaken = false;
    };
    std::map<unsigned, Folder> folders;
};

// The words of one line, split at single blanks (an empty folder name leaves an empty word).
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    for (;;) {
        const size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos) return words;
        line.remove_prefix(blank + 1);
    }
}

std::optional<unsigned> id_number(std::string_view text) {
    const auto v = lumivor::parse_digits(text, UINT32_MAX);
    return v ? std::optional<unsigned>(unsigned(*v)) : std::nullopt;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t k = 0; k < hex.size(); k += 2) {
        // Lower-case digits only, as hex_of writes them.
        if (hex.substr(k, 2).find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
        const auto byte = lumivor::parse_digits(hex.substr(k, 2), 0xff, 16);
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
    }
    return out;
}

// The record's folders, as far as its lines are whole and read as written: a process ended while
// writing one leaves it cut, and the first line that is not one of ours ends the reading there.
bool parse_record(std::string_view text, Record& r) {
    bool first = true;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) break;  // cut short
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (first) {
            if (line != "held 1") return false;
            first = false;
            continue;
        }
        const std::vector<std::string_view> w = words_of(line);
        const auto i = w.size() >= 2 ? id_number(w[1]) : std::nullopt;
        if (w[0] == "user" && w.size() == 3) {
            const auto uid = id_number(w[1]), gid = id_number(w[2]);
            if (!uid || !gid) break;
            r.uid = *uid;
            r.gid = *gid;
        } else if (w[0] == "folder" && (w.size() == 6 || w.size() == 8) && i) {
            Record::Folder f;
            const auto dev = lumivor::parse_digits(w[2]), ino = lumivor::parse_digits(w[3]);
            const auto mode = lumivor::parse_digits(w[4], 07777, 8);
            auto where = bytes_of_hex(w[5]);
            if (!dev || !ino || !mode || !where) break;
            f.dev = *dev;
            f.ino = *ino;
            f.mode = mode_t(*mode);
            f.where = std::move(*where);
            f.was.inode = ino_t(f.ino);
            f.was.mode = f.mode;
            // A record without the owner is of a folder that was the user's own.
            std::optional<unsigned> uid = r.uid, gid = r.gid;
            if (w.size() == 8) {
                uid = id_number(w[6]);
                gid = id_number(w[7]);
                if (!uid || !gid) break;
            }
            f.was.uid = uid_t(*uid);
            f.was.gid = gid_t(*gid);
            r.folders[*i] = std::move(f);
        } else if (w[0] == "entry" && w.size() == 4 && i) {
            const auto ino = lumivor::parse_digits(w[2]);
            // A change before 1970 is written with its sign.
            const bool before = w[3].starts_with('-');
            const auto changed = lumivor::parse_digits(w[3].substr(before ? 1 : 0), uint64_t(INT64_MAX));
            if (!ino || !changed) break;
            const int64_t ns = before ? -int64_t(*changed) : int64_t(*changed);
            if (r.folders.count(*i)) r.folders[*i].was.entries.push_back({ino_t(*ino), ns});
        } else if ((w[0] == "taken" || w[0] == "untaken") && w.size() == 2 && i) {
            if (r.folders.count(*i)) (w[0] == "taken" ? r.folders[*i].taken : r.folders[*i].untaken) = true;
        } else if (w[0] == "user" || w[0] == "folder" || w[0] == "entry" || w[0] == "taken" || w[0] == "untaken") {
            break;
        }
    }
    for (auto& [_, f] : r.folders) std::sort(f.was.entries.begin(), f.was.entries.end());
    return r.folders.count(0) != 0;
}

// A folder taken part way, with nothing made in it yet: only its owner and mode go back. 0 or the errno.
int restore_owner(int fd, const TakenFolder& was) {
    if (::fchown(fd, was.uid, was.gid) != 0 || ::fchmod(fd, was.mode & 0755) != 0) return errno;
    return 0;
}

bool is(int fd, uint64_t dev, uint64_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && uint64_t(st.st_dev) == dev && uint64_t(st.st_ino) == ino;
}

// The outer folder where it was taken, or renamed within the same folder (its owner may rename it there,
// though nothing else); invalid when it is not to be found.
Fd find_outer(const Record::Folder& f) {
    Fd at(::open(f.where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.valid() && is(at.get(), f.dev, f.ino)) return at;
    const size_t slash = f.where.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : f.where.substr(0, slash);
    Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = up.valid() ? ::fdopendir(::dup(up.get())) : nullptr;
    if (!listing) return Fd();
    Fd found;
    while (const dirent* e = ::readdir(listing)) {
        if (uint64_t(e->d_ino) != f.ino) continue;
        Fd sub(::openat(up.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid() && is(sub.get(), f.dev, f.ino)) {
            found = std::move(sub);
            break;
        }
    }
    ::closedir(listing);
    return found;
}

// Gives back what one record says was taken; false when its folder is not to be found now or could not
// all be given back (the record is then kept for a later try).
bool give_back_recorded(const Record& r) {
    const Record::Folder& outer_record = r.folders.at(0);
    if (outer_record.untaken) return true;
    Fd outer = find_outer(outer_record);
    if (!outer.valid()) return false;
    struct stat st {};
    // Given back already (the process ended after doing so, before it could remove its record).
    if (::fstat(outer.get(), &st) != 0 || st.st_uid != 0) return true;
    std::vector<const TakenFolder*> inner;
    for (const auto& [i, f] : r.folders) {
        if (i == 0 || f.untaken) continue;
        if (f.taken) {
            inner.push_back(&f.was);
            continue;
        }
        // Taken part way: nothing was made in it yet, so only the folder itself goes back, before the
        // outer one's hand-over would take it for root's own work.
        Fd sub(::openat(outer.get(), f.where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid() && is(sub.get(), f.dev, f.ino) && restore_owner(sub.get(), f.was) != 0) return false;
    }
    if (outer_record.taken) return give_back_folder(outer.get(), outer_record.was, inner, r.uid, r.gid) == 0;
    return restore_owner(outer.get(), outer_record.was) == 0;
}


// ---- Devices kept read-only ----
// A record "<stem>.ro": "readonly 1", then "device <rdev> <setting before> <path in hex>".
constexpr const char* kDeviceSuffix = ".ro";

struct DeviceRecord {
    uint64_t rdev = 0;
    int was = 0;
    std::string path;
};

bool parse_device_record(std::string_view text, DeviceRecord& r) {
    constexpr std::string_view kFirst = "readonly 1\n";
    if (!text.starts_with(kFirst)) return false;
    text.remove_prefix(kFirst.size());
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // cut while written
    const auto w = words_of(text.substr(0, end));
    if (w.size() != 4 || w[0] != "device") return false;
    const auto rdev = lumivor::parse_digits(w[1]), was = lumivor::parse_digits(w[2], 1);
    auto path = bytes_of_hex(w[3]);
    if (!rdev || !was || !path) return false;
    r.rdev = *rdev;
    r.was = int(*was);
    r.path = std::move(*path);
    return true;
}

// The records of devices other living processes keep read-only (their records locked), but `own`.
std::vector<DeviceRecord> devices_kept_elsewhere(int folder, const std::string& own) {
    std::vector<DeviceRecord> kept;
    DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing) return kept;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing))
        if (std::string_view(e->d_name).ends_with(kDeviceSuffix) && e->d_name != own) names.emplace_back(e->d_name);
    ::closedir(listing);
    for (const auto& name : names) {
        Fd record(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!record.valid() || ::flock(record.get(), LOCK_SH | LOCK_NB) == 0) continue;  // nobody holds it
        std::string text(4096, '\0');
        const ssize_t n = ::pread(record.get(), text.data(), text.size(), 0);
        if (n <= 0) continue;
        text.resize(size_t(n));
        DeviceRecord r;
        if (parse_device_record(text, r)) kept.push_back(r);
    }
    return kept;
}

// The block device a record names, if it is still that device: its setting goes back. 0 or the errno.
int restore_device(const DeviceRecord& r) {
    Fd dev(::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Gone, or another disk by now: a disk attached anew starts with its own setting.
    if (!dev.valid() || ::fstat(dev.get(), &st) != 0 || !S_ISBLK(st.st_mode) || uint64_t(st.st_rdev) != r.rdev) return 0;
    int was = r.was;
    if (::ioctl(dev.get(), BLKROSET, &was) != 0) return errno;
    return 0;
}

}  // namespace

FolderHold::FolderHold(unsigned uid, unsigned gid) : uid_(uid), gid_(gid) {
    std::lock_guard lock(g_mutex);
    g_holds.push_back(this);
}

FolderHold::~FolderHold() {
    std::lock_guard lock(g_mutex);
    give_back_locked();
    g_holds.erase(std::remove(g_holds.begin(), g_holds.end(), this), g_holds.end());
}

void FolderHold::note(const std::string& line, bool flush) {
    if (!record_.valid()) return;
    if (write_fully(record_.get(), line) != 0 || (flush && ::fsync(record_.get()) != 0)) record_.reset();
}

int FolderHold::take(int folder_fd, const std::string& where) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return errno;
    std::lock_guard lock(g_mutex);
    if (given_) return EINVAL;
    if (taken_.empty()) {
        outer_.reset(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
        if (!outer_.valid()) return errno;
        if (Fd folder = records_folder(true); folder.valid()) record_ = new_record(folder.get(), uid_, gid_, record_name_);
    }
    const std::string i = std::to_string(taken_.size());
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
    // Written down, and on the disk, before the folder changes hands.
    note("folder " + i + " " + std::to_string(uint64_t(st.st_dev)) + " " + std::to_string(uint64_t(st.st_ino)) + " " +
             mode + " " + hex_of(where) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + "\n",
         true);
    Taken t{where, {}};
    if (int err = take_folder(folder_fd, t.was, uid_, gid_)) {
        note("untaken " + i + "\n", true);
        return err;
    }
    std::string lines;
    for (const auto& e : t.was.entries)
        lines += "entry " + i + " " + std::to_string(uint64_t(e.inode)) + " " + std::to_string(e.changed_ns) + "\n";
    note(lines + "taken " + i + "\n", true);
    taken_.push_back(std::move(t));
    return 0;
}

void FolderHold::give_back() {
    std::lock_guard lock(g_mutex);
    give_back_locked();
}

void FolderHold::give_back_locked() {
    if (given_) return;
    given_ = true;
    int err = 0;
    if (!taken_.empty()) {
        std::vector<const TakenFolder*> inner;
        for (size_t i = 1; i < taken_.size(); ++i) inner.push_back(&taken_[i].was);
        err = give_back_folder(outer_.get(), taken_[0].was, inner, uid_, gid_);
    }
    // A give-back that failed part way stays written down: its lock goes with the descriptor, and the
    // next process running as root tries again.
    if (record_.valid() && err == 0)
        if (Fd folder = records_folder(false); folder.valid())
            // Left behind, the record is only tried again and found given back.
            (void)::unlinkat(folder.get(), record_name_.c_str(), 0);
    record_.reset();
}


ReadOnlyDevice::ReadOnlyDevice() {
    std::lock_guard lock(g_mutex);
    g_devices.push_back(this);
}

ReadOnlyDevice::~ReadOnlyDevice() {
    std::lock_guard lock(g_mutex);
    give_back_locked();
    g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), this), g_devices.end());
}

int ReadOnlyDevice::take(const std::string& path) {
    std::lock_guard lock(g_mutex);
    if (held_) return EINVAL;
    Fd dev(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!dev.valid()) return errno;
    struct stat st {};
    if (::fstat(dev.get(), &st) != 0) return errno;
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    int was = 0;
    if (::ioctl(dev.get(), BLKROGET, &was) != 0) return errno;
    Fd folder = records_folder(true);
    if (!folder.valid()) return EACCES;
    // Another process keeping it read-only knows what it was before.
    for (const auto& other : devices_kept_elsewhere(folder.get(), ""))
        if (other.rdev == uint64_t(st.st_rdev)) was = other.was;
    // Read-only already by itself (a loop device attached so, a card's lock switch): nothing to keep or
    // give back. The kernel keeps the setting made here apart from the disk's own and past the disk's
    // detaching, so a setting of 1 is never written back: the next disk under that name would inherit it.
    if (was != 0) return 0;
    std::string name;
    Fd record = new_record(folder.get(), 0, 0, name);
    if (!record.valid()) return EACCES;
    // new_record names a folder record; this one is a device's.
    const std::string ro_name = name.substr(0, name.size() - std::strlen(kRecordSuffix)) + kDeviceSuffix;
    const std::string text = "readonly 1\ndevice " + std::to_string(uint64_t(st.st_rdev)) + " " + std::to_string(was) +
                             " " + hex_of(path) + "\n";
    if (::ftruncate(record.get(), 0) != 0 || write_fully(record.get(), text) != 0 || ::fsync(record.get()) != 0 ||
        ::renameat(folder.get(), name.c_str(), folder.get(), ro_name.c_str()) != 0) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        return EIO;
    }
    ::fsync(folder.get());
    int on = 1;
    if (::ioctl(dev.get(), BLKROSET, &on) != 0) {
        const int err = errno;
        ::unlinkat(folder.get(), ro_name.c_str(), 0);
        return err;
    }
    device_ = std::move(dev);
    rdev_ = uint64_t(st.st_rdev);
    was_ = was;
    held_ = true;
    record_ = std::move(record);
    record_name_ = ro_name;
    return 0;
}

void ReadOnlyDevice::give_back() {
    std::lock_guard lock(g_mutex);
    give_back_locked();
}

void ReadOnlyDevice::give_back_locked() {
    if (!held_) return;
    held_ = false;
    Fd folder = records_folder(false);
    bool others = false;
    if (folder.valid())
        for (const auto& other : devices_kept_elsewhere(folder.get(), record_name_)) others |= other.rdev == rdev_;
    int was = was_;
    // Kept by another process still: the last one to let go gives it back.
    const bool ok = others || ::ioctl(device_.get(), BLKROSET, &was) == 0;
    if (ok && folder.valid()) (void)::unlinkat(folder.get(), record_name_.c_str(), 0);
    record_.reset();
    device_.reset();
}

void give_back_all_held() {
    std::lock_guard lock(g_mutex);
    for (FolderHold* h : g_holds) h->give_back_locked();
    for (ReadOnlyDevice* d : g_devices) d->give_back_locked();
}

bool holding_folders() {
    std::lock_guard lock(g_mutex);
    return std::any_of(g_holds.begin(), g_holds.end(), [](const FolderHold* h) { return h->holding(); });
}

void give_back_left_over() {
    Fd folder = records_folder(false);
    if (!folder.valid()) return;
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view name(e->d_name);
        if (name.ends_with(kRecordSuffix) || name.ends_with(kNewSuffix) || name.ends_with(kDeviceSuffix))
            names.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        Fd record(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Locked: its process lives and gives back itself.
        if (!record.valid() || ::flock(record.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat st {};
        // Removed meanwhile by another process that gave it back.
        if (::fstat(record.get(), &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) continue;
        // A record that never got its name was made before anything was taken.
        if (name.ends_with(kNewSuffix)) {
            ::unlinkat(folder.get(), name.c_str(), 0);
            continue;
        }
        std::string text(size_t(std::min<off_t>(st.st_size, kMaxRecordBytes)), '\0');
        const ssize_t n = ::pread(record.get(), text.data(), text.size(), 0);
        if (n < 0) continue;
        text.resize(size_t(n));
        if (name.ends_with(kDeviceSuffix)) {
            DeviceRecord d;
            if (parse_device_record(text, d)) {
                bool others = false;
                for (const auto& other : devices_kept_elsewhere(folder.get(), name)) others |= other.rdev == d.rdev;
                if (!others && restore_device(d) != 0) continue;
            }
            ::unlinkat(folder.get(), name.c_str(), 0);
            continue;
        }
        Record r;
        if (parse_record(text, r) && !give_back_recorded(r)) continue;
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

}  // namespace platform
