#pragma once
// SHA-256 for everything the engine proves about data, the two hashing loops, `selftest` and `hash`.
#include "engine/main.h"

namespace salvor {

int cmd_selftest(const Args& args);
int cmd_hash(const Args& args);

}  // namespace salvor
