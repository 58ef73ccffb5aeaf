// ZIP family and ISO base media: the input is split into a claimed file size, a head and a tail.
#include <cstring>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Ten bytes go to the claimed size and the split, so size 10 leaves an empty rest.
    if (size < 10) return 0;
    uint64_t claimed = 0;
    std::memcpy(&claimed, data, 8);
    // The + 1 lets the split reach the very end and keeps the divisor nonzero: size 14 with split
    // bytes 0, 7 gives 7 % 5 = 2, two bytes each for head and tail.
    const size_t split = (size_t{data[8]} << 8 | data[9]) % (size - 10 + 1);
    const salvor::Bytes rest(data + 10, size - 10);
    const salvor::Bytes head = rest.first(split), tail = rest.subspan(split);

    for (uint64_t file_size : {claimed, uint64_t{rest.size()}}) {
        const auto z = salvor::check_zip(file_size, tail);
        fuzzcheck::check_detail(z.detail);
        fuzzcheck::require(z.width == 0 && z.height == 0, "zip size");
        const auto m = salvor::check_iso_media(file_size, head, tail);
        fuzzcheck::check_detail(m.detail);
        fuzzcheck::require(m.status == salvor::FileStatus::struct_complete || m.status == salvor::FileStatus::damaged ||
                               m.status == salvor::FileStatus::truncated,
                           "iso status out of range");
    }
    // Unlike in the loop, the tail here always holds every byte of the stated size.
    const auto whole = salvor::check_zip(rest.size(), rest);
    fuzzcheck::check_detail(whole.detail);
    return 0;
}
