#include <vector>

#include "shell/commands.h"

namespace shell {

std::span<const Command> command_table() {
    // One line per command: {"name", Runs::window or Runs::task, body}. A name not listed answers
    // "未知命令：{name}".
    static const std::vector<Command> commands = {};
    return commands;
}

}  // namespace shell
