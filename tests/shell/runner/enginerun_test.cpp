// Engine runs: the device list's reading rules, one list at a time, the environment the engine gets,
// and the line splitting the followed runs share.
#include "shell/runner/enginerun.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/shell/fake.h"

namespace {

using nlohmann::json;

// Runs the device lister and the engine runner against a scripted fake engine and checks what
// comes back. Each test writes its script through a fake::Scenario, starts fake::engine, and then
// reads either the answer or the scenario's start and end records. The records are how the tests
// see how many engines ran and in what order. The line splitter is fed directly, without a
// process.
struct ListCase {
    const char* label;
    json steps;
    bool ok;
    std::string error_prefix;  // for a failure: the message starts with this
    std::string error_exact;   // ... or is exactly this
};

TEST(DeviceList, ReadsTheDocumentByTheRules) {
    testsupport::TempDir dir;
    // Only line breaks may surround the document, and a document that parses wins over a non-zero
    // exit code. Output that does not begin as JSON is quoted back whole in the error, with stderr
    // taking its place when stdout is empty.
    const std::vector<ListCase> cases = {
        {"line break, document, line break", json::array({{{"out", "\n{\"disks\": []}"}}}), true, "", ""},
        {"document and exit 1", json::array({{{"out", "{\"disks\": [1]}"}}, {{"exit", 1}}}), true, "", ""},
        {"text after the document", json::array({{{"out", "{\"disks\": []}\nmore"}}}), false,
         "设备列表 JSON 解析失败：", ""},
        {"document cut off", json::array({{{"out_raw", "{\"disks\": ["}}}), false, "设备列表 JSON 解析失败：", ""},
        {"warning before the document", json::array({{{"out", "warning"}}, {{"out", "{}"}}}), false, "",
         "设备列表解析失败：warning\n{}\n"},
        {"usage on stderr only", json::array({{{"err", "usage: salvor"}}, {{"exit", 2}}}), false, "",
         "设备列表解析失败：usage: salvor\n"},
        {"nothing at all", json::array(), false, "", "设备列表解析失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake::Scenario s(dir, c.steps);
        shell::DeviceLister lister;
        const auto answer = lister.list(fake::engine);
        EXPECT_EQ(answer.ok(), c.ok) << answer.error();
        if (!c.error_prefix.empty()) {
            // rfind with position 0 can match only at the start, so a result of 0 means the
            // message begins with the prefix.
            EXPECT_EQ(answer.error().rfind(c.error_prefix, 0), 0u) << answer.error();
        }
        if (!c.error_exact.empty()) {
            EXPECT_EQ(answer.error(), c.error_exact);
        }
    }
}

TEST(DeviceList, InvalidBytesBecomeReplacementCharacters) {
    testsupport::TempDir dir;
    fake::Scenario s(dir, json::array({{{"out_hex", "7b2276656e646f72223a202261ff62227d"}}}));
    const auto answer = shell::DeviceLister().list(fake::engine);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The literal is split because "b" is itself a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ((*answer)["vendor"], "a\xEF\xBF\xBD" "b");
}

TEST(DeviceList, MissingEngineNamesPathAndSystemError) {
    const auto answer = shell::DeviceLister().list("/nonexistent/salvor");
    EXPECT_EQ(answer.error().rfind("调用不了 salvor（/nonexistent/salvor）：", 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find("(os error 2)"), std::string::npos) << answer.error();
}

TEST(DeviceList, OneEngineAtATimeUnderAHungReaderAndATimeLimit) {
    testsupport::TempDir dir;
    fake::Scenario s(dir, json::array({{{"sleep_ms", 60000}}}));
    shell::DeviceLister lister(1500);
    std::vector<std::future<lumivor::Result<json>>> calls;
    // The first call starts an engine that hangs until the 1500 ms limit. Calls two to four arrive
    // at about 100, 200 and 300 ms, while it runs, so they share one second engine, which hangs as
    // well: four answers from two engines.
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return lister.list(fake::engine); }));
        fake::sleep_ms(100);
    }
    for (auto& c : calls) EXPECT_EQ(c.get().error(), shell::kDeviceListTimedOut);
    const auto records = s.records();
    EXPECT_EQ(records.size(), 2u) << "callers that came while the first list ran share the next one";
    for (const auto& r : records) EXPECT_FALSE(fake::alive(r["pid"].get<long>())) << "a hung engine is ended";
}

TEST(DeviceList, EachCallTakesAListThatBeganAfterIt) {
    testsupport::TempDir dir;
    // She puts her card in while a list runs, and asks: the list under way may have looked before.
    fake::Scenario s(dir, json::array({{{"sleep_ms", 700}}, {{"out", "{}"}}}));
    shell::DeviceLister lister;
    auto earlier = std::async(std::launch::async, [&] { return lister.list(fake::engine); });
    // The first list sleeps 700 ms, so a call made at 200 ms lands in the middle of it.
    fake::sleep_ms(200);
    EXPECT_TRUE(lister.list(fake::engine).ok());
    EXPECT_TRUE(earlier.get().ok());
    std::vector<std::string> seen;
    // A record with argv marks an engine's start, the other kind its end. Strict alternation shows
    // that the second list began only after the first had finished.
    for (const auto& r : s.records()) seen.push_back(r.contains("argv") ? "start" : "end");
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST(EngineRun, TheShellsFaultSwitchStaysBehind) {
    testsupport::TempDir dir;
    fake::Scenario s(dir, json::array({{{"out", "{}"}}}));
    setenv("LUMIVOR_FAULT", "organize_write", 1);
    shell::run_engine_to_end(fake::engine, {"list", "--json"});
    // Cleared before the checks so that later tests in this process do not inherit the switch.
    unsetenv("LUMIVOR_FAULT");
    EXPECT_FALSE(s.start_record()["fault"].get<bool>());
    EXPECT_EQ(s.start_record()["argv"], json::array({"list", "--json"}));
}

TEST(EngineRun, BothOutputsDrainTogether) {
    testsupport::TempDir dir;
    // 300000 bytes are more than a Linux pipe holds by default, so a runner that read stdout to
    // its end before touching stderr would leave the engine blocked on its write.
    fake::Scenario s(dir, json::array({{{"flood_err", 300000}}, {{"out", "{}"}}}));
    const auto run = shell::run_engine_to_end(fake::engine, {"x"}, 10000);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.err.size(), 300000u);
    EXPECT_EQ(run.out, "{}\n");
}

TEST(LineSplitter, CutsLinesAndDropsOverlongOnes) {
    std::vector<std::string> lines;
    auto sink = [&](std::string&& l) { lines.push_back(l); };
    shell::LineSplitter split(8);
    // With a limit of 8, "ab" loses its carriage return and "cd" is held until the next feed
    // completes it as "cde". The 13 characters of "0123456789abc" exceed the limit and are
    // dropped, and "last", which has no line break, comes out at finish.
    split.feed("ab\r\ncd", 6, sink);
    split.feed("e\n0123456789abc\nlast", 20, sink);
    split.finish(sink);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cde", "last"}));
}

}  // namespace
