// The page's copy of the engine's exit codes (EXIT in ui/app.js) against base/exitcodes.h: a code
// renumbered on one side, or named on the page alone, would have the page word one outcome as another.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "base/exitcodes.h"
#include "tests/support.h"

TEST(ExitCodes, ThePageNamesEachAsTheEngineDoes) {
    const std::string page = testsupport::read_file(PAGE_SCRIPT);
    const size_t open = page.find("var EXIT = {");
    ASSERT_NE(open, std::string::npos) << "the page no longer names the exit codes in EXIT";
    const size_t close = page.find("};", open);
    ASSERT_NE(close, std::string::npos);
    const std::string block = page.substr(open, close - open);

    std::map<std::string, int> named;
    const std::regex member(R"((\w+)\s*:\s*(\d+))");
    for (std::sregex_iterator it(block.begin(), block.end(), member), end; it != end; ++it)
        named[(*it)[1]] = std::stoi((*it)[2]);

    const std::map<std::string, int> engine = {
        {"ok", lumivor::kExitDone},
        {"failed", lumivor::kExitFailed},
        {"refused", lumivor::kExitExportRefused},
        {"noSpace", lumivor::kExitExportNoSpace},
        {"otherCard", lumivor::kExitResumeOtherCard},
        {"noResumePoint", lumivor::kExitResumeNoBreakPoint},
    };
    EXPECT_EQ(named, engine);
}
