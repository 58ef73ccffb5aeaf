#pragma once
// Invariants every verdict of the format checks must keep, whatever bytes it was given.
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "engine/judge/formats.h"

namespace fuzzcheck {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// The detail reaches the report and the console as it stands: it must be valid UTF-8 and never empty.
inline void check_detail(const std::string& detail) {
    require(!detail.empty(), "empty detail");
    require(lumivor::valid_utf8(detail), "detail is not valid UTF-8");
}

// Size is reported only with a complete picture.
inline void check_picture(const salvor::CheckResult& r) {
    check_detail(r.detail);
    if (r.status != salvor::FileStatus::complete) require(r.width == 0 && r.height == 0, "size without complete");
    require(r.status == salvor::FileStatus::complete || r.status == salvor::FileStatus::truncated ||
                r.status == salvor::FileStatus::damaged || r.status == salvor::FileStatus::empty,
            "picture status out of range");
}

}  // namespace fuzzcheck
