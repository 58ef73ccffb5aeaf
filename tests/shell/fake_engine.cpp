// A stand-in for salvor in the shell's tests. It follows the scenario in the JSON file named by
// FAKE_ENGINE_SCENARIO (an array of steps, below) and records what it was given in FAKE_ENGINE_RECORD
// (JSON lines): its argv, whether LUMIVOR_FAULT reached it, the list file of "--files @...", the
// permissions of that file and its folder, every sighting of its cancel file, and its end when it
// ends by a step or after the last one ({"end": pid}; not when a signal ends it).
//
// Steps: {"out": text} {"err": text} (lines), {"out_raw": text} (no line end), {"out_hex": bytes}, {"sleep_ms": n},
// {"announce": true} ("会话目录: " and the session folder), {"append"|"replace": rel, "text": t} (in
// the session folder; replace makes a new file), {"flood_err": bytes}, {"wait_cancel": ms, "obey": b}
// (obey: exit 0 once seen), {"children": depth, "sleep_ms": n} (a chain of sleeping descendants),
// {"ignore_int": true}, {"exit": code}, {"signal": n}. Without a scenario it exits 0. A scenario that is
// an object holds one array of steps per subcommand ("preview", "organize-status", ...).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string record_path;

void record(const json& j) {
    if (record_path.empty()) return;
    std::ofstream out(record_path, std::ios::app);
    out << j.dump() << "\n";
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
    return buf;
}

void put(FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A chain of `depth` descendants, each sleeping; the leaf sleeps `ms`.
void spawn_chain(int depth, long ms) {
    if (depth <= 0) return;
    const pid_t pid = fork();
    if (pid != 0) return;
    std::fclose(stdout);
    std::fclose(stderr);
    record({{"descendant", getpid()}, {"depth", depth}});
    spawn_chain(depth - 1, ms);
    sleep_ms(ms);
    _exit(0);
}

}  // namespace

int follow_scenario(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* rec = std::getenv("FAKE_ENGINE_RECORD");
    if (rec) record_path = rec;
    auto value_of = [&](const std::string& opt) -> std::string {
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == opt) return args[i + 1];
        return "";
    };
    json start{{"argv", args}, {"pid", getpid()}, {"fault", std::getenv("LUMIVOR_FAULT") != nullptr}};
    const std::string files = value_of("--files");
    if (!files.empty() && files[0] == '@') {
        const std::string list = files.substr(1);
        start["list"] = slurp(list);
        start["list_mode"] = mode_of(list);
        start["list_dir_mode"] = mode_of(fs::path(list).parent_path().string());
    }
    record(start);

    const char* scenario_path = std::getenv("FAKE_ENGINE_SCENARIO");
    if (!scenario_path) return 0;
    json steps = json::parse(slurp(scenario_path));
    if (steps.is_object()) steps = steps.value(args.empty() ? "" : args[0], json::array());
    std::string session = value_of("--resume-session");
    if (session.empty() && !value_of("--sessions-root").empty())
        session = (fs::path(value_of("--sessions-root")) / "S1").string();
    if (!value_of("--dir").empty()) session = value_of("--dir");
    if (!value_of("--session").empty()) session = value_of("--session");
    const std::string cancel_file = value_of("--cancel-file");

    for (const json& step : steps) {
        if (step.contains("out")) put(stdout, step["out"].get<std::string>() + "\n");
        if (step.contains("out_raw")) put(stdout, step["out_raw"].get<std::string>());
        if (step.contains("out_hex")) {
            const std::string hex = step["out_hex"].get<std::string>();
            std::string bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
            put(stdout, bytes);
        }
        if (step.contains("err")) put(stderr, step["err"].get<std::string>() + "\n");
        if (step.contains("sleep_ms") && !step.contains("children")) sleep_ms(step["sleep_ms"].get<long>());
        if (step.contains("announce")) {
            fs::create_directories(fs::path(session) / "engine");
            put(stdout, "会话目录: " + session + "\n");
        }
        for (const char* kind : {"append", "replace"}) {
            if (!step.contains(kind)) continue;
            const fs::path p = fs::path(session) / step[kind].get<std::string>();
            fs::create_directories(p.parent_path());
            if (std::string(kind) == "replace") fs::remove(p);
            std::ofstream out(p, std::ios::app | std::ios::binary);
            out << step["text"].get<std::string>();
        }
        if (step.contains("flood_err")) put(stderr, std::string(step["flood_err"].get<size_t>(), 'e'));
        if (step.contains("ignore_int")) signal(SIGINT, SIG_IGN);
        if (step.contains("children")) spawn_chain(step["children"].get<int>(), step.value("sleep_ms", 60000L));
        if (step.contains("wait_cancel")) {
            const long limit = step["wait_cancel"].get<long>();
            for (long waited = 0; waited < limit; waited += 20) {
                if (!cancel_file.empty() && fs::exists(cancel_file)) {
                    record({{"cancel", slurp(cancel_file)}});
                    if (step.value("obey", true)) return 0;
                    break;
                }
                sleep_ms(20);
            }
        }
        if (step.contains("signal")) kill(getpid(), step["signal"].get<int>());
        if (step.contains("exit")) return step["exit"].get<int>();
    }
    return 0;
}

int main(int argc, char** argv) {
    const int code = follow_scenario(argc, argv);
    record({{"end", getpid()}});
    return code;
}
