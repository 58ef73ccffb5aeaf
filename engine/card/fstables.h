#pragma once
// Where a card holds what every card formatted alike holds the same way: its partition table and its
// file systems' own tables (boot sectors, FATs, root directories, exFAT's allocation bitmap and up-case
// table, NTFS's system files). Bytes there say nothing of which card it is, whoever points at them.
#include <cstdint>
#include <vector>

#include "engine/card/winio.h"

namespace salvor {

// Bytes [begin, end) of the card.
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The tables of the open card, as far as its first sector, its partition table and each partition's
// boot sector say (FAT12/16/32, exFAT, NTFS); what cannot be read or makes no sense adds nothing more
// than the partition table itself: everything before the first partition, and the end of the card a
// GPT keeps its copy in.
std::vector<ByteRange> file_system_tables(const DeviceHandle& card);

// Whether the `length` bytes at `offset` touch one of `tables`.
bool touches_tables(const std::vector<ByteRange>& tables, uint64_t offset, uint64_t length);

}  // namespace salvor
