#include "shell/services/problemzip.h"

#include <dirent.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "base/errortext.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "shell/base/jsontext.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLogBytes = 2097152;
constexpr size_t kLogFiles = 3;
constexpr uint16_t kVersion = 20;
// Made on Unix: a reader takes the names of an archive made "on MS-DOS" for the DOS code page and
// garbles the Chinese ones, whatever the UTF-8 flag says (Debian's unzip does). On Unix the
// external attributes carry the file's mode, so each entry is a plain file anyone may read.
constexpr uint16_t kMadeOnUnix = (3 << 8) | kVersion;
constexpr uint32_t kPlainFileMode = 0100644u << 16;
constexpr uint16_t kUtf8Names = 0x0800;

void put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

struct DosTime {
    uint16_t time = 0;
    uint16_t date = 0;
};

// A moment as a ZIP reader shows it: the local wall-clock time, in two-second steps, held to the years
// 1980 to 2107 that the fields can count.
DosTime dos_time(int64_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};                   // 1980-01-01 00:00:00
    if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};  // 2107-12-31 23:59:58
    return {uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
            uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// The fields a local header and its central directory entry share, from "version needed" to the
// extra field's length.
void put_entry_fields(std::string& out, const ZipEntry& e, uint32_t crc) {
    const DosTime when = dos_time(e.written);
    put16(out, kVersion);
    put16(out, kUtf8Names);
    put16(out, 0);  // stored
    put16(out, when.time);
    put16(out, when.date);
    put32(out, crc);
    put32(out, uint32_t(e.data.size()));
    put32(out, uint32_t(e.data.size()));
    put16(out, uint16_t(e.name.size()));
    put16(out, 0);  // extra field
}

uint32_t crc_of(const std::string& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    for (size_t left = data.size(); left > 0;) {
        const uInt n = uInt(std::min<size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return uint32_t(crc);
}

// The log files of the greatest names, newest day first, each at most its last 2 MiB; any kind of entry
// takes part in the choice, so one that cannot be read as a plain file only leaves its place empty.
std::vector<ZipEntry> log_entries(const fs::path& logs_dir) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(logs_dir.c_str());
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && fs::path(name).extension() == ".log") names.push_back(name);
    }
    ::closedir(dir);
    std::stable_sort(names.begin(), names.end(), std::greater<>());
    std::vector<ZipEntry> entries;
    for (size_t i = 0; i < names.size() && i < kLogFiles; ++i) {
        const std::string path = (logs_dir / names[i]).string();
        ZipEntry e{"logs/" + lumivor::utf8_lossy(names[i]), {}, 0};
        // Only plain files, never through a link and never waiting on a FIFO.
        bool cut = false;
        // One byte more than is kept: the byte before the newest part tells whether it begins a line.
        if (platform::read_file_tail(path, kLogBytes + 1, e.data, cut)) continue;
        // Dated as the file system dates it; a log swapped meanwhile only gives its entry another date.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) e.written = int64_t(st.st_mtim.tv_sec);
        // A large day log keeps its newest part, what led up to the problem, from a whole line on.
        if (e.data.size() > kLogBytes) {
            const size_t nl = e.data.find('\n');
            e.data.erase(0, nl != std::string::npos ? nl + 1 : e.data.size() - kLogBytes);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string archive_stamp() {
    std::string stamp = lumivor::local_timestamp().substr(0, 19);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::replace(stamp.begin(), stamp.end(), 'T', '-');
    return stamp;
}

}  // namespace

std::string stored_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& e : entries) {
        const uint32_t crc = crc_of(e.data);
        const uint32_t offset = uint32_t(out.size());
        put32(out, 0x04034B50);
        put_entry_fields(out, e, crc);
        out += e.name;
        out += e.data;

        put32(central, 0x02014B50);
        put16(central, kMadeOnUnix);
        put_entry_fields(central, e, crc);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, kPlainFileMode);
        put32(central, offset);
        central += e.name;
    }
    const uint32_t central_offset = uint32_t(out.size());
    out += central;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, uint16_t(entries.size()));
    put16(out, uint16_t(entries.size()));
    put32(out, uint32_t(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

lumivor::Result<fs::path> write_problem_log_zip(const fs::path& desktop, const fs::path& logs_dir,
                                                const std::vector<Section>& sections) {
    const std::string name = "Lumivor·恢复-问题日志-" + archive_stamp() + ".zip";
    std::error_code ec;
    if (desktop.empty() || !fs::is_directory(desktop, ec)) return lumivor::fail("找不到桌面目录");

    std::vector<ZipEntry> entries = log_entries(logs_dir);
    const int64_t now = int64_t(std::time(nullptr));
    for (const Section& s : sections)
        entries.push_back({lumivor::utf8_lossy(s.name) + ".txt", lumivor::utf8_lossy(s.text), now});
    if (entries.empty()) entries.push_back({"empty.txt", "no logs", now});

    // Written beside the target under a name of our own and renamed over it: the fixed name may be a
    // planted link, and a failed write leaves nothing.
    const std::string temp = "." + name + "." + std::to_string(platform::own_process_id()) + ".tmp";
    if (int err = platform::replace_file(desktop.string(), temp, name, stored_zip(entries)))
        return lumivor::fail("写文件失败：" + lumivor::error_text(err));
    return desktop / name;
}

}  // namespace shell
