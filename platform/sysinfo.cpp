/*
 * Reads facts about the machine from system text files, uname, sysconf and the device folder. The
 * functions share no state and report failure through empty, zero or false results, not errors.
 * Paths come in as parameters, so other files can stand in for the system's.
 */
#include "platform/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "base/decimal.h"

namespace platform {

namespace {

// os-release values may be quoted with single or double quotes and backslash escapes.
std::string unquote(std::string_view v) {
    if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) return std::string(v);
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
        // The backslash is dropped and the character after it kept as it is; a backslash that ends
        // the value stays.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

}  // namespace

SystemName system_name(const std::string& os_release) {
    SystemName n;
    std::ifstream in(os_release);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) n.pretty_name = unquote(std::string_view(line).substr(12));
    }
    utsname u{};
    if (::uname(&u) == 0) {
        n.release = u.release;
        n.machine = u.machine;
    }
    return n;
}

unsigned online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

MemoryStatus memory_status(const std::string& meminfo) {
    std::ifstream in(meminfo);
    uint64_t total_kib = 0, available_kib = 0;
    bool have_total = false, have_available = false;
    for (std::string line; std::getline(in, line);) {
        // "MemTotal:       16314752 kB"
        auto value = [&](std::string_view key, uint64_t& out) {
            if (line.rfind(key, 0) != 0) return false;
            std::string_view rest = std::string_view(line).substr(key.size());
            // With nothing but spaces left, find_first_not_of gives npos, which min cuts to the
            // length, leaving an empty rest.
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
            // The limit keeps the later multiplication by 1024 within 64 bits.
            const auto v = lumivor::parse_digits(rest.substr(0, rest.find(' ')), UINT64_MAX / 1024);
            if (!v) return false;
            out = *v;
            return true;
        };
        if (value("MemTotal:", total_kib)) have_total = true;
        if (value("MemAvailable:", available_kib)) have_available = true;
    }
    MemoryStatus s;
    if (!have_total || !have_available || total_kib == 0) return s;
    s.total_bytes = total_kib * 1024;
    // Held at 0 when more is available than the total, as the unsigned subtraction would wrap.
    // With 16000 in total and 4000 available, 12000 are used, which gives 75 percent.
    const uint64_t used = available_kib < total_kib ? total_kib - available_kib : 0;
    s.used_percent = unsigned(used * 100 / total_kib);
    return s;
}

std::vector<std::string> crash_report_folders() { return {"/var/crash", "/var/lib/systemd/coredump"}; }

bool gpu_render_node_present(const std::string& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        // The name alone is not enough: the node must also open for this user, else the search
        // goes on.
        if (it->path().filename().string().starts_with("renderD") && ::access(path.c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

}  // namespace platform
