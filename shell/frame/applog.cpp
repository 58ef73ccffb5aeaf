#include "shell/frame/applog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/timestamp.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "shell/frame/folders.h"

namespace shell {
namespace {

struct Clock {
    std::string stamp;  // YYYY-MM-DDTHH:MM:SS
    std::string day;    // YYYYMMDD
};

// One reading of the clock for both, so that an entry written at midnight goes into the file of the
// day its line names.
Clock read_clock() {
    std::string stamp = lumivor::local_timestamp();
    std::string day = stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2);
    return {std::move(stamp), std::move(day)};
}

bool in_log_set(const std::string& name) {
    return name.starts_with("app-") && name.size() >= 4 && std::filesystem::path(name).extension() == ".log";
}

}  // namespace

void prune_logs(const std::filesystem::path& dir) {
    platform::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.valid()) return;
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (in_log_set(name)) names.push_back(std::move(name));
    }
    ::closedir(d);
    if (names.size() < 8) return;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + 7 < names.size(); ++i) ::unlinkat(dfd.get(), names[i].c_str(), 0);
}

void app_log_into(const std::filesystem::path& dir, std::string_view category, std::string_view message) {
    // A folder that cannot be made fails the log's own open below, and a lost log line stops nothing.
    (void)platform::create_folders(dir.string());
    const Clock clock = read_clock();
    std::string line;
    line.reserve(32 + category.size() + message.size());
    line.append(clock.stamp).append(" [").append(category).append("] ").append(message).push_back('\n');
    // Never through a link someone planted, never blocking on a FIFO; one write() per entry so that
    // entries of concurrent writers never interleave.
    const std::filesystem::path file = dir / ("app-" + clock.day + ".log");
    platform::Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                           0600));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::write(fd.get(), line.data(), line.size());
    prune_logs(dir);
}

void app_log(std::string_view category, std::string_view message) { app_log_into(logs_dir(), category, message); }

}  // namespace shell
