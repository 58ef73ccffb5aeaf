// MPEG program stream: the input is split into head and tail; every position is also tried as a pack
// header for the clock reader.
#include <cstring>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t split = (size_t{data[0]} << 8 | data[1]) % (size - 2 + 1);
    const salvor::Bytes rest(data + 2, size - 2);
    const salvor::Bytes head = rest.first(split), tail = rest.subspan(split);
    const auto v = salvor::check_mpeg_ps(head, tail, rest.size());
    fuzzcheck::check_detail(v.detail);
    fuzzcheck::require(v.status == salvor::FileStatus::struct_complete || v.status == salvor::FileStatus::fragment ||
                           v.status == salvor::FileStatus::empty,
                       "mpeg status out of range");
    const auto both = salvor::check_mpeg_ps(rest, rest, rest.size());
    fuzzcheck::check_detail(both.detail);
    for (size_t pos = 0; pos <= rest.size() + 1; ++pos) {
        if (const auto t = salvor::mpeg_timestamp(rest, pos)) fuzzcheck::require(*t < (uint64_t{1} << 33), "clock > 33 bits");
    }
    return 0;
}
