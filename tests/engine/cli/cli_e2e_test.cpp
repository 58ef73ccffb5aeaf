// The engine's entry as a user meets it: usage, unknown words, exit codes, streams.
#include <gtest/gtest.h>

#include "tests/support.h"

using testsupport::salvor;

namespace {

// Pins the opening two lines, the PhotoRec option line and the closing line, so other options can
// change freely, while text printed before or after the usage fails the match.
bool is_usage(const std::string& text) {
    return text.starts_with("用法:\n  salvor selftest\n") &&
           text.find("  --photorec <exe>         PhotoRec 路径（默认 /usr/bin/photorec）\n") != std::string::npos &&
           text.ends_with("duplicate_of / status=fragment / junk 字段——只打标记，不删磁盘上任何文件。\n");
}

}  // namespace

TEST(Cli, HelpWordsAndNoWordPrintUsageOnStderrAndExitZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-h"}, {"help"}, {"--help", "ignored", "words"}}) {
        auto r = salvor(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(is_usage(r.err)) << r.err;
    }
}

TEST(Cli, UnknownWordsAreUsageErrors) {
    // Words must match exactly: "help " with its trailing space is unknown, and an empty word
    // exits 2 although no word at all exits 0.
    for (const std::string word : {"HELP", "List", "help ", "sel\"ftest", ""}) {
        auto r = salvor({word});
        EXPECT_EQ(r.exit_code, 2) << word;
        EXPECT_EQ(r.out, "");
        const std::string head = "未知子命令: " + word + "\n";
        // Must be fatal: on a shorter err, substr(head.size()) below would throw
        // std::out_of_range.
        ASSERT_TRUE(r.err.starts_with(head)) << r.err;
        EXPECT_TRUE(is_usage(r.err.substr(head.size())));
    }
}

TEST(Cli, ArgumentThatIsNotUtf8IsRefused) {
    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    auto r = salvor({"hash", "--device", "\xff\xfe"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("UTF-8"), std::string::npos);
}
