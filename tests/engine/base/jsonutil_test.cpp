#include "engine/base/jsonutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace salvor;

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(json_escape("a\"b\\c\nd\x1b" "e\r\t\f"), "a\\\"b\\\\c\\nd\\u001be\\r\\t\\u000c");
    EXPECT_EQ(json_escape("照片\x7f"), "照片\x7f");
    EXPECT_EQ(json_str_or_null(std::nullopt), "null");
    EXPECT_EQ(json_str_or_null(std::string()), "\"\"");
    EXPECT_EQ(json_str_or_null(std::string("a\"")), "\"a\\\"\"");
}

TEST(JsonParse, ReadsOwnDocumentsByKey) {
    const std::string doc =
        "{\n  \"device\": \"\\\\\\\\.\\\\PhysicalDrive1\",\n  \"device_kind\": \"physical\",\n"
        "  \"size\": 12,\n  \"label\": null,\n  \"word\": \"null\"\n}\n";
    EXPECT_EQ(json_parse(doc, "device"), "\\\\.\\PhysicalDrive1");
    EXPECT_EQ(json_parse(doc, "device_kind"), "physical");
    EXPECT_EQ(json_parse(doc, "size"), "12");
    EXPECT_EQ(json_parse(doc, "label"), std::nullopt);
    EXPECT_EQ(json_parse(doc, "word"), "null");
    EXPECT_EQ(json_parse(doc, "missing"), std::nullopt);
}

TEST(JsonParse, RawValuesAndEscapes) {
    struct Case {
        std::string doc, key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"a": nullx})", "a", std::nullopt},
        {R"({"a": nul})", "a", "nul"},
        {R"({"a": "k", "b": 5})", "k", "5"},
        {R"({"a": [1, 2]})", "a", "[1"},
        {R"({"a":   })", "a", ""},
        {"{\"a\":\xE3\x80\x80 7 }", "a", "7"},
        {R"({"a": "x\u4e2dy"})", "a", "x中y"},
        {R"({"a": "\ud83d\ude00!"})", "a", "!"},
        {R"({"a": "\q\"unterminated)", "a", "q\"unterminated"},
        {"{\"a\": \"tail\\", "a", "tail"},
        {R"({"a": "\u12"})", "a", ""},
        {R"({"a": "\u12)", "a", "\x12"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_parse(c.doc, c.key), c.want) << c.doc;
}

TEST(JsonGet, AcceptsOnlyPlainUnsignedDecimals) {
    EXPECT_EQ(json_get(R"({"n": 12})", "n"), 12u);
    EXPECT_EQ(json_get(R"({"n": "12"})", "n"), 12u);
    EXPECT_EQ(json_get(R"({"n": +12})", "n"), 12u);
    EXPECT_EQ(json_get(R"({"n": 18446744073709551615})", "n"), UINT64_MAX);
    for (const char* bad : {R"({"n": 12.5})", R"({"n": -1})", R"({"n": 1e3})", R"({"n": 18446744073709551616})",
                            R"({"n": ""})", R"({"n": "1 2"})", R"({"n": null})", R"({"m": 1})"})
        EXPECT_EQ(json_get(bad, "n"), std::nullopt) << bad;
}

TEST(ParseDecimal, SignDigitsAndTheUpperBound) {
    struct Case {
        std::string_view text;
        bool allow_plus;
        uint64_t max;
        std::optional<uint64_t> want;
    };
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

TEST(TrimAscii, StripsAsciiWhiteSpaceOnly) {
    EXPECT_EQ(trim_ascii(" \t\n\v\f\rab c\r\n"), "ab c");
    EXPECT_EQ(trim_ascii(" \t "), "");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
}

TEST(HumanSize, StepsOf1024WithOneDecimalHalfToEven) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},       {1280, "1.2 KB"},
        {1536, "1.5 KB"},    {1792, "1.8 KB"},         {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"}, {1099511627776, "1.0 TB"}, {1ull << 50, "1024.0 TB"},
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(human_size(bytes), want) << bytes;
}

TEST(Timestamp, HasTheFixedNineteenCharacterForm) {
    const std::string t = engine_timestamp();
    ASSERT_EQ(t.size(), 19u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[16], ':');
}

TEST(Text, Utf8ValidityAndCharacterPadding) {
    EXPECT_TRUE(valid_utf8("salvor 照片 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xFF"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    EXPECT_EQ(pad_chars("未知", 5), "未知   ");
    EXPECT_EQ(pad_chars("FAT32", 3), "FAT32");
}

TEST(Text, LossyUtf8AndUnicodeTrimming) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xE4\xB8"), "a\xEF\xBF\xBD");  // one replacement for a cut character
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
    EXPECT_EQ(trim_end_unicode("x\xE2\x80\x83"), "x");
    EXPECT_EQ(trim_unicode("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
    EXPECT_EQ(trim_end_unicode("a\xA0"), "a\xA0");  // a stray byte is no white space
}

// The errors people meet read in Chinese, with the number for the log; a full disk says 空间不足, the
// page's sign for a place with too little room; anything else keeps the system's words and its number.
TEST(ErrorText, ChineseForTheErrorsUsersMeetWithTheNumberKept) {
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
    for (const auto& [err, text] : rows) EXPECT_EQ(salvor::error_text(err), text) << err;
    EXPECT_EQ(salvor::error_text(std::error_code(ENOSPC, std::system_category())), "磁盘空间不足 (os error 28)");
}
