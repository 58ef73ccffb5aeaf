#pragma once
// A subcommand's arguments: its command line after the program name, as every stage's `cmd_<name>` takes it.
#include <string>
#include <vector>

namespace salvor {

using Args = std::vector<std::string>;

}  // namespace salvor
