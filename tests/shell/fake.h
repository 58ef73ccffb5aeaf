#pragma once
// Driving the fake engine from a test: a scenario file, the record it keeps, and waiting for events.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support.h"

namespace fake {

inline const std::string engine = FAKE_ENGINE;

// Sets the scenario (and a fresh record file) for the engines started from now on.
struct Scenario {
    std::filesystem::path file, record_file;
    Scenario(const testsupport::TempDir& dir, const nlohmann::json& steps, const std::string& name = "scenario") {
        file = dir / (name + ".json");
        record_file = dir / (name + ".record");
        testsupport::write_file(file, steps.dump());
        std::filesystem::remove(record_file);
        setenv("FAKE_ENGINE_SCENARIO", file.c_str(), 1);
        setenv("FAKE_ENGINE_RECORD", record_file.c_str(), 1);
    }
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        if (!std::filesystem::exists(record_file)) return out;
        for (const std::string& line : testsupport::lines_of(testsupport::read_file(record_file)))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    nlohmann::json start_record(size_t n = 0) const {
        size_t seen = 0;
        for (const auto& r : records())
            if (r.contains("argv") && seen++ == n) return r;
        return nullptr;
    }
    // start_record once the engine has written it: a loaded machine may take seconds to start one.
    nlohmann::json wait_start_record(size_t n = 0) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        nlohmann::json r = start_record(n);
        while (r.is_null() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r = start_record(n);
        }
        return r;
    }
};

// Collects events and log lines from any thread.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> log;

    void emit(const std::string& name, const nlohmann::json& payload) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(name, payload);
        }
        changed.notify_all();
    }
    void write_log(const std::string& category, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("[" + category + "] " + message);
    }
    std::vector<nlohmann::json> named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<nlohmann::json> out;
        for (auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    // Waits until `count` events of that name have come; false at the time limit.
    bool wait_for(const std::string& name, size_t count = 1, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            size_t n = 0;
            for (auto& e : events) n += e.first == name;
            return n >= count;
        });
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

inline bool alive(long pid) {
    if (pid <= 0) return false;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!std::filesystem::exists(stat)) return false;
    const std::string text = testsupport::read_file(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The engines and descendants a scenario recorded that still run.
inline std::vector<long> still_running(const Scenario& s) {
    std::vector<long> out;
    for (const auto& r : s.records()) {
        const long pid = r.contains("argv") ? r["pid"].get<long>() : r.contains("descendant") ? r["descendant"].get<long>() : 0;
        if (alive(pid)) out.push_back(pid);
    }
    return out;
}

// Waits (at most ms) until the recorded processes have all gone.
inline bool all_gone(const Scenario& s, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (still_running(s).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return still_running(s).empty();
}

// Waits (at most ms) until the scenario has recorded a descendant.
inline bool has_descendant(const Scenario& s, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 20) {
        for (const auto& r : s.records())
            if (r.contains("descendant")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A desk for lumivor-invoke with the fake engine: a config naming that engine, and a device list of disk 1,
// the card, and D, a fixed volume rooted in this test's folder, where targets are planned. Not elevated.
struct Desk {
    testsupport::TempDir dir;
    std::string t = std::filesystem::canonical(dir.path()).string();

    Desk() {
        std::filesystem::create_directories(t + "/d");
        testsupport::write_file(t + "/config.json", nlohmann::json{{"core_exe", engine}}.dump());
    }
    nlohmann::json list() const {
        constexpr uint64_t GiB = 1073741824;
        return {{"disks", nlohmann::json::array({{{"number", 1}, {"size", 4 * GiB}}})},
                {"volumes", nlohmann::json::array({{{"letter", "D"}, {"disk_number", 2}, {"fs", "ext4"},
                                                    {"total_bytes", 50 * GiB}, {"free_bytes", 20 * GiB},
                                                    {"drive_type", 3}, {"root", t + "/d"}}})}};
    }
    // lumivor-invoke's environment for this desk, and `extra`.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        for (std::string e : {"LUMIVOR_CONFIG=" + t + "/config.json", "HOME=" + t + "/home", "XDG_DATA_HOME=" + t + "/data"})
            extra.push_back(e);
        return extra;
    }
};

}  // namespace fake
