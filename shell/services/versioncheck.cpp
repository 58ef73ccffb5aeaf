/*
 * Asks the web service for its latest release and compares it with the running one.
 * check_version_task builds the address, makes one blocking GET, parses the JSON and hands the
 * trimmed "latest" text and CURRENT_VERSION to compare_versions, which reads both through
 * numbers_of. Nothing is kept between calls.
 */
#include "shell/services/versioncheck.h"

#include <optional>
#include <vector>

#include "base/decimal.h"
#include "base/utf8.h"
#include "shell/base/version.h"
#include "shell/services/webclient.h"

namespace shell {

using nlohmann::json;

namespace {

// http_request multiplies this: up to 6 s to connect and 15 s for the whole transfer.
constexpr int32_t kTimeoutMs = 3000;

// Text without digits gives an empty list, which compares as all zeros; nullopt is kept for a run
// too large for 64 bits.
std::optional<std::vector<uint64_t>> numbers_of(std::string_view text) {
    std::vector<uint64_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        const auto n = lumivor::parse_decimal(text.substr(i, j - i), false);
        if (!n) return std::nullopt;
        out.push_back(*n);
        i = j;
    }
    return out;
}

}  // namespace

bool compare_versions(std::string_view candidate, std::string_view reference) {
    const auto a = numbers_of(candidate), b = numbers_of(reference);
    if (!a || !b) return false;
    for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        // "0.9" against "0.8.7" is decided at the second place, 9 over 8; "1" against "1.0" stays
        // equal.
        const uint64_t x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

json check_version_task(std::string_view base) {
    const json unchecked = {{"checked", false}};
    const auto address = service_address(base, "/version");
    if (!address) return unchecked;
    const auto reply = http_request("GET", *address, std::nullopt, kTimeoutMs);
    if (!reply || reply->status != 200) return unchecked;
    // With exceptions off, a malformed body comes back as a discarded value.
    const json doc = json::parse(reply->body, nullptr, false);
    if (doc.is_discarded()) return unchecked;
    // Stays empty when the reply has no "latest" string; has_new is then false, though checked is
    // still true.
    std::string latest;
    if (doc.is_object())
        if (auto it = doc.find("latest"); it != doc.end() && it->is_string())
            latest = std::string(lumivor::trim_unicode(it->get<std::string>()));
    return {{"checked", true}, {"has_new", compare_versions(latest, CURRENT_VERSION)}, {"latest", latest}};
}

}  // namespace shell
