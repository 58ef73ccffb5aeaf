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

bool agreement_text_accepted(const std::string& text) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object()) return false;
    auto a = v.find("accepted");
    auto ver = v.find("version");
    if (a == v.end() || !a->is_boolean() || !a->get<bool>()) return false;
    // 4.0 and "4" are not the version: the integer forms only.
    if (ver == v.end() || !(ver->is_number_unsigned() || ver->is_number_integer())) return false;
    return ver->get<int64_t>() == kAgreementVersion;
}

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

bool agreement_accepted_in(const std::filesystem::path& data_dir) {
    std::string text;
    if (platform::read_own_file(agreement_path_in(data_dir).string(), 1 << 16, text)) return false;
    return agreement_text_accepted(text);
}

}  // namespace shell
