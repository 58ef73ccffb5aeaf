// lumivor-invoke, the command layer on JSON lines: answers, the close question, the end of input, and
// the start-up it shares with the window (configuration trust, log, a closed standard error).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "tests/support.h"

namespace fs = std::filesystem;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::write_file;

namespace {

struct Run {
    int code;
    std::vector<std::string> lines;
    std::string log;
};

// Runs `program` (lumivor-invoke or a copy) with `input` on standard input and a data folder of its own.
Run invoke(const std::string& input, const fs::path& program = LUMIVOR_INVOKE, const std::string& redirect = "") {
    testsupport::TempDir tmp;
    write_file(tmp.path() / "in", input);
    auto r = testsupport::run({"/bin/sh", "-c", "exec \"$0\" --dev-x < \"$1\" " + redirect, program.string(),
                               (tmp.path() / "in").string()},
                              {"XDG_DATA_HOME=" + (tmp.path() / "data").string()});
    std::string log;
    if (fs::exists(tmp.path() / "data/Lumivor恢复/logs")) {
        for (const auto& e : fs::directory_iterator(tmp.path() / "data/Lumivor恢复/logs")) log += read_file(e.path());
    }
    return {r.exit_code, lines_of(r.out), log};
}

}  // namespace

TEST(InvokeE2E, CommandsAnswerAndInputEndsLikeQuit) {
    auto r = invoke("{\"id\":1,\"cmd\":\"no_such\",\"args\":{}}\n\n[1]\n{\"id\":\"x\",\"cmd\":\"bootstrap \"}\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           R"({"error":"未知命令：no_such","id":1,"ok":false})",
                           R"({"error":"输入行不是命令：[1]","id":null,"ok":false})",
                           R"({"error":"未知命令：bootstrap ","id":"x","ok":false})",
                           R"({"exit":0})",
                       }));
    EXPECT_TRUE(std::regex_search(r.log, std::regex(R"(\[boot\] v0\.8\.7 管理员=(true|false) 配置=\S+ 安全软件=)"))) << r.log;
}

TEST(InvokeE2E, CloseQuestion) {
    const std::string question = R"({"question":"退出Lumivor·恢复？"})";
    // Cancel keeps the program; the end of input then quits without asking.
    auto r = invoke("{\"close\":true}\n{\"answer\":\"cancel\"}\n{\"id\":2,\"cmd\":\"x\"}\n");
    EXPECT_EQ(r.lines, (std::vector<std::string>{question, R"({"error":"未知命令：x","id":2,"ok":false})", R"({"exit":0})"}));
    // OK ends it at once; later lines are not read.
    r = invoke("{\"close\":true}\n{\"answer\":\"ok\"}\n{\"id\":3,\"cmd\":\"x\"}\n");
    EXPECT_EQ(r.lines, (std::vector<std::string>{question, R"({"exit":0})"}));
    EXPECT_EQ(r.code, 0);
    // The input ending while the question is open is a no.
    r = invoke("{\"close\":true}\n");
    EXPECT_EQ(r.lines, (std::vector<std::string>{question, R"({"exit":0})"}));
}

TEST(InvokeE2E, ClosedStandardErrorDoesNotStopStartUp) {
    // The development flag makes start-up write its [flags] line into the closed descriptor.
    auto r = invoke("{\"id\":1,\"cmd\":\"x\"}\n", LUMIVOR_INVOKE, "2>&-");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.lines.back(), R"({"exit":0})");
    // Answers written into a pipe nobody reads any more: no SIGPIPE death, the program still ends 0.
    testsupport::TempDir tmp;
    auto closed = testsupport::run({"/bin/sh", "-c", "exec 3>&1; (sleep 0.3; \"$0\" < /dev/null; echo \"rc=$?\" >&3) | true",
                                    LUMIVOR_INVOKE},
                                   {"XDG_DATA_HOME=" + tmp.path().string()});
    EXPECT_EQ(closed.out, "rc=0\n");
}

TEST(InvokeE2E, ConfigurationOfAStrangerBesideTheProgramIsNotUsed) {
    SKIP_UNLESS(testsupport::why_no_root());
    testsupport::TempDir dir;
    const fs::path program = dir.path() / "lumivor-invoke";
    fs::copy_file(LUMIVOR_INVOKE, program);
    write_file(dir.path() / "config.json", "{\"core_exe\":\"/tmp/planted\"}");
    ::chmod((dir.path() / "config.json").c_str(), 0644);
    auto r = invoke("", program);
    EXPECT_NE(r.log.find("配置=" + (dir.path() / "config.json").string()), std::string::npos) << r.log;
    ASSERT_EQ(::chown((dir.path() / "config.json").c_str(), 4242, 4242), 0);
    r = invoke("", program);
    EXPECT_EQ(r.log.find("config.json"), std::string::npos) << r.log;
}
