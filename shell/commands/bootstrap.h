#pragma once
// The start-up facts the page asks for first: rights, engine and PhotoRec present, configuration in
// force, version, brand and about data, consent, a few folders, and the development keys (constant in a
// release build).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct BootstrapFacts {
    bool elevated = false;
    std::string core_exe;
    std::string photorec;
    std::string config_source;
    std::string copyright_no;
    std::string support_qr;
    std::string desktop;
    std::string install_dir;  // empty when the program's folder is unknown
    bool agreement_accepted = false;
    bool demo = false, demo_empty = false, demo_uac = false;
    std::optional<std::string> dev_session, dev_screen, dev_stage, dev_dest;
};

// True for an existing file (links followed); false for a folder, an empty path or any error.
bool names_file(const std::string& path);

nlohmann::json bootstrap_object(const BootstrapFacts& facts);

}  // namespace shell
