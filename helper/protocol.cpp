#include "helper/protocol.h"

#include <algorithm>
#include <array>
#include <utility>

namespace helper {
namespace {

struct Option {
    std::string_view name;
    bool takes_value;
};

struct Verb {
    std::string_view name;
    std::vector<Option> options;
};

const std::array<Verb, 5>& verbs() {
    static const std::array<Verb, 5> table = {{
        {"list", {{"--json", false}}},
        {"scan",
         {{"--device", true},
          {"--sessions-root", true},
          {"--resume-session", true},
          {"--live-preview", false},
          {"--cancel-file", true},
          {"--target", true}}},
        {"preview", {{"--dir", true}}},
        {"organize-status", {{"--session", true}}},
        {"export", {{"--session", true}, {"--files", true}, {"--dest", true}, {"--dry-run", false}}},
    }};
    return table;
}

constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxArgBytes = 4096;

bool plain_text(std::string_view v) {
    if (v.empty() || v.size() > kMaxArgBytes || v.front() == '-') return false;
    return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string refusal(const std::vector<std::string>& args) {
    if (args.empty()) return "没有给出引擎命令";
    if (args.size() > kMaxArgs) return "引擎参数太多";
    const auto verb = std::find_if(verbs().begin(), verbs().end(), [&](const Verb& v) { return v.name == args[0]; });
    if (verb == verbs().end()) return "管理员身份不运行这个引擎命令：" + args[0];
    std::vector<std::string_view> seen;
    for (size_t i = 1; i < args.size(); ++i) {
        const auto option = std::find_if(verb->options.begin(), verb->options.end(),
                                         [&](const Option& o) { return o.name == args[i]; });
        if (option == verb->options.end()) return "管理员身份不接受这个引擎参数：" + args[i];
        if (std::find(seen.begin(), seen.end(), option->name) != seen.end()) return "引擎参数重复：" + args[i];
        seen.push_back(option->name);
        if (!option->takes_value) continue;
        if (i + 1 >= args.size()) return "引擎参数缺少取值：" + args[i];
        std::string_view value = args[++i];
        // A list of files is named with "@" before its path.
        if (option->name == "--files" && value.starts_with('@')) value.remove_prefix(1);
        if (!plain_text(value)) return "引擎参数的取值不能用：" + args[i - 1];
    }
    return {};
}

}  // namespace helper
