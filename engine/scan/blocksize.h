#pragma once
// The block size a scan hands to PhotoRec. Left to itself, PhotoRec guesses its block size from the
// first few headers it meets; when those happen to lie on a coarser boundary than the card's
// clusters, every file starting in between is never looked at. So the scan always names it: the
// cluster size of the file system PhotoRec will carve, else the device's sector size.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace salvor {

struct BlockSizeChoice {
    uint32_t bytes = 512;
    std::string basis;  // why this size, for the console: "卡上 FAT32 的簇大小", ...
};

// The size itself when it is one a formatter writes: a power of two from 512 bytes to 32 MiB.
std::optional<uint32_t> plausible_block_size(uint64_t bytes);

// The cluster size a FAT, exFAT or NTFS boot sector declares; nothing for any other sector or for
// values no formatter writes (not a power of two, under 512 bytes or over 32 MiB).
std::optional<uint32_t> cluster_size_from_boot_sector(std::span<const uint8_t> sector);

// The partition number a PhotoRec command picks ("2,search" picks 2); nothing when it names none
// (PhotoRec then carves the first partition).
std::optional<uint32_t> command_partition(std::string_view command);

// The block size given in a command ("...,blocksize,4096,..."), if any.
std::optional<uint32_t> command_block_size(std::string_view command);

// The command with "blocksize,N," in front of its "search" word; unchanged when it already names a
// block size or has no "search" word.
std::string command_with_block_size(std::string_view command, uint32_t bytes);

// For the device as PhotoRec will read it with `command`: the cluster size of the volume at its
// start (a card without a partition table, or a partition itself), else of the partition the command
// picks, else the device's sector size (also when the device cannot be read).
BlockSizeChoice choose_block_size(const std::string& device, std::string_view command);

}  // namespace salvor
