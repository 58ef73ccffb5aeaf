#include "engine/card/sha256.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

using salvor::Sha256;
using testsupport::TempDir;
using testsupport::random_bytes;
using testsupport::sha256sum_of;

// The FIPS 180-2 long example (a million 'a'), fed in pieces that straddle the 64-byte block edges in
// every way, and the object reused after finish.
TEST(Sha256, StreamingIsIndependentOfHowTheMessageIsSplit) {
    const std::string million(1000000, 'a');
    const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    Sha256 h;
    h.update(million);
    EXPECT_EQ(salvor::to_hex(h.finish()), want);

    const size_t sizes[] = {1, 63, 64, 65, 0, 127, 128, 129, 4096, 55, 56, 57};
    size_t pos = 0, i = 0;
    while (pos < million.size()) {
        const size_t n = std::min(sizes[i++ % std::size(sizes)], million.size() - pos);
        h.update(million.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(salvor::to_hex(h.finish()), want);

    h.update(std::string_view("abc"));
    EXPECT_EQ(salvor::to_hex(h.finish()), salvor::selftest_vectors()[1].expect);
}

// RFC 4231 cases 2 and 6: a key shorter than a block, and one longer (hashed first).
TEST(Sha256, HmacMatchesTheStandardVectors) {
    const std::string jefe = "Jefe";
    EXPECT_EQ(salvor::hmac_sha256_hex({reinterpret_cast<const uint8_t*>(jefe.data()), jefe.size()},
                                      "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::vector<uint8_t> long_key(131, 0xaa);
    EXPECT_EQ(salvor::hmac_sha256_hex(long_key, "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Sha256, SelftestPassesWithTheRealHash) {
    ASSERT_EQ(salvor::selftest_vectors().size(), 3u);
    EXPECT_EQ(salvor::selftest_failure(salvor::selftest_vectors(), salvor::sha256_hex), std::nullopt);
}

// A hash that is wrong for one input: the failure line names that vector and nothing after it is tried.
TEST(Sha256, SelftestStopsAtTheFirstMismatch) {
    struct Case {
        std::string_view broken_input;
        std::string expect_line;
        int tries;
    };
    const std::string bad(64, '0');
    const Case cases[] = {
        {"abc",
         "SHA-256 自检失败 input=\"abc\" got=" + bad +
             " expect=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         2},
        {"",
         "SHA-256 自检失败 input=\"\" got=" + bad +
             " expect=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         1},
    };
    for (const auto& c : cases) {
        int tries = 0;
        auto line = salvor::selftest_failure(salvor::selftest_vectors(), [&](std::string_view in) {
            ++tries;
            return in == c.broken_input ? bad : salvor::sha256_hex(in);
        });
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, c.expect_line);
        EXPECT_EQ(tries, c.tries);
    }
}

// Sizes around the 1 MiB read block: empty, exact multiples (the extra read that returns 0 bytes),
// one byte over.
TEST(HashFile, MatchesSha256sum) {
    TempDir dir;
    const size_t sizes[] = {0, 1, 1u << 20, (1u << 20) + 1, 2u << 20, 3000000};
    for (size_t n : sizes) {
        const auto p = dir / fmt::format("f{}", n);
        testsupport::write_file(p, random_bytes(n, static_cast<unsigned>(n)));
        auto r = salvor::hash_file(p);
        ASSERT_TRUE(r.ok()) << n << ": " << r.error();
        EXPECT_EQ(*r, sha256sum_of(p)) << n;
    }
}

TEST(HashFile, ErrorsCarryTheSystemText) {
    TempDir dir;
    auto missing = salvor::hash_file(dir / "nope.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "打开失败: 找不到这个文件或文件夹 (os error 2)");

    auto folder = salvor::hash_file(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "打开失败: 这是一个文件夹 (os error 21)");

    // A FIFO among carved products must not hang the pass: no writer means no bytes.
    const auto fifo = dir / "pipe.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto piped = salvor::hash_file(fifo);
    ASSERT_TRUE(piped.ok()) << piped.error();
    EXPECT_EQ(*piped, salvor::selftest_vectors()[0].expect);
}

}  // namespace
