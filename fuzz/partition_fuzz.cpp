// The partition-table reader on a card's own bytes: MBR and GPT of any content give entries whose names
// are valid UTF-8, within the table's bounds, or a clear error; never a read past what it asked for or
// an allocation the bytes decide.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "engine/card/device.h"
#include "engine/card/winio.h"
#include "fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the card's first sectors; its first byte picks the sector size.
    if (size < 1) return 0;
    const uint32_t sector_size = data[0] & 1 ? 4096 : 512;
    static const int fd = ::memfd_create("card", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1)) std::abort();
    salvor::DeviceHandle card;
    if (salvor::open_device(path, card) != 0) return 0;
    auto table = salvor::parse_partition_table(card, sector_size);
    if (!table) {
        fuzz::require(lumivor::valid_utf8(table.error()), "error is not UTF-8");
        return 0;
    }
    fuzz::require(table->size() <= 512, "more entries than a table holds");
    for (const auto& p : *table) {
        fuzz::require(lumivor::valid_utf8(p.type), "type is not UTF-8");
        fuzz::require(p.index == 0 && p.fs.empty() && p.label.empty() && !p.letter, "fields the table does not give");
    }
    if (size > 512) fuzz::require(lumivor::valid_utf8(salvor::fs_from_boot_sector({data + 1, 512})), "fs is not UTF-8");
    return 0;
}
