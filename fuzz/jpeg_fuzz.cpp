/*
 * Gives the whole input to the JPEG check; a verdict breaking check_picture's rules aborts.
 */
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::check_picture(salvor::check_jpeg(salvor::Bytes(data, size)));
    return 0;
}
