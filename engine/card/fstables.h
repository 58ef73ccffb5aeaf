#pragma once
// Where a card holds what every card formatted alike holds the same way: its partition table and its
// file systems' own tables (boot sectors, FATs, root directories, exFAT's allocation bitmap and up-case
// table, NTFS's system files). Bytes there say nothing of which card it is, whoever points at them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/card/winio.h"

namespace salvor {

// Bytes [begin, end) of the card.
struct ByteRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The most ranges the tables of one card are kept as. A card naming more has the rest of them left
// in what is compared, never more of the card taken for tables.
inline constexpr size_t kMaxTableRanges = 4096;

// The tables of the open card, as far as its first sector, its partition table and each partition's
// boot sector say (FAT12/16/32, exFAT, NTFS); what cannot be read, makes no sense or reaches past the
// card adds nothing more than the partition table itself: everything before the first partition, and
// the end of the card a GPT keeps its copy in. In order, none touching the next, all on the card.
std::vector<ByteRange> file_system_tables(const DeviceHandle& card);

// Whether the `length` bytes at `offset` touch one of `tables`, as file_system_tables gives them.
bool touches_tables(const std::vector<ByteRange>& tables, uint64_t offset, uint64_t length);

}  // namespace salvor
