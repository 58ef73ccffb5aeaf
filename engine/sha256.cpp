/*
 * Both command entry points ignore their arguments and return 1.
 */
#include "engine/sha256.h"

namespace salvor {
int cmd_selftest(const Args&) { return 1; }
int cmd_hash(const Args&) { return 1; }
}  // namespace salvor
