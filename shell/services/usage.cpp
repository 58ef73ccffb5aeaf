/*
 * Reports a usage event as a JSON POST and keeps the random identifier that goes with it. An event
 * passes the name and consent checks first, then the address is built, and only then is the
 * identifier read or created, so a refused event leaves no file behind. The data folder holds the
 * raw value as hex, while callers and the request get only its SHA-256.
 */
#include "shell/services/usage.h"

#include <sys/random.h>

#include <mutex>

#include "base/decimal.h"
#include "engine/card/sha256.h"
#include "platform/files.h"
#include "shell/base/jsontext.h"
#include "shell/base/version.h"
#include "shell/services/webclient.h"

namespace shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int32_t kTimeoutMs = 3000;
constexpr const char* kIdFile = "device-id";

// Trailing line ends are dropped, then exactly 32 hex digits must remain, giving 16 bytes:
// "0aff..." starts with bytes 10 and 255.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
    if (hex.size() != 32) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto byte = lumivor::parse_digits(hex.substr(i, 2), 255, 16);
        if (!byte) return std::nullopt;
        out += char(*byte);
    }
    return out;
}

}  // namespace

bool is_usage_event(std::string_view name) { return name == "launch" || name == "scan"; }

lumivor::Result<std::string> device_id(const fs::path& data_dir) {
    // Two events at start-up must not make two identifiers.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const fs::path file = data_dir / kIdFile;
    std::string text;
    // A file that can't be read or decoded is not an error: control falls through and a new
    // identifier replaces it.
    if (!platform::read_own_file(file.string(), 4096, text))
        if (auto raw = bytes_of_hex(text)) return salvor::sha256_hex(*raw);

    unsigned char raw[16];
    if (::getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) return lumivor::fail("取不到随机数");
    const std::string value(reinterpret_cast<const char*>(raw), sizeof raw);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    if (int err = platform::create_folders(data_dir.string()))
        return lumivor::fail(std::generic_category().message(err));
    // The mutex covers one process only; the process id keeps two processes from sharing a
    // temporary file.
    const std::string temp = std::string(".") + kIdFile + "." + std::to_string(platform::own_process_id()) + ".tmp";
    if (int err = platform::replace_file(data_dir.string(), temp, kIdFile, hex + "\n", 0600))
        return lumivor::fail(std::generic_category().message(err));
    // Hashes the raw bytes, not the hex, so this first answer equals the one later calls compute
    // from the file.
    return salvor::sha256_hex(value);
}

json report_event_task(std::string_view base, std::string_view name, bool agreed, const fs::path& data_dir) {
    const json refused = {{"ok", false}};
    if (!is_usage_event(name) || !agreed) return refused;
    const auto address = service_address(base, "/event");
    if (!address) return refused;
    const auto id = device_id(data_dir);
    if (!id) return refused;
    const json body = {{"device_id", id.value()}, {"name", name}, {"version", CURRENT_VERSION}};
    const auto reply = http_request("POST", *address, dump_compact(body), kTimeoutMs);
    return {{"ok", reply.ok() && reply->status >= 200 && reply->status <= 299}};
}

}  // namespace shell
