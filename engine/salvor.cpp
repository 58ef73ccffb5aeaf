#include <cstdio>
#include <string>
#include <vector>

#include "engine/main.h"
#include "platform/signals.h"
#include "engine/jsonutil.h"
#include "engine/thumbs.h"

int main(int argc, char** argv) {
    salvor::load_only_our_picture_modules();  // while there is only this thread
    platform::install_stop_handlers();
    // The shell reads our output line by line as it comes, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!salvor::valid_utf8(argv[i])) {
            std::fprintf(stderr, "内部错误: 第 %d 个参数不是有效的 UTF-8\n", i);
            return 1;
        }
        args.emplace_back(argv[i]);
    }
    return salvor::salvor_main(args);
}
