#include "shell/services/agreement.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errortext.h"
#include "platform/files.h"
#include "platform/io.h"
#include "shell/base/jsontext.h"

namespace shell {

std::string agreement_bytes(const std::string& timestamp) {
    return "{\n  \"accepted\": true,\n  \"accepted_at\": " + nlohmann::json(timestamp).dump() +
           ",\n  \"version\": " + std::to_string(kAgreementVersion) + "\n}";
}

AgreementState agreement_state_of(const std::string& text) {
    // Written by this program as five lines; a file made otherwise is not taken on trust, least of all
    // one whose "accepted" appears twice, where a reader that keeps the last would see a consent that a
    // reader keeping the first would not.
    std::string why;
    const nlohmann::json v = parse_strict(text, why);
    if (!why.empty()) return {false, "agreement.json 不算同意：" + why};
    if (!v.is_object()) return {false, "agreement.json 不算同意：不是 JSON 对象"};
    auto a = v.find("accepted");
    auto ver = v.find("version");
    if (a == v.end() || !a->is_boolean()) return {false, "agreement.json 不算同意：没有布尔值 accepted"};
    if (!a->get<bool>()) return {false, {}};
    // 4.0 and "4" are not the version: the integer forms only.
    if (ver == v.end() || !(ver->is_number_unsigned() || ver->is_number_integer()))
        return {false, "agreement.json 不算同意：version 不是整数"};
    // Compared as the number written: one past the signed range is a version far ahead, not a negative.
    const bool newer = ver->is_number_unsigned() && ver->get<uint64_t>() > uint64_t(kAgreementVersion);
    if (newer) return {false, "agreement.json 不算同意：version " + ver->dump() + " 比本程序的新"};
    // An earlier version is what raising the version is for: the user is asked again, without a word.
    if (ver->get<int64_t>() != kAgreementVersion) return {false, {}};
    return {true, {}};
}

bool agreement_text_accepted(const std::string& text) { return agreement_state_of(text).accepted; }

std::filesystem::path agreement_path_in(const std::filesystem::path& data_dir) { return data_dir / "agreement.json"; }

lumivor::Result<nlohmann::json> accept_agreement_in(const std::filesystem::path& data_dir, const std::string& timestamp,
                                                    bool (*make_dirs)(const std::filesystem::path&)) {
    errno = 0;
    if (!make_dirs(data_dir)) return lumivor::fail("无法创建数据目录：" + lumivor::error_text(errno != 0 ? errno : ENOTDIR));
    const std::string bytes = agreement_bytes(timestamp);
    const std::string path = agreement_path_in(data_dir).string();
    // Never through a link (the file it leads to would be cut and overwritten), and never waiting on a
    // FIFO or a device in the record's place: only a plain file is written.
    platform::Fd fd;
    int err = platform::open_file_to_rewrite(path, fd);
    if (err == 0) err = platform::write_fully(fd.get(), bytes);
    if (err == 0) err = platform::close_file(fd, false);
    if (err != 0) return lumivor::fail("记录同意状态失败：" + lumivor::error_text(err));
    return nlohmann::json{{"accepted", true}, {"accepted_at", timestamp}, {"version", kAgreementVersion}};
}

AgreementState agreement_state_in(const std::filesystem::path& data_dir) {
    std::string text;
    const std::string path = agreement_path_in(data_dir).string();
    if (int err = platform::read_own_file(path, 1 << 16, text)) {
        if (err == ENOENT) return {};
        return {false, "agreement.json 读不了，不算同意：" + lumivor::error_text(err)};
    }
    return agreement_state_of(text);
}

bool agreement_accepted_in(const std::filesystem::path& data_dir) { return agreement_state_in(data_dir).accepted; }

}  // namespace shell
