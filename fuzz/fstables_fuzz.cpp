// The reader of a card's file-system tables on the card's own bytes: any partition table and boot
// sectors give ranges in order, apart, on the card and no more of them than kept, found by the lookup
// as by walking them all; never a read past what it asked for or an allocation the bytes decide.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/card/fstables.h"
#include "engine/card/winio.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the card's first bytes, of a card of at least 1 MiB (zeros past the input), so that
    // places the tables name can lie on it; its first byte picks the sector size.
    constexpr off_t kCardBytes = 1 << 20;
    if (size < 1) return 0;
    static const int fd = ::memfd_create("card", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kCardBytes) != 0 ||
        ::pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1))
        std::abort();
    salvor::DeviceHandle card;
    if (salvor::open_device(path, card) != 0) return 0;
    card.sector_size = data[0] & 1 ? 4096 : 512;
    const auto tables = salvor::file_system_tables(card);
    fuzz::require(tables.size() <= salvor::kMaxTableRanges, "more ranges than kept");
    for (size_t i = 0; i < tables.size(); ++i) {
        fuzz::require(tables[i].begin < tables[i].end && tables[i].end <= card.length, "a range off the card");
        fuzz::require(i == 0 || tables[i - 1].end < tables[i].begin, "ranges out of order or touching");
    }
    // Places at and around the ends of some ranges spread over them all, of a few lengths.
    for (size_t i = 0; i < tables.size(); i += tables.size() / 16 + 1)
        for (uint64_t at : {tables[i].begin - 1, tables[i].begin, tables[i].end - 1, tables[i].end})
            for (uint64_t length : {uint64_t(0), uint64_t(1), uint64_t(4096), ~uint64_t(0)}) {
                const uint64_t end = length > ~uint64_t(0) - at ? ~uint64_t(0) : at + length;
                const bool walked = std::any_of(tables.begin(), tables.end(),
                                                [&](const salvor::ByteRange& t) { return at < t.end && t.begin < end; });
                fuzz::require(salvor::touches_tables(tables, at, length) == walked, "lookup disagrees with the ranges");
            }
    return 0;
}
