#pragma once
// How many engines root runs for one user at once, counted over every helper of hers: any program of
// hers may start a helper while pkexec keeps her grant, so a count kept inside one helper bounds
// nothing. Each of her places is a file in root's own folder under /run, held with flock for as long as
// the engine it was taken for runs (the engine holds it too, as a descriptor it never uses). A helper
// or engine that dies, kill -9 included, lets go of its place with its last descriptor; nothing needs
// cleaning up, and nothing of hers decides anything.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/fd.h"

namespace helper {

// What one window can have running at once: a scan, the device list, a preview (or the organize status
// it asks first), the check before an export (its organize status, then its dry run) and an export. The
// window starts each of these one at a time; more can only come from some other program of hers.
inline constexpr size_t kMaxEngines = 5;

// The refusal when all of her places are taken.
std::string too_many_engines_text();

// Takes one of `user`'s places in the folder `folder` (made root's and 0700 when missing, refused when
// it is anything else): the held place in `out`, 0, or EBUSY when all are taken, or the errno of what
// went wrong.
[[nodiscard]] int take_engine_place(const std::string& folder, uid_t user, platform::Fd& out);

}  // namespace helper
