#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/exitcodes.h"
#include "base/utf8.h"
#include "engine/cli/main.h"
#include "engine/judge/thumbs.h"
#include "platform/elevation.h"
#include "platform/lifeline.h"
#include "platform/process.h"
#include "platform/rootrights.h"
#include "platform/signals.h"

namespace {

// Ends the engine for good: whatever it started is ended first, and then the card node it lent PhotoRec
// goes.
[[noreturn]] void end_now(int code) {
    platform::end_own_children();
    platform::remove_own_card_nodes();
    std::_Exit(code);
}

// The shell that started us has gone: a scan stops PhotoRec as on Ctrl+C and writes its reports, which
// takes a few seconds; whatever still runs after that (a scan that did not get there, an export, a
// preview) ends here, with everything it started, as the shell's quit would have ended it.
void on_shell_gone() {
    platform::raise_stop();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    end_now(1);
}

// Asked to end (SIGTERM, SIGHUP): a scan stops as on Ctrl+C and ends on its own, with its reports,
// within the same few seconds; anything else ends at once.
void on_end_signal(int sig) {
    platform::raise_stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (platform::card_node_held() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    end_now(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    salvor::load_only_our_picture_modules();  // while there is only this thread
    platform::install_stop_handlers();
    platform::watch_end_signals(on_end_signal);
    platform::watch_lifeline(on_shell_gone);
    platform::take_run_notices();
    // Card nodes that killed engines left behind go now.
    if (platform::is_elevated()) platform::clear_left_over_card_nodes();
    // The shell reads our output line by line as it comes, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!lumivor::valid_utf8(argv[i])) {
            // A path is the only argument that can carry such bytes: a name from a disk made elsewhere.
            std::fprintf(stderr, "✗ 第 %d 个参数（%s）里有无法识别的字符（不是 UTF-8 编码的文字），多半是文件夹的名字。"
                                 "请换一个文件夹，或给它改个名字再试。\n",
                         i, lumivor::utf8_lossy(argv[i]).c_str());
            return lumivor::kExitFailed;
        }
        args.emplace_back(argv[i]);
    }
    return salvor::salvor_main(args);
}
