/*
 * Builds the JSON object the page starts from, out of facts the caller gathered, values fixed at
 * build time and two checks made on the spot, whether core_exe and photorec name existing files.
 */
#include "shell/commands/bootstrap.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "shell/services/agreement.h"

namespace shell {
namespace {

// An unset value goes out as null, so its member is present either way.
nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// For showing only: once bytes have been replaced, the text no longer names the same file.
std::string text(const std::string& path) { return lumivor::utf8_lossy(path); }

}  // namespace

bool names_file(const std::string& path) {
    struct stat st {};
    // Whatever is not a folder counts, and the execute permission is not looked at, so true does
    // not mean the program can be run.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

nlohmann::json bootstrap_object(const BootstrapFacts& f) {
    // The maker's identity is data of the build, not of the configuration file.
    const nlohmann::json app = {{"company", LUMIVOR_COMPANY},   {"copyright", LUMIVOR_COPYRIGHT},
                                {"copyright_no", f.copyright_no}, {"icp_no", LUMIVOR_ICP_NO},
                                {"name", "Lumivor·恢复"},         {"site", LUMIVOR_SITE},
                                {"support_phone", LUMIVOR_SUPPORT_PHONE}, {"support_qr", f.support_qr}};
    // default_dest stays empty without an install_dir, as the suffix alone would name a folder at
    // the root of the file system.
    return {{"agreement_accepted", f.agreement_accepted},
            {"agreement_version", kAgreementVersion},
            {"app", app},
            {"config_source", text(f.config_source)},
            {"core_exe", text(f.core_exe)},
            {"core_ok", names_file(f.core_exe)},
            {"default_dest", f.install_dir.empty() ? std::string() : text(f.install_dir + "/找回的文件")},
            {"demo", f.demo},
            {"demo_empty", f.demo_empty},
            {"demo_uac", f.demo_uac},
            {"desktop", text(f.desktop)},
            {"dev_build", false},
            {"dev_dest", opt(f.dev_dest)},
            {"dev_screen", opt(f.dev_screen)},
            {"dev_session", opt(f.dev_session)},
            {"dev_stage", opt(f.dev_stage)},
            {"elevated", f.elevated},
            {"install_dir", text(f.install_dir)},
            {"photorec", text(f.photorec)},
            {"photorec_ok", names_file(f.photorec)},
            {"version", "0.8.7"}};
}

}  // namespace shell
