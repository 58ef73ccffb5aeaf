// The shell's strict reading of its own small JSON files: one value, no NUL, no key twice in one object.
#include "shell/base/jsontext.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(ParseStrict, RefusesWhatAReaderCouldTakeTwoWays) {
    const struct {
        std::string text;
        const char* why;  // empty: taken
    } rows[] = {
        {R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", ""},
        {" [1, 2]\n", ""},
        {R"({"a": 1, "a": 1})", "键 \"a\" 出现了不止一次"},
        {R"({"b": {"x": 1, "x": 2}})", "键 \"x\" 出现了不止一次"},
        {R"([{"x": 1}, {"y": 1, "y": 2}])", "键 \"y\" 出现了不止一次"},
        {R"({"a\u0000": 1})", "里面有写成转义的 NUL 字符"},
        {R"(["a\u0000"])", "里面有写成转义的 NUL 字符"},
        {"{\"a\": 1}\0"s, "里面有 NUL 字节"},
        {R"({"a": 1} x)", "从第 10 个字节起不是完整的 JSON"},
        {"", "从第 1 个字节起不是完整的 JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::string why = "stale";
        const nlohmann::json v = shell::parse_strict(row.text, why);
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(v.is_null(), *row.why != '\0');
    }
}
