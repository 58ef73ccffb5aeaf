// The user's consent: the record accept_agreement writes, and what bootstrap counts as consent when it
// reads the file back.
#include "shell/services/agreement.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

bool make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return fs::is_directory(dir, ec);
}

}  // namespace

TEST(Agreement, FileBytesAndReplacement) {
    testsupport::TempDir tmp;
    const fs::path data = tmp / "share" / "Lumivor恢复";
    auto r = accept_agreement_in(data, "2026-05-01T09:30:12", make_dirs);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(testsupport::read_file(data / "agreement.json"),
              "{\n  \"accepted\": true,\n  \"accepted_at\": \"2026-05-01T09:30:12\",\n  \"version\": 4\n}");
    EXPECT_EQ(r->dump(), R"({"accepted":true,"accepted_at":"2026-05-01T09:30:12","version":4})");
    EXPECT_TRUE(agreement_accepted_in(data));
    ASSERT_TRUE(accept_agreement_in(data, "2026-05-02T00:00:00", make_dirs).ok());
    EXPECT_NE(testsupport::read_file(data / "agreement.json").find("2026-05-02T00:00:00"), std::string::npos);

    // A file where the data folder should be; a planted link where the record goes.
    testsupport::write_file(tmp / "taken", "x");
    auto blocked = accept_agreement_in(tmp / "taken", "t", make_dirs);
    EXPECT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("无法创建数据目录：")) << blocked.error();
    fs::create_directories(tmp / "planted");
    fs::create_symlink(tmp / "victim", tmp / "planted" / "agreement.json");
    auto linked = accept_agreement_in(tmp / "planted", "t", make_dirs);
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(linked.error().starts_with("记录同意状态失败：")) << linked.error();
    EXPECT_FALSE(fs::exists(tmp / "victim"));

    // A FIFO where the record goes, with nobody at its other end: refused at once, never waited on.
    fs::create_directories(tmp / "fifo");
    ASSERT_EQ(::mkfifo((tmp / "fifo" / "agreement.json").c_str(), 0644), 0);
    auto piped = accept_agreement_in(tmp / "fifo", "t", make_dirs);
    ASSERT_FALSE(piped.ok());
    EXPECT_TRUE(piped.error().starts_with("记录同意状态失败：")) << piped.error();
    EXPECT_FALSE(agreement_accepted_in(tmp / "fifo"));
}

TEST(Agreement, VersionTable) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"accepted": true, "version": 4})", true},
        {R"({"accepted": true, "accepted_at": "x", "version": 4})", true},
        {R"({"accepted": true, "version": 3})", false},
        {R"({"accepted": true, "version": 5})", false},
        {R"({"accepted": true, "version": 4.0})", false},
        {R"({"accepted": true, "version": "4"})", false},
        {R"({"accepted": true, "version": -4})", false},
        {R"({"accepted": "true", "version": 4})", false},
        {R"({"accepted": false, "version": 4})", false},
        {R"({"version": 4})", false},
        {R"([{"accepted": true, "version": 4}])", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(agreement_text_accepted(c.text), c.accepted) << c.text;
    testsupport::TempDir tmp;
    EXPECT_FALSE(agreement_accepted_in(tmp.path()));
    EXPECT_EQ(agreement_state_in(tmp.path()).problem, "");
}

// A file that is not what this program writes is no consent, and says why: readers that take a doubled
// key's first or last value, or stop at a NUL byte, would not agree on what it says.
TEST(Agreement, ForeignFilesAreRefusedWithAReason) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* why;
    } cases[] = {
        {R"({"accepted": false, "accepted": true, "version": 4})", "\"accepted\" 出现了不止一次"},
        {R"({"accepted": true, "version": 4, "version": 4})", "\"version\" 出现了不止一次"},
        {"{\"accepted\": true, \"version\": 4}\0garbage"s, "NUL"},
        {"{\"accepted\": true, \"version\": 4}\0"s, "NUL"},
        {R"({"accepted": true, "version": 4, "x": "a\u0000b"})", "NUL"},
        {R"({"accepted": true, "version": 4} {"accepted": false})", "不是完整的 JSON"},
        {R"({"accepted": true, "version": 4}garbage)", "不是完整的 JSON"},
        {R"({"accepted": true, "version": 5})", "version 5 比本程序的新"},
        {R"({"accepted": true, "version": 9223372036854775808})", "version 9223372036854775808 比本程序的新"},
        {R"({"accepted": true, "version": 18446744073709551615})", "version 18446744073709551615 比本程序的新"},
        {R"([{"accepted": true, "version": 4}])", "不是 JSON 对象"},
        {R"({"accepted": "true", "version": 4})", "accepted"},
    };
    testsupport::TempDir tmp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const AgreementState text = agreement_state_of(c.text);
        EXPECT_FALSE(text.accepted);
        EXPECT_NE(text.problem.find(c.why), std::string::npos) << text.problem;
        EXPECT_TRUE(text.problem.starts_with("agreement.json 不算同意：")) << text.problem;
        testsupport::write_file(tmp / "agreement.json", c.text);
        EXPECT_EQ(agreement_state_in(tmp.path()).problem, text.problem);
    }
    // Blank around the object is what an editor leaves; an older consent is only asked again, quietly.
    EXPECT_TRUE(agreement_state_of(" \n{\"accepted\": true, \"version\": 4}\n\n").accepted);
    EXPECT_EQ(agreement_state_of(R"({"accepted": true, "version": 3})").problem, "");
    // Something that cannot be read in the record's place is said so too.
    fs::remove(tmp / "agreement.json");
    fs::create_directory(tmp / "agreement.json");
    EXPECT_TRUE(agreement_state_in(tmp.path()).problem.starts_with("agreement.json 读不了")) << agreement_state_in(tmp.path()).problem;
}
