#pragma once
// SHA-256 for everything the engine proves about data, the two hashing loops, `selftest` and `hash`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/args.h"
#include "base/result.h"

namespace salvor {

using Digest = std::array<uint8_t, 32>;

// Streaming SHA-256: feed blocks of any length in order, then finish. After finish the state starts
// over, so one object can hash several messages in turn.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::span<const uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }
    Digest finish();

private:
    struct State;
    State* state_;
};

// 64 lower-case hexadecimal characters, two per byte, in digest order.
std::string to_hex(const Digest& digest);

// The digest text of one message held in memory.
std::string sha256_hex(std::string_view data);

// HMAC-SHA-256 of `message` under `key`, as sha256_hex gives a digest.
std::string hmac_sha256_hex(std::span<const uint8_t> key, std::string_view message);

struct DeviceDigest {
    std::string hex;
    uint64_t bytes = 0;  // the device length
};

// Every byte of a device or image file from offset 0 to its length, read through open_device_read and
// read_at in blocks of at most 4 MiB. With `show_progress` the progress line goes to standard output.
lumivor::Result<DeviceDigest> hash_device(const std::string& path, bool show_progress);

// An ordinary file from start to end in 1 MiB blocks. Errors: "打开失败: {}", "读取失败: {}" with the
// system's error text.
lumivor::Result<std::string> hash_file(const std::filesystem::path& path);

struct SelftestVector {
    std::string_view input;
    std::string_view expect;
};

// The three FIPS 180-2 examples, in the order the self-test tries them.
std::span<const SelftestVector> selftest_vectors();

// Tries `vectors` in order with `digest_hex` and stops at the first mismatch, returning its failure line
// (without line end); nothing when all match.
std::optional<std::string> selftest_failure(std::span<const SelftestVector> vectors,
                                            const std::function<std::string(std::string_view)>& digest_hex);

int cmd_selftest(const Args& args);
int cmd_hash(const Args& args);

}  // namespace salvor
