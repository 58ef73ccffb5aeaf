#pragma once
// The shell's configuration file, config.json: where the engine and PhotoRec are, the web service's
// base address and two texts for the about page. Read once at start-up; the shell never writes it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

struct AppConfig {
    std::string core_exe;       // the engine program every engine run starts
    std::string photorec;       // PhotoRec for the engine; empty: the engine's own default
    std::string sessions_root;  // kept as written; scans use the planned work folder instead
    std::string service_base;   // web service base address, no trailing "/"; empty: none configured
    std::string copyright_no;
    std::string support_qr;
    std::string source;         // the file used; empty with the built-in defaults
};

// What load_config looks at besides the candidate files themselves.
struct ConfigSetting {
    std::optional<std::string> env_path;  // LUMIVOR_CONFIG
    std::filesystem::path shell_dir;      // the folder of the running program
    uid_t euid = 0;
};

// The setting of this process: its environment, its folder and its user.
ConfigSetting current_config_setting();

// The first usable candidate (LUMIVOR_CONFIG, config.json beside the program, then in up to five
// parent folders) or the built-in defaults. Never fails and writes nothing.
AppConfig load_config(const ConfigSetting& setting);
AppConfig load_config();

}  // namespace shell
