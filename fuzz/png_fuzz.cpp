#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto r = salvor::check_png(salvor::Bytes(data, size));
    fuzzcheck::check_picture(r);
    // Most random inputs die at the signature; also run the chunk walk on the input behind a valid one.
    static constexpr uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> signed_input(sig, sig + 8);
    signed_input.insert(signed_input.end(), data, data + size);
    fuzzcheck::check_picture(salvor::check_png(signed_input));
    return 0;
}
