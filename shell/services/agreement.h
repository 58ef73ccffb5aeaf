#pragma once
// The user's consent to the user agreement and the privacy policy: agreement.json in the data folder,
// written by accept_agreement and read back by bootstrap at every start.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace shell {

inline constexpr int kAgreementVersion = 4;

// The five lines of agreement.json for a consent given at `timestamp` (no line end after the last).
std::string agreement_bytes(const std::string& timestamp);

// What agreement.json says: consent to the current version, or not; `problem` says why a file that is
// there does not count (not the engine's strict JSON, no object, another version), empty when it is
// missing or counts.
struct AgreementState {
    bool accepted = false;
    std::string problem;
};

// Consent to the current version is `accepted` the boolean true and `version` the whole number 4, in a
// text that is one JSON object with no key twice and nothing after it.
AgreementState agreement_state_of(const std::string& text);
bool agreement_text_accepted(const std::string& text);

// agreement.json in `data_dir`.
std::filesystem::path agreement_path_in(const std::filesystem::path& data_dir);

// Creates the data folder (through make_dirs) and writes the record; the record object or the error text.
lumivor::Result<nlohmann::json> accept_agreement_in(const std::filesystem::path& data_dir, const std::string& timestamp,
                                                    bool (*make_dirs)(const std::filesystem::path&));

AgreementState agreement_state_in(const std::filesystem::path& data_dir);
bool agreement_accepted_in(const std::filesystem::path& data_dir);

}  // namespace shell
