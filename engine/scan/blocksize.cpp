/*
 * Chooses the block size for a carving command from the card's own file system and writes it into
 * that command. choose_block_size opens the card, finds the volume the command points at and takes
 * the cluster size from its boot sector; when that fails it falls back to the sector size. Its
 * result goes to command_for, which adds the block size and, where needed, the partition table
 * type. The command is a comma-separated list of words, and the functions that read it all split
 * it with words_of.
 */
#include "engine/scan/blocksize.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "engine/card/device.h"
#include "engine/card/winio.h"

namespace salvor {

namespace {

constexpr uint64_t kMinBlock = 512;
// 32 MiB, or 2 to the power 25, which is also the largest shift accepted for exFAT below. It fits
// in 32 bits, so the narrowing in plausible_block_size loses nothing.
constexpr uint64_t kMaxBlock = 32ull << 20;
// Shared basis text for several outcomes: no known volume, no readable partition table, or a
// partition number the table does not have.
constexpr const char* kNoFileSystem = "卡上没有认得的文件系统，按扇区大小";
constexpr std::string_view kTableWords[] = {"partition_none", "partition_i386", "partition_gpt", "partition_mac",
                                            "partition_sun",  "partition_xbox", "partition_humax"};

// Little-endian: the bytes 00 02 give 512. The caller must make sure that at + 1 is inside the
// span.
uint32_t le16(std::span<const uint8_t> s, size_t at) { return s[at] | static_cast<uint32_t>(s[at + 1]) << 8; }

// The comma-separated words of a command, in order.
std::vector<std::string_view> words_of(std::string_view command) {
    // The views point into the command's text, which must outlive them. There is always at least
    // one word, an empty one for an empty command, so callers may use front() unchecked.
    std::vector<std::string_view> words;
    while (true) {
        const size_t comma = command.find(',');
        words.push_back(lumivor::trim_ascii(command.substr(0, comma)));
        if (comma == std::string_view::npos) return words;
        command.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<uint32_t> plausible_block_size(uint64_t bytes) {
    // Zero and values that are no power of two are refused here, so callers can pass on a product
    // of damaged boot sector fields as it is.
    if (bytes < kMinBlock || bytes > kMaxBlock || !std::has_single_bit(bytes)) return std::nullopt;
    return static_cast<uint32_t>(bytes);
}

std::optional<uint32_t> cluster_size_from_boot_sector(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return std::nullopt;
    const std::string fs = fs_from_boot_sector(sector);
    if (fs == "exFAT") {
        // exFAT stores both sizes as powers of two: 9 for the sector and 6 for sectors per cluster
        // give 1 << 15, or 32768 bytes. The limit on the sum also keeps the shift below 64 bits.
        const unsigned shift = static_cast<unsigned>(sector[108]) + sector[109];
        if (shift > 25) return std::nullopt;
        return plausible_block_size(1ull << shift);
    }
    const uint32_t bytes_per_sector = le16(sector, 11);
    if (fs == "NTFS") {
        // Clusters of 128 sectors and more are written as a negative power of two.
        const uint8_t raw = sector[13];
        // 8 means 8 sectors; 0xF4 is 244, so 256 - 244 = 12 and the cluster has 4096 sectors, 2
        // MiB with 512-byte sectors. Values between the two ranges become 0, which
        // plausible_block_size refuses.
        const uint64_t sectors = raw <= 0x80 ? raw : (raw >= 0xE0 ? 1ull << (256 - raw) : 0);
        return plausible_block_size(static_cast<uint64_t>(bytes_per_sector) * sectors);
    }
    if (fs.starts_with("FAT")) return plausible_block_size(static_cast<uint64_t>(bytes_per_sector) * sector[13]);
    return std::nullopt;
}

bool is_table_word(std::string_view word) {
    return std::find(std::begin(kTableWords), std::end(kTableWords), word) != std::end(kTableWords);
}

std::optional<std::string_view> command_table(std::string_view command) {
    const std::string_view first = words_of(command).front();
    if (is_table_word(first)) return first;
    return std::nullopt;
}

std::optional<uint32_t> command_partition(std::string_view command) {
    auto words = words_of(command);
    if (is_table_word(words.front())) words.erase(words.begin());
    // A number counts only when another word follows it. "partition_i386,2,search" gives 2, while
    // "search" or a lone "2" gives nothing.
    if (words.size() < 2) return std::nullopt;
    const auto n = lumivor::parse_decimal(words.front(), false, UINT32_MAX);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

std::optional<uint32_t> command_block_size(std::string_view command) {
    const auto words = words_of(command);
    // Stops one short of the end because the value is the next word. A blocksize without a
    // readable number is passed over and the search goes on.
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "blocksize")
            if (auto n = lumivor::parse_decimal(words[i + 1], false, UINT32_MAX)) return static_cast<uint32_t>(*n);
    return std::nullopt;
}

// The option goes in front of the first search word: "partition_i386,search" with 32768 becomes
// "partition_i386,blocksize,32768,search". A command that already has a blocksize, even after
// search, or that has no search comes back unchanged.
std::string command_with_block_size(std::string_view command, uint32_t bytes) {
    const auto words = words_of(command);
    std::string out;
    bool placed = false;
    for (const auto w : words) {
        if (w == "blocksize") return std::string(command);
        if (!out.empty()) out += ',';
        if (w == "search" && !placed) {
            out += fmt::format("blocksize,{},", bytes);
            placed = true;
        }
        out += w;
    }
    return placed ? out : std::string(command);
}

// Always returns a usable size, along with the reason for it. The table member is filled only when
// a partition's cluster size was used and the command named no table itself.
BlockSizeChoice choose_block_size(const std::string& device, std::string_view command) {
    auto handle = open_device_read(device);
    if (!handle) return {512, "读不到卡的引导扇区，按 512 字节的扇区", ""};
    const uint32_t sector_size = handle->sector_size;
    // Every file starts on a sector: a grid of sectors misses none, from wherever PhotoRec lays it.
    auto by_sector = [&](std::string basis) { return BlockSizeChoice{sector_size, std::move(basis), ""}; };

    struct Volume {
        uint32_t cluster;
        std::string fs;
    };
    // Nothing comes back for a failed or short read, or a sector without a plausible cluster size;
    // the callers treat these alike.
    auto volume_at = [&](uint64_t offset) -> std::optional<Volume> {
        auto boot = read_at(*handle, sector_size, offset, 512);
        if (!boot || boot->size() < 512) return std::nullopt;
        const auto cluster = cluster_size_from_boot_sector(*boot);
        if (!cluster) return std::nullopt;
        return Volume{*cluster, fs_from_boot_sector(*boot)};
    };

    const auto named = command_table(command);
    // A card formatted without a partition table, or a partition handed over on its own.
    if (!named || *named == "partition_none") {
        if (auto whole = volume_at(0)) return {whole->cluster, fmt::format("卡上 {} 的簇大小", whole->fs), ""};
        // With partition_none named, the partition table is not consulted. Without a named table,
        // the search goes on to it.
        if (named) return by_sector(kNoFileSystem);
    }
    auto parts = parse_partition_table(*handle, sector_size);
    if (!parts || parts->empty()) return by_sector(kNoFileSystem);
    const bool gpt = parts->front().type.starts_with("GPT:");
    const std::string_view table = gpt ? "partition_gpt" : "partition_i386";
    // The sizes found here belong to the table on the card, so a command that names another type
    // gets the sector grid.
    if (named && *named != table)
        return by_sector(fmt::format("命令串指定的分区表类型不是卡上的 {}，按扇区大小", gpt ? "GPT" : "MBR"));
    // Partitions count from 1 in the command and from 0 in the list; without a number the first
    // one is taken.
    const uint32_t pick = command_partition(command).value_or(1);
    if (pick > parts->size()) return by_sector(kNoFileSystem);
    const PartitionEntry& p = (*parts)[pick - 1];
    const auto start = byte_address(p.start_lba, 0, sector_size);
    if (!start) return by_sector(kNoFileSystem);
    const auto in_partition = volume_at(*start);
    if (!in_partition) return by_sector(kNoFileSystem);
    // A start at 1 MiB is a multiple of 32 KiB clusters and passes; with 2 MiB clusters the
    // remainder is 1 MiB, and the sector size is used.
    if (gpt && *start % in_partition->cluster != 0)
        return by_sector(fmt::format("第 {} 个分区不在簇边界上起头，按扇区大小", pick));
    return {in_partition->cluster, fmt::format("第 {} 个分区上 {} 的簇大小", pick, in_partition->fs),
            named ? std::string() : std::string(table)};
}

std::string command_for(std::string_view command, const BlockSizeChoice& choice) {
    std::string with = command_with_block_size(command, choice.bytes);
    // An unchanged command gets no table in front either. Otherwise "search" with partition_i386
    // and 32768 becomes "partition_i386,blocksize,32768,search".
    if (with == command || choice.table.empty()) return with;
    return choice.table + "," + with;
}

}  // namespace salvor
