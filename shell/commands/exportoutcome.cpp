/*
 * Boils an export's outcome down to plain fields. summarize_export refuses nothing: a member that
 * is missing or of the wrong type leaves its default, and the ExportSummary methods then work from
 * the fields alone.
 */
#include "shell/commands/exportoutcome.h"

#include "base/exitcodes.h"

namespace shell {
namespace {

// Reads whole numbers only: -5 gives 0, and so does 2.0.
uint64_t unsigned_of(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    return it->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(it->get<int64_t>());
}

std::string text_of(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ExportSummary summarize_export(const nlohmann::json& outcome) {
    ExportSummary s;
    if (!outcome.is_object()) return s;
    if (auto it = outcome.find("code"); it != outcome.end()) {
        // Tested first because is_number_integer is true for unsigned values as well. One above
        // INT64_MAX would turn negative in the cast, so it leaves code at -1.
        if (it->is_number_unsigned()) {
            if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) s.code = static_cast<int64_t>(it->get<uint64_t>());
        } else if (it->is_number_integer()) {
            s.code = it->get<int64_t>();
        }
    }
    s.count = unsigned_of(outcome, "count");
    s.bytes = unsigned_of(outcome, "bytes");
    s.actual_dest = text_of(outcome, "actual_dest");
    s.manifest = text_of(outcome, "manifest");
    if (auto it = outcome.find("failed"); it != outcome.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string()) s.failed.push_back(f.get<std::string>());
    // count includes the failed files: 10 with 3 failed gives 7. The comparison keeps the unsigned
    // subtraction from wrapping when more failures are listed than count says.
    s.files_ok = s.count > s.failed.size() ? s.count - s.failed.size() : 0;
    return s;
}

std::string ExportSummary::log_line() const {
    return "code=" + std::to_string(code) + " 成功=" + std::to_string(files_ok) + " 字节=" + std::to_string(bytes) +
           " dest=" + actual_dest;
}

bool ExportSummary::refused_before_copying() const { return code == lumivor::kExitFailed && count == 0 && manifest.empty(); }

std::optional<ExportRecordInput> ExportSummary::record_input(const std::string& session) const {
    // The default code of -1 is neither, so an outcome without a usable code yields no history
    // entry.
    if (code != lumivor::kExitDone && code != lumivor::kExitFailed) return std::nullopt;
    return ExportRecordInput{session, actual_dest, manifest, failed, files_ok, failed.size()};
}

}  // namespace shell
