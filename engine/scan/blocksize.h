#pragma once
// The block size a scan hands to PhotoRec. Left to itself, PhotoRec guesses its block size from the
// first few headers it meets; when those happen to lie on a coarser boundary than the card's
// clusters, every file starting in between is never looked at. So the scan always names it: the
// cluster size of the file system PhotoRec will carve, else the device's sector size.
//
// A block size coarser than a sector is a grid laid from the start of the partition PhotoRec searches:
// named for another partition than the one PhotoRec reads, it misses every file. PhotoRec reads a GPT
// whose checksums it finds wrong as a plain MBR and then searches the protective partition from
// sector 1, a grid half a kilobyte off the card's clusters. So the scan names PhotoRec the table it read
// itself ("partition_gpt", "partition_i386"), and a cluster size only for a partition it knows PhotoRec
// will search from where the engine does; a GPT PhotoRec rejects all the same is searched as the whole
// card from sector 0, so for a GPT the partition must also start on the cluster grid.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace salvor {

struct BlockSizeChoice {
    uint32_t bytes = 512;
    std::string basis;  // why this size, for the console: "卡上 FAT32 的簇大小", ...
    std::string table;  // the table word to put in front of the command ("partition_gpt"); empty: none
};

// The size itself when it is one a formatter writes: a power of two from 512 bytes to 32 MiB.
std::optional<uint32_t> plausible_block_size(uint64_t bytes);

// The cluster size a FAT, exFAT or NTFS boot sector declares; nothing for any other sector or for
// values no formatter writes (not a power of two, under 512 bytes or over 32 MiB).
std::optional<uint32_t> cluster_size_from_boot_sector(std::span<const uint8_t> sector);

// The partition number a PhotoRec command picks ("2,search" picks 2); nothing when it names none
// (PhotoRec then carves the first partition).
std::optional<uint32_t> command_partition(std::string_view command);

// Whether `word` is one of the partition-table words PhotoRec takes in a command ("partition_i386").
bool is_table_word(std::string_view word);

// The partition-table word a command begins with ("partition_i386,1,search": "partition_i386"), if any.
std::optional<std::string_view> command_table(std::string_view command);

// The block size given in a command ("...,blocksize,4096,..."), if any.
std::optional<uint32_t> command_block_size(std::string_view command);

// The command with "blocksize,N," in front of its "search" word; unchanged when it already names a
// block size or has no "search" word.
std::string command_with_block_size(std::string_view command, uint32_t bytes);

// For the device as PhotoRec will read it with `command`: the cluster size of the volume at its
// start (a card without a partition table, or a partition itself), else of the partition the command
// picks in the table the engine reads (named in `table` when the command names none), else the
// device's sector size: also when the device cannot be read, when the command names a table other than
// the engine's, and for a GPT partition that does not start on its cluster grid.
BlockSizeChoice choose_block_size(const std::string& device, std::string_view command);

// The command PhotoRec gets for `choice`: its table word in front and its block size before the search
// (command_with_block_size); unchanged when it names a block size already or never searches.
std::string command_for(std::string_view command, const BlockSizeChoice& choice);

}  // namespace salvor
