/*
 * Turns facts about the machine, the engine's device list and the crash text into named sections
 * and hands them to the archive writer. The export task checks the desktop folder first, then
 * builds the sections one after another, so the engine's answer is awaited before the crash part
 * starts. The device list is read leniently: a field that is absent or of the wrong type becomes a
 * placeholder instead of an error. Text taken from the list passes through one escaping step, so
 * that each disk stays on its own line.
 */
#include "shell/services/problemlog.h"

#include <cstdio>

#include "base/decimal.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "platform/sysinfo.h"
#include "shell/base/jsontext.h"
#include "shell/base/version.h"
#include "shell/runner/enginehelper.h"
#include "shell/services/problemzip.h"

namespace shell {

using nlohmann::json;

namespace {

// The separator goes before each part but the first, so an empty list gives an empty string and an
// empty part still gets its separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
    return out;
}

// Either half may be missing: with no pretty name and release "6.8.0" the result is "Linux 6.8.0",
// with no release it is the pretty name alone.
std::string system_text() {
    const platform::SystemName n = platform::system_name();
    if (n.pretty_name.empty() && n.release.empty()) return "Linux（版本未知）";
    const std::string name = n.pretty_name.empty() ? "Linux" : n.pretty_name;
    return n.release.empty() ? name : name + " " + n.release;
}

// A text of the device list as one piece of a line: labels and names come from the card and may hold
// anything. A line feed would split the disk's line and a direction override would turn the rest of it
// around in a viewer, so controls (C0, DEL, C1), the line and paragraph separators and the bidirectional
// marks, embeddings, overrides and isolates are written as \u{hex}, and a backslash as \\.
std::string one_line(std::string_view text) {
    auto acts = [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
               (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    };
    return lumivor::rewrite_code_points(text, [&acts](char32_t c, std::string& out) {
        if (c == '\\') {
            out += "\\\\";
        } else if (acts(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
            out += buf;
        } else {
            lumivor::append_utf8(out, c);
        }
    });
}

// What the user calls the disk, after the fields support matches with the logs: its block device, the
// labels of its partitions and where they are mounted; each only when the list has it.
std::string names_for_user(const json& disk) {
    // A missing key, a value that is no string and a parent that is no object all give the empty
    // string, which the callers below take as "leave this name out".
    auto text_at = [](const json& o, const char* key) -> std::string {
        auto it = o.is_object() ? o.find(key) : o.end();
        return o.is_object() && it != o.end() && it->is_string() ? one_line(it->get<std::string>()) : "";
    };
    // Collected apart, and empty ones skipped, so positions don't pair up: if only the second
    // partition has a label and only the first is mounted, each list holds one entry.
    std::vector<std::string> labels, mounts;
    auto parts = disk.is_object() ? disk.find("partitions") : disk.end();
    if (disk.is_object() && parts != disk.end() && parts->is_array())
        for (const json& p : *parts) {
            if (std::string l = text_at(p, "label"); !l.empty()) labels.push_back(l);
            if (std::string m = text_at(p, "mount_point"); !m.empty()) mounts.push_back(m);
        }
    std::string out;
    if (std::string dev = text_at(disk, "dev"); !dev.empty()) out += " 设备=" + dev;
    if (!labels.empty()) out += " 卷标=" + join(labels, "/");
    if (!mounts.empty()) out += " 挂载点=" + join(mounts, " ");
    return out;
}

}  // namespace

std::string size_text_for_log(uint64_t bytes) {
    // Zero is also what device_section passes when the size is missing or not an unsigned number.
    if (bytes == 0) return "?";
    // 1610612736 bytes give 1.5 and so "1.5GB"; 536870912 give 0.5, fall through and become
    // "512MB". One byte short of 1 GiB rounds to "1024MB".
    const double g = double(bytes) / 1073741824.0;
    if (g >= 1) return lumivor::fixed_decimal(g, 1) + "GB";
    return lumivor::fixed_decimal(double(bytes) / 1048576.0, 0) + "MB";
}

std::string device_section(const lumivor::Result<json>& devices) {
    if (!devices.ok()) return "设备枚举失败: " + devices.error() + "\n";
    const json& doc = *devices;
    std::string out;
    auto disks = doc.is_object() ? doc.find("disks") : doc.end();
    if (doc.is_object() && disks != doc.end() && disks->is_array()) {
        for (const json& d : *disks) {
            // Only an unsigned number counts; a negative or fractional one becomes 0, shown as
            // "#0" for the disk number and "?" for the size.
            auto count = [&](const char* key) -> uint64_t {
                auto it = d.is_object() ? d.find(key) : d.end();
                return d.is_object() && it != d.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
            };
            auto text = [&](const char* key) -> std::string {
                auto it = d.is_object() ? d.find(key) : d.end();
                return d.is_object() && it != d.end() && it->is_string() ? one_line(it->get<std::string>()) : "";
            };
            // "false" also stands for a missing or non-boolean field, so it doesn't prove that the
            // engine said so.
            auto flag = [&](const char* key) -> std::string {
                auto it = d.is_object() ? d.find(key) : d.end();
                return d.is_object() && it != d.end() && it->is_boolean() && it->get<bool>() ? "true" : "false";
            };
            // Unlike the other texts, a missing value is written as "null", which keeps it apart
            // from an empty string the engine reported.
            auto smart = d.is_object() ? d.find("smart") : d.end();
            const std::string smart_text =
                d.is_object() && smart != d.end() && smart->is_string() ? one_line(smart->get<std::string>()) : "null";
            out += "#" + std::to_string(count("number")) + " " + text("vendor") + " " + text("model") + " " +
                   size_text_for_log(count("size")) + " 可移动=" + flag("is_removable") + " 系统盘=" +
                   flag("is_system") + " SMART=" + smart_text + names_for_user(d) + "\n";
        }
    }
    // Reached with no lines both when the array is empty and when the document has no "disks"
    // array.
    return out.empty() ? "（没有枚举到磁盘）\n" : out;
}

std::string environment_section(const ProblemLogInput& in) {
    const platform::SystemName n = platform::system_name();
    const platform::MemoryStatus mem = platform::memory_status();
    std::string out;
    out += "产品: Lumivor·恢复 " + std::string(CURRENT_VERSION) + "\n";
    out += "构建: release\n";
    out += "系统: " + system_text() + "  " + (n.machine.empty() ? "?" : n.machine) + "\n";
    out += std::string("管理员: ") + (engines_elevated() ? "true" : "false") + "\n";
    out += "配置来源: " + (in.config_source.empty() ? std::string("(内置默认)") : in.config_source) + "\n";
    out += "CPU 线程: " + std::to_string(platform::online_processors()) + "\n";
    out += "物理内存: " + std::to_string(mem.total_bytes / 1048576) + " MB（导出时已用 " +
           std::to_string(mem.used_percent) + "%）\n";
    out += "安全软件: " +
           (in.security_software.empty() ? std::string("未检测到（可能没在运行，不代表没装）")
                                         : join(in.security_software, "/")) +
           "\n";
    out += "导出时间（本机）: " + lumivor::local_timestamp() + "\n";
    return out;
}

lumivor::Result<json> export_problem_log_task(const ProblemLogInput& in) {
    // Tested before the sections are gathered, so a missing desktop is reported without first
    // waiting for the device list.
    if (in.desktop.empty()) return lumivor::fail("找不到桌面目录");
    std::vector<Section> sections;
    sections.push_back({"环境", environment_section(in)});
    // A failed listing doesn't end the export: device_section writes the error as the section's
    // text, and the archive is still made.
    sections.push_back({"设备", device_section(engine_list_devices(in.engine, in.device_timeout_ms, in.engines))});
    sections.push_back({"崩溃", build_problem_log(in.crash)});
    auto zip = write_problem_log_zip(in.desktop, in.logs_dir, sections);
    if (!zip) return lumivor::fail(zip.error());
    return json{{"path", path_text(zip.value())}};
}

}  // namespace shell
