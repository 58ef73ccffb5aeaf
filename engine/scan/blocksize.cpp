#include "engine/scan/blocksize.h"

#include <fmt/format.h>

#include <bit>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "engine/card/device.h"
#include "engine/card/winio.h"

namespace salvor {

namespace {

constexpr uint64_t kMinBlock = 512;
constexpr uint64_t kMaxBlock = 32ull << 20;

uint32_t le16(std::span<const uint8_t> s, size_t at) { return s[at] | static_cast<uint32_t>(s[at + 1]) << 8; }

// The comma-separated words of a command, in order.
std::vector<std::string_view> words_of(std::string_view command) {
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
    if (bytes < kMinBlock || bytes > kMaxBlock || !std::has_single_bit(bytes)) return std::nullopt;
    return static_cast<uint32_t>(bytes);
}

std::optional<uint32_t> cluster_size_from_boot_sector(std::span<const uint8_t> sector) {
    if (sector.size() < 512) return std::nullopt;
    const std::string fs = fs_from_boot_sector(sector);
    if (fs == "exFAT") {
        const unsigned shift = static_cast<unsigned>(sector[108]) + sector[109];
        if (shift > 25) return std::nullopt;
        return plausible_block_size(1ull << shift);
    }
    const uint32_t bytes_per_sector = le16(sector, 11);
    if (fs == "NTFS") {
        // Clusters of 128 sectors and more are written as a negative power of two.
        const uint8_t raw = sector[13];
        const uint64_t sectors = raw <= 0x80 ? raw : (raw >= 0xE0 ? 1ull << (256 - raw) : 0);
        return plausible_block_size(static_cast<uint64_t>(bytes_per_sector) * sectors);
    }
    if (fs.starts_with("FAT")) return plausible_block_size(static_cast<uint64_t>(bytes_per_sector) * sector[13]);
    return std::nullopt;
}

std::optional<uint32_t> command_partition(std::string_view command) {
    const auto words = words_of(command);
    if (words.size() < 2) return std::nullopt;
    const auto n = lumivor::parse_decimal(words.front(), false, UINT32_MAX);
    if (!n || *n == 0) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

std::optional<uint32_t> command_block_size(std::string_view command) {
    const auto words = words_of(command);
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "blocksize")
            if (auto n = lumivor::parse_decimal(words[i + 1], false, UINT32_MAX)) return static_cast<uint32_t>(*n);
    return std::nullopt;
}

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

BlockSizeChoice choose_block_size(const std::string& device, std::string_view command) {
    auto handle = open_device_read(device);
    if (!handle) return {512, "读不到卡的引导扇区，按 512 字节的扇区"};
    const uint32_t sector_size = handle->sector_size;
    const BlockSizeChoice by_sector{sector_size, "卡上没有认得的文件系统，按扇区大小"};

    struct Volume {
        uint32_t cluster;
        std::string fs;
    };
    auto volume_at = [&](uint64_t offset) -> std::optional<Volume> {
        auto boot = read_at(*handle, sector_size, offset, 512);
        if (!boot || boot->size() < 512) return std::nullopt;
        const auto cluster = cluster_size_from_boot_sector(*boot);
        if (!cluster) return std::nullopt;
        return Volume{*cluster, fs_from_boot_sector(*boot)};
    };

    // A card formatted without a partition table, or a partition handed over on its own.
    if (auto whole = volume_at(0)) return {whole->cluster, fmt::format("卡上 {} 的簇大小", whole->fs)};
    auto parts = parse_partition_table(*handle, sector_size);
    if (!parts || parts->empty()) return by_sector;
    const uint32_t pick = command_partition(command).value_or(1);
    if (pick > parts->size()) return by_sector;
    const PartitionEntry& p = (*parts)[pick - 1];
    const auto start = byte_address(p.start_lba, 0, sector_size);
    if (!start) return by_sector;
    if (auto in_partition = volume_at(*start))
        return {in_partition->cluster, fmt::format("第 {} 个分区上 {} 的簇大小", pick, in_partition->fs)};
    return by_sector;
}

}  // namespace salvor
