/*
 * Computes SHA-256 digests and HMACs with OpenSSL, hashes whole devices and files, and runs the
 * `selftest` and `hash` commands. Both hashing loops and sha256_hex feed one Sha256 object in
 * order, then pass its finish() to to_hex. Device bytes arrive through read_at_each, which calls
 * back into the hash piece by piece; file bytes come from plain reads. Read and open failures
 * travel back as Results, while a failing OpenSSL call throws and is not caught here.
 */
#include "engine/card/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errortext.h"
#include "base/exitcodes.h"
#include "engine/card/winio.h"
#include "platform/blockdev.h"
#include "platform/io.h"
#include "platform/fd.h"

namespace salvor {

namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup per message.
const EVP_MD* sha256_md() {
    // A function-local static is initialised once even with several threads, and the fetched
    // object stays alive for the whole process. A failed fetch is remembered too, so later calls
    // throw again instead of retrying.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw std::runtime_error("OpenSSL has no SHA256");
    return md;
}

// Serves both a new context and one already finalised, which is how finish() makes its object
// reusable.
void init_ctx(EVP_MD_CTX* ctx) {
    if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) throw std::runtime_error("SHA256 init failed");
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(new State) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) {
        delete state_;
        throw std::bad_alloc();
    }
    init_ctx(state_->ctx);
}

// A moved-from object has a null state_, so it must be checked before its ctx is read.
Sha256::~Sha256() {
    if (state_) EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

// The source is left without a state: it may be destroyed or assigned to, but hashing with it
// would dereference null.
Sha256::Sha256(Sha256&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this test a self-move would free the state and then store the dangling pointer back.
    if (this != &other) {
        if (state_) EVP_MD_CTX_free(state_->ctx);
        delete state_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

void Sha256::update(const void* data, size_t size) {
    // An empty span or view may carry a null pointer, and adding no bytes leaves the digest
    // unchanged anyway.
    if (size == 0) return;
    if (EVP_DigestUpdate(state_->ctx, data, size) != 1) throw std::runtime_error("SHA256 update failed");
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx, d.data(), &len) != 1 || len != d.size())
        throw std::runtime_error("SHA256 final failed");
    // A finalised context takes no more data until it is initialised again.
    init_ctx(state_->ctx);
    return d;
}

// The high half of each byte goes first: 0xba gives kHex[11] and kHex[10], "ba".
std::string to_hex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return to_hex(h.finish());
}

// One-shot, without a Sha256 object. OpenSSL takes the key length as an int, so the key must be
// short enough to fit one.
std::string hmac_sha256_hex(std::span<const uint8_t> key, std::string_view message) {
    Digest d{};
    unsigned int len = 0;
    if (!HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), d.data(), &len) ||
        len != d.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return to_hex(d);
}

namespace {

constexpr uint64_t kDeviceBlock = 4ull << 20;
// Each 4 MiB block is read in pieces of this size and hashed piece by piece, so the hash reads the
// bytes while they are still in the CPU cache instead of after they have gone out to memory.
constexpr size_t kDevicePiece = 256u << 10;
constexpr size_t kFileBlock = 1u << 20;

// Memory from an aligned new must go back through the aligned delete; the 4096 here has to match
// the allocation in hash_device.
struct AlignedFree {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{4096}); }
};

void print_progress(int percent, uint64_t position, double seconds) {
    // Average since the start, not the current speed: 1 GiB after 10 s shows 102. The lower bound
    // on seconds avoids dividing by zero.
    const double rate = static_cast<double>(position) / 1024.0 / 1024.0 / std::max(seconds, 0.000001);
    fmt::print("\r  哈希进度 {}%（{:.0f} MB/s）", percent, rate);
    // The line ends without a newline, so it could otherwise sit in the output buffer.
    std::fflush(stdout);
}

}  // namespace

lumivor::Result<DeviceDigest> hash_device(const std::string& path, bool show_progress) {
    auto dev = open_device_read(path);
    if (!dev) return lumivor::fail(dev.error());
    const uint64_t length = dev->length;
    // Refused here, because the loop would not run and the digest of an empty message would pass
    // for the device's.
    if (length == 0) return lumivor::fail("设备长度为 0");
    platform::advise_sequential(dev->fd.get());

    const size_t sector = dev->sector_size;
    // Rounded down to whole sectors but never below one, since read_at_each rejects a smaller
    // buffer. With 512-byte sectors it stays 262144; 520-byte ones would give 504 * 520 = 262080.
    const size_t piece_size = std::max<size_t>(1, kDevicePiece / sector) * sector;
    std::unique_ptr<uint8_t, AlignedFree> piece(new (std::align_val_t{4096}) uint8_t[piece_size]);
    const std::span<uint8_t> buffer(piece.get(), piece_size);

    Sha256 hash;
    const auto feed = [&hash](std::span<const uint8_t> bytes) { hash.update(bytes); };
    const auto start = std::chrono::steady_clock::now();
    uint64_t position = 0;
    int last_percent = -1;
    while (position < length) {
        // The last block may be short. read_at_each rounds the request up to whole sectors but
        // hands over at most `want` bytes, so nothing beyond `length` enters the hash.
        const uint64_t want = std::min(length - position, kDeviceBlock);
        auto got = read_at_each(*dev, dev->sector_size, position, want, buffer, feed);
        if (!got) return lumivor::fail(got.error());
        // A zero would leave `position` unchanged and the loop running forever.
        if (*got == 0) return lumivor::fail(fmt::format("在偏移 {} 处读空，设备可能被移除", position));
        // Moves by what was really hashed, so a short block is continued where it stopped.
        position += *got;
        if (show_progress) {
            const int percent = static_cast<int>(static_cast<double>(position) / static_cast<double>(length) * 100.0);
            // Prints only when a block lands on a new multiple of ten. A 64 MiB image advances
            // 6.25% per block and shows just 50 and 100; on a large card, the -1 start lets 0
            // appear once.
            if (percent != last_percent && percent % 10 == 0) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                print_progress(percent, position, elapsed.count());
                last_percent = percent;
            }
        }
    }
    if (show_progress) std::fputs("\n", stdout);
    return DeviceDigest{to_hex(hash.finish()), length};
}

// Reads until the system reports the end rather than up to a known size, so an empty file is valid
// and gives the empty message's digest, unlike hash_device.
lumivor::Result<std::string> hash_file(const std::filesystem::path& path) {
    platform::Fd fd;
    if (int err = platform::open_read_only(path.string(), fd); err != 0)
        return lumivor::fail("打开失败: " + lumivor::error_text(err));
    platform::advise_sequential(fd.get());
    std::vector<uint8_t> buf(kFileBlock);
    Sha256 hash;
    for (;;) {
        const platform::ReadOutcome r = platform::read_some(fd.get(), buf.data(), buf.size());
        if (r.error) return lumivor::fail("读取失败: " + lumivor::error_text(r.error));
        if (r.bytes == 0) break;
        hash.update(buf.data(), r.bytes);
    }
    return to_hex(hash.finish());
}

std::span<const SelftestVector> selftest_vectors() {
    // Static storage keeps the returned span valid after the call.
    static constexpr SelftestVector kVectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    return kVectors;
}

namespace {

// A text between double quotes, with its quotes and backslashes escaped by a backslash.
std::string quoted(std::string_view text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') s.push_back('\\');
        s.push_back(c);
    }
    s.push_back('"');
    return s;
}

// Folds only A-Z, independent of locale; a stray space or a shortened digest counts as different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::optional<std::string> selftest_failure(std::span<const SelftestVector> vectors,
                                            const std::function<std::string(std::string_view)>& digest_hex) {
    for (const auto& v : vectors) {
        const std::string got = digest_hex(v.input);
        // Exact comparison: `digest_hex` must return lower-case text.
        if (got != v.expect)
            return fmt::format("SHA-256 自检失败 input={} got={} expect={}", quoted(v.input), got, v.expect);
    }
    return std::nullopt;
}

int cmd_selftest(const Args&) {
    if (auto line = selftest_failure(selftest_vectors(), sha256_hex)) {
        std::fputs((*line + "\n").c_str(), stderr);
        return lumivor::kExitFailed;
    }
    // The count is fixed text and must be changed together with the table in selftest_vectors.
    std::fputs("SHA-256 自检通过（3 组 NIST 向量）\n", stdout);
    return lumivor::kExitDone;
}

// A missing device is a usage error; a refused source, a failed read and a digest mismatch all
// return kExitFailed. The digest is printed before the comparison, so a mismatch still shows it.
int cmd_hash(const Args& args) {
    // A value-less option at the end clears what an earlier one gave. An empty expectation is still
    // compared (and fails): a check the user asked for is never silently skipped.
    std::optional<std::string> device, expect;
    for (size_t i = 0; i < args.size(); ++i) {
        auto* target = args[i] == "--device" ? &device : args[i] == "--expect" ? &expect : nullptr;
        // Unknown arguments are skipped without a message.
        if (!target) continue;
        if (i + 1 < args.size())
            *target = args[++i];
        else
            target->reset();
    }
    if (!device || device->empty()) {
        std::fputs("缺少 --device\n", stderr);
        return lumivor::kExitUsage;
    }
    // Must come before the open: hash_device gets the name returned here, while the output below
    // shows the one the user typed.
    auto source = device_for_user(*device);
    if (!source) {
        fmt::print(stderr, "哈希失败: {}\n", source.error());
        return lumivor::kExitFailed;
    }
    const auto start = std::chrono::steady_clock::now();
    // Elevated for her, the source is a disk of the list by now: only its open takes root's rights.
    auto result = hash_device(*source, true);
    if (!result) {
        fmt::print(stderr, "哈希失败: {}\n", result.error());
        return lumivor::kExitFailed;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    fmt::print("设备 {}  {} 字节\n", *device, result->bytes);
    fmt::print("sha256 = {}\n", result->hex);
    fmt::print("耗时 {:.2f}s\n", elapsed.count());
    if (!expect) return lumivor::kExitDone;
    if (equal_ignoring_ascii_case(*expect, result->hex)) {
        std::fputs("与期望值一致 ✓\n", stdout);
        return lumivor::kExitDone;
    }
    fmt::print("与期望值不一致 ✗ (期望 {})\n", *expect);
    return lumivor::kExitFailed;
}

}  // namespace salvor
