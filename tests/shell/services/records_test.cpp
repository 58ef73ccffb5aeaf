// The export history: what one record holds, how records point back to the first export of a
// session, and how the listing copes with long, broken and foreign histories.
#include "shell/services/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::string dump_line(const json& record) { return record.dump() + "\n"; }

struct History {
    TempDir tmp;
    fs::path file = tmp / "data" / "Lumivor恢复" / "export-records.jsonl";

    fs::path session(const std::string& where, const std::string& name, const std::string& session_json = "") {
        fs::path dir = tmp / where / name;
        fs::create_directories(dir);
        if (!session_json.empty()) write_file(dir / "session.json", session_json);
        return dir;
    }
    fs::path dest(const std::string& name, const std::string& manifest = "") {
        fs::path dir = tmp / "dest" / name;
        fs::create_directories(dir);
        if (!manifest.empty()) write_file(dir / "export-manifest.json", manifest);
        return dir;
    }
    json append(const shell::ExportRecordInput& in) {
        auto r = shell::append_export_record_to(file, in);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : json();
    }
};

TEST(ExportHistory, FirstRecordCreatesTheFileAndHoldsTheExport) {
    History h;
    const fs::path s = h.session("work", "20261130-083000-ab12",
                                 R"({"created_at":"2026-11-30T08:30:00","device_bytes":31914983424,)"
                                 R"("disk_number":"2","fingerprint":"0f3a9c1d","other":1})");
    const fs::path d = h.dest("本次恢复", R"({"total_bytes":12345,"verified":true})");
    const json r = h.append({s.string(), d.string(), "", {"a.jpg", "b.jpg"}, 5, 2});

    const std::string text = read_file(h.file);
    ASSERT_EQ(lines_of(text).size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(json::parse(lines_of(text)[0]), r);
    // Keys in byte order, compact, Chinese not escaped, paths native.
    EXPECT_EQ(text.find("{\"bytes\":12345,\"dest_dir\":\"" + d.string() + "\",\"exported_at\":"), 0u) << text;
    EXPECT_NE(text.find("本次恢复"), std::string::npos);
    EXPECT_EQ(r["manifest"], (d / "export-manifest.json").string());
    EXPECT_TRUE(r["verified"]);
    EXPECT_EQ(r["failed_names"], json({"a.jpg", "b.jpg"}));
    EXPECT_EQ(r["files_ok"], 5);
    EXPECT_EQ(r["files_failed"], 2);
    EXPECT_TRUE(r["repeat_of"].is_null());
    EXPECT_EQ(r["session_id"], "20261130-083000-ab12");
    EXPECT_EQ(r["v"], 1);
    EXPECT_EQ(r["source"], json::parse(R"({"device_bytes":31914983424,"disk_number":"2",)"
                                       R"("fingerprint":"0f3a9c1d","session_created_at":"2026-11-30T08:30:00"})"));
    const std::string at = r["exported_at"];
    ASSERT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << at;
    const std::string id = r["id"];
    const std::string digits = at.substr(0, 4) + at.substr(5, 2) + at.substr(8, 2) + "-" + at.substr(11, 2) +
                               at.substr(14, 2) + at.substr(17, 2) + "-";
    EXPECT_EQ(id.substr(0, 16), digits);
    EXPECT_TRUE(std::regex_match(id.substr(16), std::regex("[0-9a-f]{4}"))) << id;

    const json listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 1);
    EXPECT_TRUE(listing["exists"]);
    EXPECT_EQ(listing["path"], h.file.string());
    EXPECT_EQ(listing["dir"], h.file.parent_path().string());
    EXPECT_EQ(listing["items"][0]["seq"], 1);
    EXPECT_EQ(listing["items"][0]["id"], r["id"]);
}

TEST(ExportHistory, ManifestAndSessionFieldsTakeOnlyTheirTypes) {
    struct Case {
        const char* manifest;  // "" = no manifest file
        uint64_t bytes;
        bool verified;
    } cases[] = {
        {"", 0, false},
        {"not json", 0, false},
        {R"({"total_bytes":-5,"verified":true})", 0, true},
        {R"({"total_bytes":12.5,"verified":"yes"})", 0, false},
        {R"({"total_bytes":"7"})", 0, false},
        {R"({"total_bytes":18446744073709551615,"verified":false})", 18446744073709551615ull, false},
        // The files of the export before and after the totals; totals that are not numbers.
        {R"({"files":[{"total_bytes":1,"verified":false}],"total_bytes":40,"verified":true,"x":{"verified":false}})", 40,
         true},
        {R"({"total_bytes":{"n":3},"verified":[true]})", 0, false},
        // What was written: a copied export's total counts its failed files too, an indexed one's does not.
        {R"({"files":[{"size":100,"ok":true},{"size":30,"ok":false},7,[{"size":5,"ok":false}]],"total_bytes":130,"verified":false})",
         100, false},
        {R"({"mode":"indexed","files":[{"size":100,"ok":true},{"size":30,"ok":false}],"total_bytes":100,"verified":false})",
         100, false},
        {R"({"files":[{"size":300,"ok":false}],"total_bytes":200})", 0, false},
        {"{\"total_bytes\":9,\"name\":\"\xff\"}", 0, false},
    };
    History h;
    const fs::path s = h.session("work", "s", R"({"disk_number":null})");
    int n = 0;
    for (const auto& c : cases) {
        const fs::path d = h.dest("d" + std::to_string(n++), c.manifest);
        const json r = h.append({s.string(), d.string(), "", {}, 1, 0});
        EXPECT_EQ(r["bytes"], c.bytes) << c.manifest;
        EXPECT_EQ(r["verified"], c.verified) << c.manifest;
        EXPECT_EQ(r["manifest"], (d / "export-manifest.json").string());
        EXPECT_EQ(r["source"], json::parse(R"({"device_bytes":null,"disk_number":null,)"
                                           R"("fingerprint":null,"session_created_at":null})"));
    }
    // The manifest the engine named (a second export into one folder) is the one read.
    const fs::path d = h.dest("again", R"({"total_bytes":1,"verified":false})");
    write_file(d / "export-manifest_1.json", R"({"total_bytes":99,"verified":true})");
    const json r = h.append({s.string(), d.string(), (d / "export-manifest_1.json").string(), {}, 1, 0});
    EXPECT_EQ(r["bytes"], 99);
    EXPECT_EQ(r["manifest"], (d / "export-manifest_1.json").string());
}

TEST(ExportHistory, RepeatsPointToTheFirstExportOfTheSessionName) {
    History h;
    const fs::path a = h.session("work1", "sess-A");
    const fs::path a_elsewhere = h.session("work2", "sess-A");
    const fs::path b = h.session("work1", "sess-B");
    const fs::path d = h.dest("x");
    const json first = h.append({a.string(), d.string(), "", {}, 1, 0});
    const json other = h.append({b.string(), d.string(), "", {}, 1, 0});
    const json second = h.append({a_elsewhere.string(), d.string(), "", {}, 1, 0});
    // A trailing "/" still names the session.
    const json third = h.append({a.string() + "/", d.string(), "", {}, 1, 0});
    EXPECT_TRUE(first["repeat_of"].is_null());
    EXPECT_TRUE(other["repeat_of"].is_null());
    EXPECT_EQ(second["repeat_of"], first["id"]);
    EXPECT_EQ(third["session_id"], "sess-A");
    EXPECT_EQ(third["repeat_of"], first["id"]);
}

TEST(ExportHistory, FailedNamesAreCutToTwentyAndBadBytesReplaced) {
    History h;
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) {
        std::string name = std::to_string(i);  // not "f" + temporary: GCC 12's false restrict overlap at -O3
        name.insert(0, 1, 'f');
        names.push_back(name + ".jpg");
    }
    names[0] = "bad\xff\xfename.jpg";
    const json r = h.append({h.session("w", "s").string(), h.dest("x").string(), "", names, 0, 25});
    ASSERT_EQ(r["failed_names"].size(), 20u);
    EXPECT_EQ(r["failed_names"][0], "bad\xEF\xBF\xBD\xEF\xBF\xBDname.jpg");
    EXPECT_EQ(r["failed_names"][19], "f19.jpg");
    EXPECT_EQ(r["files_failed"], 25);
    EXPECT_EQ(shell::list_export_records_at(h.file)["items"][0]["failed_names"][0], r["failed_names"][0]);
}

TEST(ExportHistory, RefusedAppendsLeaveNoLine) {
    History h;
    auto blank = shell::append_export_record_to(h.file, {"/s", "   ", "", {}, 1, 0});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "没有拿到实际导出目录，这条记录没写");
    EXPECT_FALSE(fs::exists(h.file));

    // A link planted under the file's name is never written through.
    fs::create_directories(h.file.parent_path());
    write_file(h.tmp / "victim", "keep\n");
    fs::create_symlink(h.tmp / "victim", h.file);
    auto planted = shell::append_export_record_to(h.file, {"/s", h.dest("x").string(), "", {}, 1, 0});
    ASSERT_FALSE(planted.ok());
    EXPECT_EQ(planted.error().rfind("打不开记录文件 " + h.file.string() + "：", 0), 0u) << planted.error();
    EXPECT_EQ(read_file(h.tmp / "victim"), "keep\n");
}

TEST(ExportHistory, ListingCountsOnlyParsedLinesAndCapsAt500) {
    History h;
    fs::create_directories(h.file.parent_path());
    std::string text;
    for (int i = 1; i <= 501; ++i) text += R"({"id":")" + std::to_string(i) + "\"}\n";
    write_file(h.file, text);
    json listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 501);
    ASSERT_EQ(listing["items"].size(), 500u);
    EXPECT_EQ(listing["items"][0]["seq"], 501);
    EXPECT_EQ(listing["items"][0]["id"], "501");
    EXPECT_EQ(listing["items"][499]["seq"], 2);
    EXPECT_EQ(listing["items"][499]["id"], "2");

    // A broken line, a CR LF line, a bare number, bad bytes and no final line feed.
    write_file(h.file, "{\"id\":\"a\"}\r\n{\"id\":\"brok\n\n7\n{\"id\":\"b\xff\"}");
    listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 3);
    EXPECT_EQ(listing["items"], json::parse(R"([{"id":"b\ufffd","seq":3},{"id":"a","seq":1}])"));
    EXPECT_EQ(listing["problems"], json::parse(R"(["第 4 行不是一条恢复记录：不是 JSON 对象"])"));

    // The next append starts a line of its own instead of joining the unfinished one.
    const json r = h.append({h.session("w", "s").string(), h.dest("x").string(), "", {}, 1, 0});
    const auto lines = lines_of(read_file(h.file));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "{\"id\":\"b\xff\"}");
    EXPECT_EQ(json::parse(lines[5]), r);
    listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 4);
    EXPECT_EQ(listing["items"][0]["id"], r["id"]);
    EXPECT_EQ(listing["items"][0]["seq"], 4);
}

// A history is read no further back than its newest 500 records can reach: one grown past that (a
// damaged start, a file made huge, as sparse as it likes) lists its newest records at once. Their place
// among all the records is not known then, so they carry no number.
TEST(ExportHistory, AHistoryPastWhatTheListShowsIsReadOnlyAtItsEnd) {
    for (const uint64_t hole : {300ull << 20, 15ull << 40}) {
        SCOPED_TRACE(hole);
        History h;
        fs::create_directories(h.file.parent_path());
        write_file(h.file, "{\"id\":\"first\"}\n");
        fs::resize_file(h.file, hole);
        std::FILE* f = std::fopen(h.file.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fputs("\n{\"id\":\"a\"}\n{\"id\":\"b\"}\n", f);
        std::fclose(f);
        const json listing = shell::list_export_records_at(h.file);
        EXPECT_EQ(listing["total"], 2);
        EXPECT_EQ(listing["total_whole"], false);
        EXPECT_EQ(listing["items"], json::parse(R"([{"id":"b"},{"id":"a"}])"));
        // And an export appended to it finds its session's first export.
        const fs::path s1 = h.session("w", "s1");
        const json first = h.append({s1.string(), h.dest("x").string(), "", {}, 1, 0});
        EXPECT_EQ(h.append({s1.string(), h.dest("x").string(), "", {}, 1, 0})["repeat_of"], first["id"]);
        EXPECT_EQ(shell::list_export_records_at(h.file)["items"][0]["repeat_of"], first["id"]);
    }
}

// Up to what the list shows, every record counts, however long each line is.
TEST(ExportHistory, AHistoryWithinWhatTheListShowsIsCountedWhole) {
    History h;
    fs::create_directories(h.file.parent_path());
    const std::string padding(60 << 10, 'x');
    std::string text;
    for (int i = 1; i <= 500; ++i) text += R"({"id":")" + std::to_string(i) + R"(","pad":")" + padding + "\"}\n";
    write_file(h.file, text);
    const json listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 500);
    ASSERT_EQ(listing["items"].size(), 500u);
    EXPECT_EQ(listing["items"][499]["id"], "1");
    EXPECT_EQ(listing["items"][499]["seq"], 1);
}

// A line counts as the JSON parser reads it, in whatever form it is written: the plain form of the
// records is read by a quicker way, which must never count (and then list) a line the parser refuses.
TEST(ExportHistory, EveryFormOfLineCountsAsTheParserReadsIt) {
    using namespace std::string_literals;
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::vector<std::string> lines{
        R"({"id":"a","n":12,"m":-7,"z":0,"t":true,"f":false,"x":null,"l":[1,-2,[],{}],"o":{"k":"v"}})",
        R"({"s":"q\"b\\s\/f\bn\nr\rt\tf\f"})",
        R"({"s":"\u00e9\ud83d\ude00"})",  // escapes of code points, a pair among them
        R"({"s":"\ud800"})",              // half a pair
        R"({"s":"\u12"})",
        R"({"s":"\x"})",
        "{\"s\":\"a\tb\"}",  // a raw control character
        "{\"s\":\"中文路径\"}",
        R"({"n":1.5})",
        R"({"n":1e400})",
        R"({"n":123456789012345678})",
        R"({"n":12345678901234567890123})",
        R"({"n":-0})",
        R"({"n":01})",
        R"({"n":-})",
        R"({"n":1.})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({1:2})",
        R"([1 2])",
        R"([,])",
        "\xEF\xBB\xBF{\"bom\":1}",
        " \t{\"blank\":1}\t ",
        deep,
        deep.substr(1),
        R"("unterminated)",
        "tru",
        "nulll",
        "{}{}",
        "",
    };
    History h;
    fs::create_directories(h.file.parent_path());
    std::string text;
    size_t parsed = 0, objects = 0;
    for (const auto& line : lines) {
        text += line + "\n";
        parsed += json::accept(line);
        objects += json::accept(line) && json::parse(line).is_object();
    }
    write_file(h.file, text);
    json listing;
    ASSERT_NO_THROW(listing = shell::list_export_records_at(h.file));
    EXPECT_EQ(listing["total"], parsed);
    EXPECT_EQ(listing["items"].size(), objects);  // none of them has a member of a record's of another type
}

TEST(ExportHistory, MissingHistoryListsNothing) {
    History h;
    const json listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing, json::parse(R"({"dir":")" + h.file.parent_path().string() + R"(","exists":false,"items":[],)"
                                   R"("path":")" + h.file.string() + R"(","problems":[],"total":0,"total_whole":true})"));
}

// A history longer than what the list reads back at its end still counts every record, and each listed
// record keeps its place among them all: 36,187 exports make some 33 MiB of history.
TEST(ExportHistory, ALongHistoryIsCountedWhole) {
    History h;
    fs::create_directories(h.file.parent_path());
    const std::string padding(960, 'x');
    std::string text;
    for (int i = 1; i <= 36187; ++i) text += R"({"id":")" + std::to_string(i) + R"(","pad":")" + padding + "\"}\n";
    ASSERT_GT(text.size(), 32u << 20);
    write_file(h.file, text);
    const json listing = shell::list_export_records_at(h.file);
    EXPECT_EQ(listing["total"], 36187);
    EXPECT_EQ(listing["total_whole"], true);
    ASSERT_EQ(listing["items"].size(), 500u);
    EXPECT_EQ(listing["items"][0]["id"], "36187");
    EXPECT_EQ(listing["items"][0]["seq"], 36187);
    EXPECT_EQ(listing["items"][499]["id"], "35688");
    EXPECT_EQ(listing["items"][499]["seq"], 35688);
}

// A line that is JSON but no record this program writes is named with its reason instead of being
// listed as an export with its blanks filled in; it still counts among the lines, so no number shifts.
TEST(ExportHistory, LinesOfTheWrongTypesAreReportedNotListed) {
    const struct {
        const char* line;
        const char* says;
    } rows[] = {
        {R"("text")", "不是 JSON 对象"},
        {R"([{"id":"x"}])", "不是 JSON 对象"},
        {R"({"files_ok":"12"})", "files_ok 应是非负整数"},
        {R"({"files_failed":-1})", "files_failed 应是非负整数"},
        {R"({"bytes":1.5})", "bytes 应是非负整数"},
        {R"({"dest_dir":7})", "dest_dir 应是文字"},
        {R"({"exported_at":null})", "exported_at 应是文字"},
        {R"({"repeat_of":false})", "repeat_of 应是文字或 null"},
        {R"({"verified":"yes"})", "verified 应是 true 或 false"},
        {R"({"source":[1]})", "source 应是 JSON 对象"},
        {R"({"failed_names":["a",2]})", "failed_names 应是文字的列表"},
    };
    History h;
    fs::create_directories(h.file.parent_path());
    const fs::path d = h.dest("x");
    const json good = h.append({h.session("w", "s").string(), d.string(), "", {"a.jpg"}, 1, 1});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        write_file(h.file, dump_line(good) + row.line + "\n" + dump_line(good));
        const json listing = shell::list_export_records_at(h.file);
        EXPECT_EQ(listing["total"], 3);
        ASSERT_EQ(listing["items"].size(), 2u);
        EXPECT_EQ(listing["items"][0]["seq"], 3);
        EXPECT_EQ(listing["items"][1]["seq"], 1);
        EXPECT_EQ(listing["problems"], json::array({std::string("第 2 行不是一条恢复记录：") + row.says}));
    }
    // A record as written, and one with only some of its members, are records.
    write_file(h.file, dump_line(good) + R"({"id":"old","repeat_of":null})" + "\n");
    EXPECT_EQ(shell::list_export_records_at(h.file)["problems"], json::array());

    // Many such lines are named up to twenty, then counted.
    std::string many;
    for (int i = 0; i < 25; ++i) many += "7\n";
    write_file(h.file, many);
    const json listing = shell::list_export_records_at(h.file);
    ASSERT_EQ(listing["problems"].size(), 21u);
    EXPECT_EQ(listing["problems"][0], "第 25 行不是一条恢复记录：不是 JSON 对象");
    EXPECT_EQ(listing["problems"][20], "另有 5 行也不是恢复记录");
}

}  // namespace

TEST(ExportHistory, SessionStartComesFromTheFolderName) {
    // The engine rewrites created_at with every write; the folder's name keeps the start.
    History h;
    const std::string later = R"({"created_at": "2026-12-13T11:59:00"})";
    json a = h.append({h.session("s", "20261213-101010-abcd1234", later).string(), h.dest("a").string(), "", {}, 1, 0});
    EXPECT_EQ(a["source"]["session_created_at"], "2026-12-13T10:10:10");
    json b = h.append({h.session("s", "imported", later).string(), h.dest("b").string(), "", {}, 1, 0});
    EXPECT_EQ(b["source"]["session_created_at"], "2026-12-13T11:59:00");
}
