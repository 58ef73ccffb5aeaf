#pragma once
// What every fuzz target checks beside crashes: an invariant of the reader under test. A broken one
// aborts, so that the fuzzer keeps the input that broke it.
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
