#pragma once
// The engine's entry: subcommand dispatch, usage text and the output rules every subcommand shares.
#include <string>

#include "engine/base/args.h"

namespace salvor {

// The usage text, with the built-in default PhotoRec path filled in.
std::string usage_text();

// Runs one subcommand; `args` is the command line without the program name. Returns the exit code.
int salvor_main(const Args& args);

}  // namespace salvor
