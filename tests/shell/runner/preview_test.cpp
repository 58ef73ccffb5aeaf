// The organize verdict and the preview result, against the fake engine.
#include "shell/runner/preview.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/shell/fake.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scripts one organize-status run of the fake engine. An empty text adds no step, so
// status_steps("") leaves only {"exit":0}, an engine that ends well and says nothing. The exit
// step goes last, after the output. The text goes out raw, so a case must bring its own line end.
json status_steps(const std::string& out, const std::string& err = "", int code = 0) {
    json steps = json::array();
    if (!out.empty()) steps.push_back({{"out_raw", out}});
    if (!err.empty()) steps.push_back({{"err", err}});
    steps.push_back({{"exit", code}});
    return steps;
}

TEST(OrganizeStatus, Verdicts) {
    // When `error` is set, the loop stops after comparing it, so the status fields of such a case
    // are fillers that nothing checks.
    struct Case {
        const char* label;
        json steps;
        std::string error;  // empty: a status
        bool ok, legacy;
        std::string phase;
        uint64_t left;
    };
    // A verdict is the first line that begins with a brace once its indent is dropped; text before
    // the brace makes the line no verdict. A verdict counts even with exit code 1. Members of the
    // wrong type don't fail the call but fall back: "true" as a string gives false, phase 3 gives
    // "unknown", and -1 or 2.5 give 0 products left. Without a verdict the trimmed stderr becomes
    // the error, or 引擎无输出 when that is empty too.
    const std::vector<Case> cases = {
        {"progress then indented verdict", status_steps("整理中\n  {\"ok\":true,\"legacy\":false,\"phase\":\"done\",\"products_left\":0,\"unknown\":2}\n"),
         "", true, false, "done", 0},
        {"two verdicts: the first counts", status_steps("{\"ok\":false,\"phase\":\"working\",\"products_left\":5}\n{\"ok\":true}\n"),
         "", false, false, "working", 5},
        {"wrong types give defaults", status_steps("{\"ok\":\"true\",\"phase\":3,\"products_left\":-1}\n"), "", false, false,
         "unknown", 0},
        {"fraction gives 0", status_steps("{\"ok\":true,\"products_left\":2.5}\n"), "", true, false, "unknown", 0},
        {"error line with exit 1", status_steps("{\"ok\":false,\"legacy\":false,\"phase\":\"error\",\"products_left\":0,\"unknown\":0}\n", "", 1),
         "", false, false, "error", 0},
        {"text before the brace", status_steps("x{\"ok\":true}\n"), "查整理状态没有返回结论：引擎无输出", false, false, "", 0},
        {"nothing", status_steps(""), "查整理状态没有返回结论：引擎无输出", false, false, "", 0},
        {"usage on stderr", status_steps("", "  usage: salvor  ", 2), "查整理状态没有返回结论：usage: salvor", false, false, "", 0},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fake::Scenario s(dir, json{{"organize-status", c.steps}});
        const auto a = shell::engine_organize_status(fake::engine, "/s");
        // The record comes from the run just made, so this check has to follow the call. It is
        // made for the failing cases as well, before they are skipped.
        EXPECT_EQ(s.start_record()["argv"], json::array({"organize-status", "--session", "/s"}));
        if (!c.error.empty()) {
            EXPECT_EQ(a.error(), c.error);
            continue;
        }
        // The assertion must come before the arrows below, since an answer that holds an error has
        // no status to read.
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->legacy, c.legacy);
        EXPECT_EQ(a->phase, c.phase);
        EXPECT_EQ(a->products_left, c.left);
    }
    // This line does begin with a brace, so it is taken as the verdict, and its missing end is a
    // parse error rather than "no verdict". rfind with position 0 tests only the start of the
    // message; the parser's own words after it are left open.
    fake::Scenario cut(dir, json{{"organize-status", status_steps("{\"ok\":true\n")}});
    EXPECT_EQ(shell::engine_organize_status(fake::engine, "/s").error().rfind("整理状态解析失败：", 0), 0u);
    // An engine that can't be started has its own message, apart from one that ran and gave no
    // verdict.
    EXPECT_EQ(shell::engine_organize_status("/nonexistent/salvor", "/s").error(),
              "查整理状态失败：找不到这个文件或文件夹 (os error 2)");
}

// A report's few facts are read without building the lists beside them.
TEST(ObjectMembers, OnlyTheNamedTopLevelMembers) {
    // Two kinds of nothing are kept apart: an empty object for valid JSON that has none of the
    // wanted names or is no object at all, and null for text that doesn't parse, the empty text
    // included. In the first case the false inside `products` must not replace the outer true.
    struct Case {
        const char* text;
        json members;
    } cases[] = {
        {R"({"canceled": true, "products": [{"canceled": false, "name": "a.jpg"}], "cut_short": {"why": [1, 2]}})",
         {{"canceled", true}, {"cut_short", {{"why", {1, 2}}}}}},
        // A name inside another member is not one of the object's.
        {R"({"products": {"canceled": false}})", json::object()},
        {R"({"canceled": 1, "canceled": 2})", {{"canceled", 2}}},
        {"[1, 2]", json::object()},
        {"7", json::object()},
        {R"({"canceled": tru)", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell::object_members(c.text, {"canceled", "cut_short"}), c.members) << c.text;
}

// A session folder, a log and the way to run a preview over them. `dir` has to stand before
// `session`, which is built from it. The sink holds `this`, so a copy of the struct would still
// log into the original.
struct PreviewCase {
    testsupport::TempDir dir;
    fs::path session = dir / "s";
    std::vector<std::string> log;
    shell::LogSink sink = [this](const std::string& c, const std::string& m) { log.push_back("[" + c + "] " + m); };
    PreviewCase() { fs::create_directories(session / "recovered.1"); }
    // dump() writes the keys in sorted order, which puts "files" before "source_dir" whatever
    // order the test gave. A test that depends on the order or on a repeated key must use
    // run_text. A null report means that none is written.
    json run(const json& report, const json& status_steps_json, const json& extra_preview_steps = json::array()) {
        return run_text(report.is_null() ? "" : report.dump(), status_steps_json, extra_preview_steps);
    }
    // Scripts both engine commands that one preview needs and returns the result parsed. The extra
    // steps run before the report is written.
    json run_text(const std::string& report, const json& status_steps_json, const json& extra_preview_steps = json::array()) {
        json preview = extra_preview_steps;
        if (!report.empty()) preview.push_back({{"replace", "preview-report.json"}, {"text", report}});
        fake::Scenario s(dir, json{{"preview", preview}, {"organize-status", status_steps_json}});
        auto a = shell::run_preview_body(fake::engine, session.string(), sink);
        EXPECT_TRUE(a.ok()) << a.error();
        // ASSERT can't be used in a function that returns a value, so a failed run is reported
        // above and leaves here with null instead of calling a body that isn't there.
        if (!a.ok()) return json();
        std::string text;
        // The body hands out its text in pieces and returns an error text, empty on success. The
        // pieces are joined first, because one alone need not be valid JSON.
        EXPECT_EQ((*a)([&](std::string_view piece) { text += piece; }), "");
        // Written twice, it is the same: a second caller of one organize run shares its answer.
        std::string again;
        EXPECT_EQ((*a)([&](std::string_view piece) { again += piece; }), "");
        EXPECT_EQ(again, text);
        return json::parse(text);
    }
};

TEST(Preview, PathsOfAnIndexedSession) {
    PreviewCase p;
    testsupport::write_file(p.session / "index.json", "{}");
    testsupport::write_file(p.session / "recovered.1" / "kept.jpg", "x");
    testsupport::write_file(p.session / "scan-report.json",
                            R"({"canceled": true, "cancel_point_percent": "41.20", "total_files": 3, "cut_short": "卡被拔出",)"
                            R"( "products": [{"name": "f1.jpg", "dir": "recovered.1", "kind": "jpg", "size": 1}]})");
    // The entries take the ways to a full path in turn: gone.jpg was never created, so its
    // thumbnail stands in; kept.jpg exists and is used itself; none.jpg has neither file nor
    // thumbnail and gets an empty path; an absolute thumbnail path is not joined to the session; a
    // null entry is filled in like an object without members.
    const json report{{"tool", "salvor"},
                      {"source_dir", p.session.string()},
                      {"files", json::array({{{"rel", "recovered.1/gone.jpg"}, {"thumb", "thumbs/a.jpg"}},
                                             {{"rel", "recovered.1/kept.jpg"}, {"thumb", nullptr}},
                                             {{"rel", "recovered.1/none.jpg"}, {"thumb", nullptr}},
                                             {{"rel", "x"}, {"thumb", "/abs/t.jpg"}},
                                             nullptr})},
                      // Objects and arrays at the depth of a file, outside the files: passed on whole.
                      {"groups", {{"a", {{"b", 1}}}, {"c", json::array({{{"d", 2}}})}}},
                      {"list", json::array({json::array({1}), json::object()})}};
    const json r = p.run(report, status_steps("{\"ok\":true,\"phase\":\"blocked\",\"reason\":\"有 2 块盘\"}\n"));
    const std::string sess = p.session.string();
    EXPECT_EQ(r["tool"], "salvor");
    EXPECT_EQ(r["indexed"], true);
    EXPECT_EQ(r["session"], sess);
    const json& f = r["files"];
    EXPECT_EQ(f[0]["thumb_path"], sess + "/thumbs/a.jpg");
    EXPECT_EQ(f[0]["full_path"], sess + "/thumbs/a.jpg");
    EXPECT_EQ(f[0]["full_is_thumb"], true);
    EXPECT_EQ(f[1]["full_path"], sess + "/recovered.1/kept.jpg");
    EXPECT_EQ(f[1]["full_is_thumb"], false);
    EXPECT_TRUE(f[2]["thumb_path"].is_null());
    EXPECT_EQ(f[2]["full_path"], "");
    EXPECT_EQ(f[2]["full_is_thumb"], false);
    EXPECT_EQ(f[3]["thumb_path"], "/abs/t.jpg");
    EXPECT_EQ(f[4], (json{{"thumb_path", nullptr}, {"full_path", ""}, {"full_is_thumb", false}}));
    // The null entry keeps its place, so positions in the result match those in the report.
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(r["groups"], report["groups"]);
    EXPECT_EQ(r["list"], report["list"]);
    // The engine's verdict has no such member: it is derived, true for this blocked phase and
    // false for the unknown one in the next test.
    EXPECT_EQ(r["organize"]["card_problem"], true);
    EXPECT_EQ(r["organize"]["reason"], "有 2 块盘");
    // Exact equality also shows that the report's `products` stay out. The percent remains the
    // string "41.20", not a number.
    EXPECT_EQ(r["scan"], (json{{"canceled", true}, {"cancel_point_percent", "41.20"}, {"total_files", 3}, {"cut_short", "卡被拔出"}}));
    // The blocked step's reason goes to the log as the engine gave it.
    EXPECT_EQ(p.log, (std::vector<std::string>{"[organize] 整理状态 ok=true legacy=false phase=blocked 残留=0 原因=有 2 块盘"}));
}

TEST(Preview, WithoutIndexAndWithoutStatus) {
    PreviewCase p;
    fs::create_directories(p.session / "index.json");  // a folder does not count
    const json report{{"source_dir", "/src"}, {"files", json::array({{{"rel", "a.jpg"}}})}};
    // A missing verdict must not fail the preview: run() still expects a result, and the failure
    // shows only in the log.
    const json r = p.run(report, status_steps(""));
    EXPECT_EQ(r["indexed"], false);
    // Without an index the joined path is given although this test never creates /src/a.jpg; in
    // the indexed session above a file that isn't there is not offered.
    EXPECT_EQ(r["files"][0]["full_path"], "/src/a.jpg");
    EXPECT_EQ(r["organize"], (json{{"ok", false}, {"legacy", false}, {"phase", "unknown"}, {"products_left", 0}, {"unknown", 0}, {"card_problem", false}, {"reason", ""}}));
    EXPECT_EQ(r["scan"], (json{{"canceled", false}, {"cancel_point_percent", nullptr}, {"total_files", nullptr}, {"cut_short", nullptr}}));
    // The failure is logged first, then the default status in the usual form, with no 原因 part
    // because the reason is empty.
    EXPECT_EQ(p.log, (std::vector<std::string>{"[organize] 查整理状态失败：查整理状态没有返回结论：引擎无输出",
                                               "[organize] 整理状态 ok=false legacy=false phase=unknown 残留=0"}));
}

TEST(Preview, TheReportAsWrittenNotAsSorted) {
    PreviewCase p;
    // The source folder after the files, a key given twice: the last one counts, as a reader of the
    // whole document takes it.
    const json r = p.run_text(R"({"files":[{"rel":"a"}],"x":[{"files":[{"rel":"no"}]}],"files":[{"rel":"b"},{"rel":"c"}],)"
                              R"("source_dir":"/src"})",
                              status_steps(""));
    // Two entries tell the lists apart, as the first "files" has only one.
    ASSERT_EQ(r["files"].size(), 2u);
    EXPECT_EQ(r["files"][0]["full_path"], "/src/b");
    EXPECT_EQ(r["files"][1]["full_path"], "/src/c");
    // The "files" inside `x` gets no paths added, since only the top-level list is the report's.
    EXPECT_EQ(r["x"], json::parse(R"([{"files":[{"rel":"no"}]}])"));
    // Files that are not a list stay as they are.
    EXPECT_EQ(p.run_text(R"({"files":{"a":{"rel":"x"}}})", status_steps(""))["files"], json::parse(R"({"a":{"rel":"x"}})"));
}

// The scenarios share one folder, and each run is meant to follow the script made last, so every
// scenario must be created right before its call. No organize-status is scripted, as each run here
// ends in an error of the preview.
TEST(Preview, Failures) {
    PreviewCase p;
    fake::Scenario s1(p.dir, json{{"preview", json::array({{{"err", " 空间不足 (os error 28) "}}, {{"exit", 1}}})}});
    EXPECT_EQ(shell::run_preview_body(fake::engine, p.session.string(), nullptr).error(), "预览失败：空间不足 (os error 28)");
    fake::Scenario s2(p.dir, json{{"preview", json::array({{{"exit", 1}}})}});
    // A silent failure leaves the part after the colon empty; the status query would say 引擎无输出
    // there.
    EXPECT_EQ(shell::run_preview_body(fake::engine, p.session.string(), nullptr).error(), "预览失败：");
    // This case must stay ahead of the next ones: they write preview-report.json into the same
    // session, and here it has to be missing.
    fake::Scenario s3(p.dir, json{{"preview", json::array()}});
    const std::string missing = shell::run_preview_body(fake::engine, p.session.string(), nullptr).error();
    EXPECT_EQ(missing.rfind("读不到预览报告 " + (p.session / "preview-report.json").string() + "：", 0), 0u) << missing;
    fake::Scenario s4(p.dir, json{{"preview", json::array({{{"replace", "preview-report.json"}, {"text", "{"}}})}});
    // The error comes from run_preview_body itself, so a broken report is noticed before a caller
    // has been given any text.
    EXPECT_EQ(shell::run_preview_body(fake::engine, p.session.string(), nullptr).error().rfind("预览报告解析失败：", 0), 0u);
    // All four are valid JSON of the wrong shape: an entry that is a number, an array after a good
    // entry, a string, and a document that is no object. One bad entry fails the whole report,
    // whereas null is accepted above.
    for (const char* stray : {"{\"files\":[1]}", "{\"files\":[{},[{}]]}", "{\"files\":[\"a\"]}", "[{\"files\":[]}]"}) {
        fake::Scenario s5(p.dir, json{{"preview", json::array({{{"replace", "preview-report.json"}, {"text", stray}}})}});
        EXPECT_EQ(shell::run_preview_body(fake::engine, p.session.string(), nullptr).error().rfind("预览报告解析失败：", 0), 0u)
            << stray;
    }
    EXPECT_EQ(shell::run_preview_body("/nonexistent/salvor", p.session.string(), nullptr).error(),
              "调用预览失败：找不到这个文件或文件夹 (os error 2)");
}

}  // namespace
