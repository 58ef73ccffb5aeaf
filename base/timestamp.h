#pragma once
// The one form of a local time the programs write into their records and logs.
#include <string>

namespace lumivor {

// Local time as 2025-04-03T09:05:07.
std::string local_timestamp();

}  // namespace lumivor
