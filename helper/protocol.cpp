/*
 * Judges an argument list against a fixed table of verbs and options and words the first mismatch
 * as a message. The walk takes args[0] as the verb, then one option at a time, along with the
 * argument after it when the table calls for a value. An empty string is the sign of acceptance,
 * so a caller has to test for that before starting anything. Paths are judged by their text alone:
 * nothing here looks at the file system.
 */
#include "helper/protocol.h"

#include <algorithm>
#include <array>
#include <utility>

namespace helper {
namespace {

enum class Value { none, text, path };

struct Option {
    std::string_view name;
    Value value;
};

struct Verb {
    std::string_view name;
    std::vector<Option> options;
};

const std::array<Verb, 5>& verbs() {
    // Built on the first call and kept until the program ends, so references into it and the names
    // it holds stay valid.
    static const std::array<Verb, 5> table = {{
        {"list", {{"--json", Value::none}}},
        {"scan",
         {{"--device", Value::text},
          {"--sessions-root", Value::path},
          {"--resume-session", Value::path},
          {"--live-preview", Value::none},
          {"--cancel-file", Value::path},
          {"--target", Value::path}}},
        {"preview", {{"--dir", Value::path}}},
        {"organize-status", {{"--session", Value::path}}},
        {"export", {{"--session", Value::path}, {"--files", Value::text}, {"--dest", Value::path}, {"--dry-run", Value::none}}},
    }};
    return table;
}

// The verb counts too: 32 leaves room for 31 options and values.
constexpr size_t kMaxArgs = 32;
constexpr size_t kMaxArgBytes = 4096;

bool plain_text(std::string_view v) {
    if (v.empty() || v.size() > kMaxArgBytes || v.front() == '-') return false;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be refused as control characters.
    return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string refusal(const std::vector<std::string>& args) {
    if (args.empty()) return "没有给出引擎命令";
    if (args.size() > kMaxArgs) return "引擎参数太多";
    const auto verb = std::find_if(verbs().begin(), verbs().end(), [&](const Verb& v) { return v.name == args[0]; });
    if (verb == verbs().end()) return "管理员身份不运行这个引擎命令：" + args[0];
    std::vector<std::string_view> seen;
    // For {"export", "--files", "@/tmp/a"}, i = 1 matches the option, ++i below takes index 2 as
    // its value, and the loop goes on at 3. A value is therefore never looked up as an option.
    for (size_t i = 1; i < args.size(); ++i) {
        const auto option = std::find_if(verb->options.begin(), verb->options.end(),
                                         [&](const Option& o) { return o.name == args[i]; });
        if (option == verb->options.end()) return "管理员身份不接受这个引擎参数：" + args[i];
        if (std::find(seen.begin(), seen.end(), option->name) != seen.end()) return "引擎参数重复：" + args[i];
        seen.push_back(option->name);
        if (option->value == Value::none) continue;
        if (i + 1 >= args.size()) return "引擎参数缺少取值：" + args[i];
        std::string_view value = args[++i];
        bool path = option->value == Value::path;
        // A list of files is named with "@" before its path.
        if (option->name == "--files" && value.starts_with('@')) {
            // The prefix goes before the checks, so a bare "@" is refused as empty and "@list" as
            // a relative path.
            value.remove_prefix(1);
            path = true;
        }
        if (!plain_text(value)) return "引擎参数的取值不能用：" + args[i - 1];
        // A relative path would be taken from root's working folder, not from anything of hers.
        if (path && !value.starts_with('/')) return "引擎参数的路径必须是完整路径（以 / 开头）：" + args[i - 1];
    }
    // No option is mandatory: a verb alone gets this far too.
    return {};
}

}  // namespace helper
