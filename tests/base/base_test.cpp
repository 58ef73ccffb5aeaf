// The text rules the engine and the shell share: decimal numbers, ASCII and UTF-8 text, the one
// timestamp form and the words for system errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/errortext.h"
#include "base/timestamp.h"
#include "base/utf8.h"

using namespace lumivor;

// A plus sign passes only where the caller allows it and a digit follows, and the bound itself is
// still accepted.
TEST(ParseDecimal, SignDigitsAndTheUpperBound) {
    struct Case {
        std::string_view text;
        bool allow_plus;
        uint64_t max;
        std::optional<uint64_t> want;
    };
    // 18446744073709551616 is 2^64, which would wrap to 0 in 64-bit arithmetic; the row pins that
    // it is refused instead.
    const Case cases[] = {
        {"0", false, UINT64_MAX, 0},
        {"+7", true, UINT64_MAX, 7},
        {"+7", false, UINT64_MAX, std::nullopt},
        {"+", true, UINT64_MAX, std::nullopt},
        {"", true, UINT64_MAX, std::nullopt},
        {"1 ", true, UINT64_MAX, std::nullopt},
        {"-1", true, UINT64_MAX, std::nullopt},
        {"18446744073709551615", false, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", false, UINT64_MAX, std::nullopt},
        {"4294967295", true, UINT32_MAX, UINT32_MAX},
        {"4294967296", true, UINT32_MAX, std::nullopt},
        {"9", true, 5, std::nullopt},  // a digit above the bound itself must not wrap the check
        {"5", true, 5, 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_decimal(c.text, c.allow_plus, c.max), c.want) << c.text << " max " << c.max;
}

// Unlike ParseDecimal there is no option for a sign: prefixes, signs and spaces are refused, while
// hex letters count in either case.
TEST(ParseDigits, WholeTextInItsBaseOrNothing) {
    // Sixteen F digits fill 64 bits exactly; a 1 followed by sixteen zeros is one more and must
    // give nothing.
    const std::tuple<std::string_view, int, std::optional<uint64_t>> cases[] = {
        {"1F", 16, 31},
        {"1f", 16, 31},
        {"1F", 10, std::nullopt},
        {"0x1F", 16, std::nullopt},
        {"+1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX},
        {"10000000000000000", 16, std::nullopt},
    };
    for (const auto& [text, base, want] : cases) EXPECT_EQ(parse_digits(text, UINT64_MAX, base), want) << text;
    // Without a base argument the text is read as decimal, and a narrower bound is inclusive too.
    EXPECT_EQ(parse_digits("4294967295", UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(parse_digits("4294967296", UINT32_MAX), std::nullopt);
}

// A point needs digits on both sides, and the exponent, sign and "inf" forms that strtod would
// take are refused.
TEST(ParseFixedDecimal, DigitsWithOnePointOrNothing) {
    const std::pair<std::string_view, std::optional<double>> cases[] = {
        {"1.5", 1.5}, {"12", 12.0}, {"0.25", 0.25}, {"1,5", std::nullopt}, {"1.", std::nullopt},
        {".5", std::nullopt}, {"1.2.3", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
        {"1e3", std::nullopt}, {" 1", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt},
    };
    // Exact comparison of doubles works here because 1.5, 12 and 0.25 all have exact binary forms.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_fixed_decimal(text), want) << text;
}

// The two results are independent: digits is the length of the run even when the value does not
// fit, so a caller can tell "no number" (0 digits) from "too large" (20 digits, no value). Leading
// zeros count in the length: "0012345.jpg" gives 12345 and 7.
TEST(LeadingDecimal, ValueAndLengthOfTheDigitRun) {
    const std::tuple<std::string_view, std::optional<uint64_t>, size_t> cases[] = {
        {"", std::nullopt, 0},
        {".jpg", std::nullopt, 0},
        {"-1", std::nullopt, 0},
        {"+1", std::nullopt, 0},
        {" 1", std::nullopt, 0},
        {"0012345.jpg", 12345, 7},
        {"7", 7, 1},
        {"12a", 12, 2},
        {"18446744073709551615_x", UINT64_MAX, 20},
        {"18446744073709551616.jpg", std::nullopt, 20},  // past 64 bits, yet the run still ends at the dot
        {"99999999999999999999999", std::nullopt, 23},
    };
    for (const auto& [text, value, digits] : cases) {
        const auto got = leading_decimal(text);
        EXPECT_EQ(got.value, value) << text;
        EXPECT_EQ(got.digits, digits) << text;
    }
}

// Only the ends are stripped, so the space inside "ab c" stays.
TEST(TrimAscii, StripsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim_ascii(" \t\n\v\f\rab c\r\n"), "ab c");
    EXPECT_EQ(trim_ascii(" \t "), "");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
}

// The clock's value changes from run to run, so only the length and three separators are checked:
// the date fills places 0 to 9, then "T", then the time.
TEST(Timestamp, HasTheFixedNineteenCharacterForm) {
    const std::string t = local_timestamp();
    // Stops the test on a wrong length, since the indexing below would otherwise read past the
    // end.
    ASSERT_EQ(t.size(), 19u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[16], ':');
}

TEST(Text, Utf8ValidityAndCharacterPadding) {
    EXPECT_TRUE(valid_utf8("salvor 照片 \xF0\x9F\x98\x80"));
    // Each is ill-formed in its own way: an overlong form, a surrogate, a code point past
    // U+10FFFF, a cut character, a lone continuation byte and a byte UTF-8 never uses.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xFF"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    // The width counts characters, not bytes: two characters get three spaces, although they
    // already take six bytes. Text longer than the width is not cut.
    EXPECT_EQ(pad_chars("未知", 5), "未知   ");
    EXPECT_EQ(pad_chars("FAT32", 3), "FAT32");
}

TEST(Text, LossyUtf8AndUnicodeTrimming) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because "\xFFb" would be read as one longer hex escape.
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xE4\xB8"), "a\xEF\xBF\xBD");  // one replacement for a cut character
    // An encoded surrogate gives one replacement for each of its three bytes, unlike the cut
    // character above, which gives one in total.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The ideographic and no-break spaces go here, whereas trim_ascii keeps the latter.
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
    EXPECT_EQ(trim_end_unicode("x\xE2\x80\x83"), "x");
    // The replacement character is not white space, so text that utf8_lossy has repaired keeps it
    // at its ends.
    EXPECT_EQ(trim_unicode("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
    EXPECT_EQ(trim_end_unicode("a\xA0"), "a\xA0");  // a stray byte is no white space
}

// The errors people meet read in Chinese, with the number for the log; a full disk says 空间不足, the
// page's sign for a place with too little room; anything else keeps the system's words and its number.
TEST(ErrorText, ChineseForTheErrorsUsersMeetWithTheNumberKept) {
    // The numbers written out are Linux errno values. The EPROTO row takes its words from strerror
    // at run time, as that error has no Chinese text of its own.
    const std::pair<int, std::string> rows[] = {
        {ENOSPC, "磁盘空间不足 (os error 28)"},
        {EDQUOT, "磁盘配额已用完，空间不足 (os error 122)"},
        {EROFS, "磁盘是只读的，不能写入 (os error 30)"},
        {EACCES, "没有权限 (os error 13)"},
        {EIO, "读写出错，设备可能有坏块或已松动 (os error 5)"},
        {EEXIST, "同名文件已存在 (os error 17)"},
        {ENOENT, "找不到这个文件或文件夹 (os error 2)"},
        {ENODEV, "设备已不在，可能已被拔出 (os error 19)"},
        {EPROTO, std::strerror(EPROTO) + std::string(" (os error 71)")},
    };
    for (const auto& [err, text] : rows) EXPECT_EQ(error_text(err), text) << err;
    // The std::error_code form must give the same text as the plain errno number.
    EXPECT_EQ(error_text(std::error_code(ENOSPC, std::system_category())), "磁盘空间不足 (os error 28)");
}
