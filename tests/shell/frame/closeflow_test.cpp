// Closing the window: which question, what a yes and a no do, and requests that must not ask.
#include <gtest/gtest.h>

#include "shell/frame/closeflow.h"

using shell::CloseOutcome;

namespace {

struct Recorder {
    std::vector<std::string> questions;
    int stops = 0;
    std::vector<int> exits;
    bool answer = true;
    std::function<void()> while_asking;

    shell::CloseActions actions() {
        return {[this](const std::string& q) {
                    questions.push_back(q);
                    if (while_asking) while_asking();
                    return answer;
                },
                [this](int code) {
                    ++stops;
                    exits.push_back(code);
                }};
    }
};

}  // namespace

TEST(CloseFlow, Decisions) {
    struct Case {
        const char* what;
        bool scan, scan_done, exporting, answer;
        const char* question;
        CloseOutcome outcome;
    } cases[] = {
        {"idle, cancel", false, false, false, false, "退出Lumivor·恢复？", CloseOutcome::kept},
        {"idle, ok", false, false, false, true, "退出Lumivor·恢复？", CloseOutcome::quitting},
        // Each question that quitting loses something says what: found files cannot be opened again.
        {"scan and export: the scan is named", true, false, true, true, "正在扫描，确定退出？\n\n退出后扫描会停下，这次找到的文件也不能再从窗口里打开和恢复了。", CloseOutcome::quitting},
        {"export only", false, false, true, true, "正在恢复文件，确定退出？\n\n退出后还没恢复完的文件就不恢复了，这次找到的文件也不能再从窗口里打开了。", CloseOutcome::quitting},
        {"at the results of a scan that ended", true, true, false, false, "退出Lumivor·恢复？\n\n退出后，这次扫描找到的文件就不能再从窗口里打开和恢复了。还没恢复的文件，请先恢复再退出。", CloseOutcome::kept},
    };
    for (const auto& c : cases) {
        shell::quit_confirmed = false;
        shell::AppState state{shell::AppConfig{}};
        if (c.exporting) state.export_record.run.pid = 4242;
        Recorder r;
        if (c.scan) {
            EXPECT_EQ(shell::close_question(!c.scan_done, c.exporting, c.scan_done), c.question) << c.what;
            continue;
        }
        r.answer = c.answer;
        EXPECT_EQ(shell::on_close_requested(state, r.actions()), c.outcome) << c.what;
        EXPECT_EQ(r.questions, std::vector<std::string>{c.question}) << c.what;
        EXPECT_EQ(r.stops, c.answer ? 1 : 0) << c.what;
        EXPECT_EQ(r.exits, c.answer ? std::vector<int>{0} : std::vector<int>{}) << c.what;
        EXPECT_EQ(shell::quit_confirmed.load(), c.answer) << c.what;
    }
}

TEST(CloseFlow, ConfirmedQuitPassesAndSecondRequestIsIgnored) {
    shell::AppState state{shell::AppConfig{}};
    shell::quit_confirmed = true;  // as after the quit command
    Recorder r;
    EXPECT_EQ(shell::on_close_requested(state, r.actions()), CloseOutcome::pass);
    EXPECT_TRUE(r.questions.empty());

    // A request arriving while the question is open (a signal during the dialog's own loop) is dropped.
    shell::quit_confirmed = false;
    Recorder outer;
    outer.answer = false;
    CloseOutcome inner = CloseOutcome::pass;
    outer.while_asking = [&] {
        Recorder second;
        inner = shell::on_close_requested(state, second.actions());
        EXPECT_TRUE(second.questions.empty());
    };
    EXPECT_EQ(shell::on_close_requested(state, outer.actions()), CloseOutcome::kept);
    EXPECT_EQ(inner, CloseOutcome::kept);
    EXPECT_EQ(outer.questions.size(), 1u);
    // Once the question is closed a new request asks again.
    Recorder again;
    again.answer = false;
    shell::on_close_requested(state, again.actions());
    EXPECT_EQ(again.questions.size(), 1u);
}
