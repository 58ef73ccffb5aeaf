#include "shell/services/security.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/ascii.h"
#include "base/decimal.h"

namespace shell {
namespace {

struct Product {
    const char* process;
    const char* display;
};

constexpr std::array<Product, 17> kProducts{{
    {"360tray.exe", "360安全卫士"},      {"360sd.exe", "360杀毒"},           {"360rp.exe", "360杀毒"},
    {"zhudongfangyu.exe", "360主动防御"}, {"qhsafe.exe", "360安全卫士"},      {"hipsdaemon.exe", "火绒安全"},
    {"hipstray.exe", "火绒安全"},        {"usysdiag.exe", "火绒安全"},       {"wsctrl.exe", "火绒安全"},
    {"qqpctray.exe", "腾讯电脑管家"},    {"qqpcmgr.exe", "腾讯电脑管家"},    {"qmbsrvtray.exe", "腾讯电脑管家"},
    {"kxetray.exe", "金山毒霸"},         {"kxescore.exe", "金山毒霸"},       {"msmpeng.exe", "Windows Defender"},
    {"avp.exe", "卡巴斯基"},             {"avastui.exe", "Avast"},
}};

// The kernel keeps at most 15 bytes of a program's name: a name of that length may have been cut, and
// "zhudongfangyu.exe.bak" must not pass for "zhudongfangyu.exe".
constexpr size_t kCommBytes = 15;

std::string read_small(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    char buf[4096];
    in.read(buf, sizeof buf);
    text.assign(buf, static_cast<size_t>(in.gcount()));
    return text;
}

std::string base_name(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string argv0_base(const std::string& cmdline) { return base_name(cmdline.substr(0, cmdline.find('\0'))); }

// The program file's name, for a process that rewrote its argv[0]; only readable for our own processes
// unless we are root.
std::string exe_base(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(dir / "exe", ec);
    return ec ? std::string() : base_name(target.string());
}

// Each name is a whole process name in lower case, or empty.
const Product* match(const std::vector<std::string>& names) {
    for (const auto& p : kProducts)
        for (const std::string& n : names)
            if (!n.empty() && n == p.process) return &p;
    return nullptr;
}

}  // namespace

std::vector<std::string> detect_security_software(const std::string& proc_root) {
    std::vector<unsigned long> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (auto pid = lumivor::parse_decimal(name, false)) pids.push_back(static_cast<unsigned long>(*pid));
    }
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> found;
    for (unsigned long pid : pids) {
        const std::filesystem::path dir = std::filesystem::path(proc_root) / std::to_string(pid);
        std::string comm = read_small(dir / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm.size() >= kCommBytes) comm.clear();
        const Product* p = match({lumivor::ascii_lower(argv0_base(read_small(dir / "cmdline"))), lumivor::ascii_lower(comm),
                                  lumivor::ascii_lower(exe_base(dir))});
        if (p != nullptr && std::find(found.begin(), found.end(), p->display) == found.end()) found.emplace_back(p->display);
    }
    return found;
}

}  // namespace shell
