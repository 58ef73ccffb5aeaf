#pragma once
// The engine's entry: subcommand dispatch, usage text and the output rules every subcommand shares.
#include <string>
#include <vector>

namespace salvor {

using Args = std::vector<std::string>;

// The usage text, with the built-in default PhotoRec path filled in.
std::string usage_text();

// The built-in default PhotoRec path (scan --photorec).
const char* default_photorec_path();

// Runs one subcommand; `args` is the command line without the program name. Returns the exit code.
int salvor_main(const Args& args);

}  // namespace salvor
