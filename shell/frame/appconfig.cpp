#include "shell/frame/appconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/utf8.h"
#include "platform/fd.h"
#include "platform/process.h"

namespace shell {
namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;

// Someone we trust to decide which programs the shell runs: root or the user running it.
bool trusted_owner(uid_t owner, const ConfigSetting& s) { return owner == 0 || owner == s.euid; }

// The configuration names the programs the shell starts, so a file a stranger could have written must
// not decide them. Run as root, not even the file's group may write to it. An ordinary user's own file
// counts when only their group may write to it besides them: under umask 002 every file they make is
// group-writable, and their group is their own.
bool trusted_file(const struct stat& st, const ConfigSetting& s) {
    const mode_t others_may_write = s.euid == 0 ? (S_IWGRP | S_IWOTH) : S_IWOTH;
    return trusted_owner(st.st_uid, s) && (st.st_mode & others_may_write) == 0;
}

// The candidate's text, or nothing when it is no plain file (a FIFO must not hang start-up), is not
// to be trusted, or is too large to be a configuration.
std::optional<std::string> read_candidate(const std::filesystem::path& path, const ConfigSetting& s) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!trusted_file(st, s)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxConfigBytes) return std::nullopt;
    }
    return text;
}

std::optional<nlohmann::json> parse_candidate(const std::string& text) {
    if (!lumivor::valid_utf8(text)) return std::nullopt;
    // The JSON reader would skip a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> text_of(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string trimmed(const std::string& text) { return std::string(lumivor::trim_unicode(text)); }

std::string resolve(const std::filesystem::path& folder, const std::string& value) {
    std::filesystem::path p(value);
    if (p.is_absolute() || folder.empty()) return p.string();
    return (folder / p).string();
}

// Running as root, a program that others can replace would run as root: take the default instead.
bool acceptable_program(const std::string& path, const ConfigSetting& s) {
    if (s.euid != 0) return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;  // a missing program fails later, at its start
    return trusted_owner(st.st_uid, s) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<std::filesystem::path> candidates(const ConfigSetting& s) {
    std::vector<std::filesystem::path> out;
    if (s.env_path && !lumivor::trim_unicode(*s.env_path).empty()) out.emplace_back(*s.env_path);
    out.push_back(s.shell_dir / "config.json");
    std::filesystem::path dir = s.shell_dir;
    for (int i = 0; i < 5; ++i) {
        if (!dir.has_relative_path()) break;  // the root has been tried
        dir = dir.parent_path();
        out.push_back(dir / "config.json");
    }
    return out;
}

}  // namespace

ConfigSetting current_config_setting() {
    ConfigSetting s;
    if (const char* v = std::getenv("LUMIVOR_CONFIG")) s.env_path = v;
    s.shell_dir = platform::own_program_dir().value_or(std::filesystem::path("."));
    s.euid = ::geteuid();
    return s;
}

AppConfig load_config(const ConfigSetting& s) {
    for (const auto& path : candidates(s)) {
        auto text = read_candidate(path, s);
        if (!text) continue;
        auto doc = parse_candidate(*text);
        if (!doc) continue;
        const std::filesystem::path folder = path.parent_path();
        AppConfig c;
        c.core_exe = resolve(folder, text_of(*doc, "core_exe").value_or("salvor"));
        if (!acceptable_program(c.core_exe, s)) c.core_exe = resolve(folder, "salvor");
        if (auto v = text_of(*doc, "photorec"); v && !v->empty()) {
            c.photorec = resolve(folder, *v);
            if (!acceptable_program(c.photorec, s)) c.photorec.clear();
        }
        c.sessions_root = text_of(*doc, "sessions_root").value_or("");
        c.service_base = trimmed(text_of(*doc, "service_base").value_or(""));
        while (!c.service_base.empty() && c.service_base.back() == '/') c.service_base.pop_back();
        c.copyright_no = trimmed(text_of(*doc, "copyright_no").value_or(""));
        c.support_qr = trimmed(text_of(*doc, "support_qr").value_or(""));
        c.source = lumivor::utf8_lossy(path.string());
        return c;
    }
    AppConfig c;
    c.core_exe = (s.shell_dir / "salvor").string();
    return c;
}

AppConfig load_config() { return load_config(current_config_setting()); }

}  // namespace shell
