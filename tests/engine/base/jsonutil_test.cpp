#include "engine/base/console.h"
#include "engine/base/jsonutil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>

using namespace salvor;

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(json_escape("a\"b\\c\nd\x1b" "e\r\t\f"), "a\\\"b\\\\c\\nd\\u001be\\r\\t\\u000c");
    EXPECT_EQ(json_escape("照片\x7f"), "照片\x7f");
    // Bytes that are no UTF-8 (a name copied from a file) never make the document unreadable.
    EXPECT_EQ(json_escape("f\xff\xfe\".zip"), "f\xEF\xBF\xBD\xEF\xBF\xBD\\\".zip");
    EXPECT_EQ(json_str_or_null(std::nullopt), "null");
    EXPECT_EQ(json_str_or_null(std::string()), "\"\"");
    EXPECT_EQ(json_str_or_null(std::string("a\"")), "\"a\\\"\"");
}

// The readings a key lookup in the text got wrong: a real parser takes the members themselves.
TEST(JsonRead, TakesTheMembersNotTheTextThatLooksLikeThem) {
    struct Case {
        std::string doc, key;
        std::optional<std::string> text;
        std::optional<uint64_t> number;
    };
    const Case cases[] = {
        {R"({"session_id":"fingerprint","created_at":"T","fingerprint":"da803594"})", "fingerprint", "da803594", {}},
        {R"({"device":"/cards/x\"fingerprint","fingerprint":"da803594"})", "fingerprint", "da803594", {}},
        {R"({"x":{"sector":2388},"sector":2020})", "sector", {}, 2020},
        {R"({"sector_\u0073ize":4096})", "sector_size", {}, 4096},
        {R"({"partition_start_sector": 2048.0})", "partition_start_sector", {}, 2048},
        {R"({"n": 2.048e3})", "n", {}, 2048},
        {R"({"n": -0.0})", "n", {}, 0},
        {R"({"n": 18446744073709551615})", "n", {}, UINT64_MAX},
        {R"({"a": "\ud83d\ude00"})", "a", "\xF0\x9F\x98\x80", {}},
        {R"({"a": "x\u4e2dy\\\/\b"})", "a", "x中y\\/\b", {}},
        {"{\n  \"device\": \"\\\\\\\\.\\\\PhysicalDrive1\",\n  \"device_kind\": \"physical\"\n}\n", "device",
         "\\\\.\\PhysicalDrive1", {}},
        {R"({"a": null})", "a", {}, {}},
        {R"({"a": "null"})", "a", "null", {}},
        {R"({"b": 1})", "a", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto m = read_json_object(c.doc, "/s/x.json");
        ASSERT_TRUE(m) << m.error();
        if (c.number)
            EXPECT_EQ(m->number(c.key), c.number);
        else
            EXPECT_EQ(m->text(c.key), c.text);
        EXPECT_EQ(m->fault(), "");
    }
}

// What no document of the engine's holds is refused whole, with a message naming the file.
TEST(JsonRead, RefusesWhatNoDocumentOfOursHolds) {
    struct Case {
        std::string doc, message;
    };
    const Case cases[] = {
        {R"({"sector":2020,"sector":2388})", "/s/x.json：\"sector\" 出现了不止一次"},
        {std::string("{\"a\": 1}\0{\"b\": 2}", 17), "/s/x.json 里有 NUL 字节，不是本程序写的"},
        {R"({"a": "x\u0000y"})", "/s/x.json 里有 NUL 字节，不是本程序写的"},
        {R"({"a\u0000": 1})", "/s/x.json 里有 NUL 字节，不是本程序写的"},
        {"{\n  \"a\": 1,\n  \"b\": \n", "/s/x.json 第 4 行不是有效的 JSON"},
        {"{\"a\": \"\xff\"}", "/s/x.json 第 1 行不是有效的 JSON"},
        {R"({"a": "\ud83d"})", "/s/x.json 第 1 行不是有效的 JSON"},
        {R"({"a": 1} x)", "/s/x.json 第 1 行不是有效的 JSON"},
        {R"({"a": +12})", "/s/x.json 第 1 行不是有效的 JSON"},
        {"", "/s/x.json 第 1 行不是有效的 JSON"},
        {R"([{"a": 1}])", "/s/x.json 不是一个 JSON 对象"},
        {R"("text")", "/s/x.json 不是一个 JSON 对象"},
    };
    for (const auto& c : cases) {
        auto m = read_json_object(c.doc, "/s/x.json");
        ASSERT_FALSE(m) << c.doc;
        EXPECT_EQ(m.error(), c.message) << c.doc;
    }
    auto line = read_json_object(R"({"a":1,"a":2})", "/s/live.jsonl", 7);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), "/s/live.jsonl 第 7 行：\"a\" 出现了不止一次");
}

// A member of the wrong kind, or a number out of its range, is a fault the reader reports; a missing or
// null member keeps the reader's default.
TEST(JsonRead, WrongKindsAndRangesAreFaults) {
    struct Case {
        std::string doc;
        std::function<void(JsonMembers&)> ask;
        std::string fault;
    };
    const Case cases[] = {
        {R"({"n": "12"})", [](JsonMembers& m) { EXPECT_EQ(m.number("n"), std::nullopt); },
         "/s/x.json：\"n\" 应是整数，却是文字"},
        {R"({"n": -1})", [](JsonMembers& m) { m.number("n"); }, "/s/x.json：\"n\" 应是 0 到 18446744073709551615 之间的整数"},
        {R"({"n": 12.5})", [](JsonMembers& m) { m.number("n"); }, "/s/x.json：\"n\" 应是 0 到 18446744073709551615 之间的整数"},
        {R"({"n": 18446744073709551616})", [](JsonMembers& m) { m.number("n"); },
         "/s/x.json：\"n\" 应是 0 到 18446744073709551615 之间的整数"},
        {R"({"n": 1e20})", [](JsonMembers& m) { m.number("n"); }, "/s/x.json：\"n\" 应是 0 到 18446744073709551615 之间的整数"},
        {R"({"n": 4294967296})", [](JsonMembers& m) { m.number("n", UINT32_MAX); },
         "/s/x.json：\"n\" 应是 0 到 4294967295 之间的整数"},
        {R"({"s": 5})", [](JsonMembers& m) { m.text("s"); }, "/s/x.json：\"s\" 应是文字，却是数"},
        {R"({"s": {"a": 1}})", [](JsonMembers& m) { m.text("s"); }, "/s/x.json：\"s\" 应是文字，却是对象"},
        {R"({"b": "true"})", [](JsonMembers& m) { m.flag("b"); }, "/s/x.json：\"b\" 应是 true 或 false，却是文字"},
        {R"({"r": [1]})", [](JsonMembers& m) { m.real("r"); }, "/s/x.json：\"r\" 应是数，却是数组"},
        {R"({"n": 4294967295, "s": null, "b": false, "r": -1.5})",
         [](JsonMembers& m) {
             EXPECT_EQ(m.number("n", UINT32_MAX), 4294967295u);
             EXPECT_EQ(m.text("s"), std::nullopt);
             EXPECT_EQ(m.flag("b"), false);
             EXPECT_EQ(m.flag("missing"), std::nullopt);
             EXPECT_EQ(m.real("r"), -1.5);
         },
         ""},
    };
    for (const auto& c : cases) {
        auto m = read_json_object(c.doc, "/s/x.json");
        ASSERT_TRUE(m) << c.doc;
        c.ask(*m);
        EXPECT_EQ(m->fault(), c.fault) << c.doc;
    }
}

// A document with more members than any of ours is still read in linear time, duplicates found.
TEST(JsonRead, LargeObjects) {
    std::string doc = "{";
    for (int i = 0; i < 5000; ++i) doc += fmt::format("\"k{}\": {}, ", i, i);
    auto m = read_json_object(doc + "\"last\": 1}", "/s/x.json");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->number("k4999"), 4999u);
    EXPECT_EQ(m->number("k0"), 0u);
    EXPECT_EQ(m->number("k5000"), std::nullopt);
    auto twice = read_json_object(doc + "\"k17\": 1}", "/s/x.json");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "/s/x.json：\"k17\" 出现了不止一次");
    // A streamed document is large for its list alone: a header of thousands of members is refused
    // rather than held, member by member, while the list is still to come.
    auto streamed = [](int members) {
        std::string text = "{";
        for (int i = 0; i < members; ++i) text += fmt::format("\"k{}\": {},\n", i, i);
        return read_json_stream(lines_of_text(text + "\"files\": []}"), "/s/index.json", "files",
                                [](JsonMembers&, JsonMembers&) { return std::string(); });
    };
    EXPECT_TRUE(streamed(255)) << "an honest header, however long";
    auto held = streamed(5000);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "/s/index.json 的成员超过 256 个，不是本程序写的");
}

// A long list is handed on an object at a time; the other members, before or after it, come back.
TEST(JsonRead, StreamsTheListMember) {
    const std::string doc =
        "{\n  \"version\": \"1\",\n  \"files\": [\n    {\"rel\": \"a\", \"x\": {\"rel\": \"b\"}},\n"
        "    {\"rel\": \"c\"}\n  ],\n  \"after\": 5\n}\n";
    std::vector<std::string> rels;
    auto m = read_json_stream(lines_of_text(doc), "/s/index.json", "files", [&](JsonMembers& item, JsonMembers& before) {
        EXPECT_EQ(before.text("version"), "1");
        EXPECT_EQ(before.number("after"), std::nullopt) << "not read yet";
        rels.push_back(item.text("rel").value_or("?"));
        return std::string();
    });
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(rels, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(m->number("after"), 5u);
    ASSERT_TRUE(m->find("files"));
    EXPECT_EQ(m->find("files")->kind, JsonValue::Kind::Array);

    struct Case {
        std::string doc, message;
    };
    const Case refused[] = {
        {"{\"files\": [\n{\"rel\": \"a\", \"rel\": \"b\"}\n]}", "/s/index.json 第 2 行：\"rel\" 出现了不止一次"},
        {"{\"files\": [\n1\n]}", "/s/index.json 第 2 行：\"files\" 里的每一项都应是对象"},
        {"{\"files\": [\n[]\n]}", "/s/index.json 第 2 行：\"files\" 里的每一项都应是对象"},
        {"{\"files\": [\n{\"rel\": \"a\"}\n", "/s/index.json 第 2 行不是有效的 JSON"},
        {std::string("{\"files\": []}\n\0\n", 16), "/s/index.json 里有 NUL 字节，不是本程序写的"},
        {"{\"files\": [{\"rel\": \"stop\"}]}", "stopped"},
    };
    for (const auto& c : refused) {
        auto r = read_json_stream(lines_of_text(c.doc), "/s/index.json", "files", [](JsonMembers& item, JsonMembers&) {
            return item.text("rel") == "stop" ? std::string("stopped") : std::string();
        });
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error(), c.message) << c.doc;
    }
}

// An object that is a member of the document keeps its own members, so that a header can state what
// follows it ("stats": {"total": ...}); deeper ones, and the objects of the list, keep none.
TEST(JsonRead, AMemberObjectKeepsItsOwnMembers) {
    const std::string doc =
        "{\n  \"stats\": {\"total\": 2, \"deep\": {\"total\": 9}, \"list\": [{\"total\": 8}]},\n  \"files\": [\n"
        "    {\"rel\": \"a\", \"x\": {\"total\": 7}}\n  ],\n  \"after\": {\"n\": 1}\n}\n";
    std::optional<uint64_t> stated;
    auto m = read_json_stream(lines_of_text(doc), "/s/index.json", "files", [&](JsonMembers& item, JsonMembers& before) {
        EXPECT_EQ(item.find("x")->members, nullptr);
        stated = before.find("stats")->members->number("total");
        return std::string();
    });
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(stated, 2u);
    JsonMembers& stats = *m->find("stats")->members;
    EXPECT_EQ(stats.find("deep")->kind, JsonValue::Kind::Object);
    EXPECT_EQ(stats.find("deep")->members, nullptr);
    EXPECT_EQ(stats.find("list")->kind, JsonValue::Kind::Array);
    EXPECT_EQ(stats.find("n"), nullptr);
    EXPECT_EQ(m->find("after")->members->number("n"), 1u);
    EXPECT_EQ(m->find("files")->members, nullptr);

    // Past its first 64 members such an object keeps no more.
    std::string many = "{\"stats\": {";
    for (int i = 0; i < 64; ++i) many += fmt::format("\"k{}\": {}, ", i, i);
    auto full = read_json_object(many + "\"total\": 3}}", "/s/x.json");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->find("stats")->members->number("k63"), 63u);
    EXPECT_EQ(full->find("stats")->members->find("total"), nullptr);

    auto twice = read_json_object(R"({"stats": {"total": 1, "total": 2}})", "/s/x.json");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "/s/x.json：\"total\" 出现了不止一次");
}

// Whatever a streamed document holds, what the reader keeps of it at any time is bounded: an item of the
// list with more members than the engine writes, members whose texts add up past what a header or an
// item line holds, and containers nested past any document of the engine's are refused as they come,
// each member on a line of its own so that no line is too long.
TEST(JsonRead, WhatAStreamedDocumentKeepsIsBounded) {
    const std::string text(64000, 'x');
    auto members = [](int n, const std::string& value) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fmt::format("\"m{}\": {},\n", i, value);
        return out;
    };
    const std::string quoted = "\"" + text + "\"";
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    struct Case {
        const char* what;
        std::string doc, refusal;  // no refusal: read
    };
    const Case cases[] = {
        {"an item of 64 members", "{\"files\": [\n{" + members(63, "0") + "\"rel\": \"a\"}\n]}", ""},
        {"an item of 65 members", "{\"files\": [\n{" + members(64, "0") + "\"rel\": \"a\"}\n]}",
         "/s/index.json 第 2 行：\"files\" 里的一项有超过 64 个成员，不是本程序写的"},
        {"an item of a million members", "{\"files\": [\n{" + members(1000000, "0") + "\"rel\": \"a\"}\n]}",
         "/s/index.json 第 2 行：\"files\" 里的一项有超过 64 个成员，不是本程序写的"},
        {"an item of 16 long texts", "{\"files\": [\n{" + members(16, quoted) + "\"rel\": \"a\"}\n]}", ""},
        {"an item of 17 long texts", "{\"files\": [\n{" + members(17, quoted) + "\"rel\": \"a\"}\n]}",
         "/s/index.json 第 2 行：内容超过 1024 KB，不是本程序写的"},
        {"a header of 17 long texts", "{\n" + members(17, quoted) + "\"files\": []}",
         "/s/index.json：内容超过 1024 KB，不是本程序写的"},
        {"a header object of 17 long texts", "{\n\"stats\": {\n" + members(17, quoted) + "\"total\": 0},\n\"files\": []}",
         "/s/index.json：内容超过 1024 KB，不是本程序写的"},
        {"an item nested 40 deep", "{\"files\": [\n{\"x\": " + deep + "}\n]}",
         "/s/index.json 第 2 行：嵌套超过 32 层，不是本程序写的"},
        {"a header nested 40 deep", "{\"x\":\n" + deep + ",\n\"files\": []}",
         "/s/index.json 第 2 行：嵌套超过 32 层，不是本程序写的"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t items = 0;
        auto r = read_json_stream(lines_of_text(c.doc), "/s/index.json", "files", [&](JsonMembers& item, JsonMembers&) {
            ++items;
            EXPECT_EQ(item.text("rel"), "a");
            return std::string();
        });
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(items, c.doc.find("\"rel\"") == std::string::npos ? 0u : 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.refusal);
            EXPECT_EQ(items, 0u);
        }
    }
    // A whole document held already is refused the same for its nesting.
    auto nested = read_json_object("{\"x\": " + deep + "}", "/s/x.json");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "/s/x.json：嵌套超过 32 层，不是本程序写的");
    EXPECT_TRUE(read_json_object("{\"x\": " + std::string(31, '[') + std::string(31, ']') + "}", "/s/x.json"));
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
