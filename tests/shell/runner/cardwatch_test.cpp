// The watch on the scanned card: the device list runs when, and only when, the kernel's entry for the
// card's disk changed since a list last named it; what the list says is the answer.
#include "shell/runner/cardwatch.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/shell/fake.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A /sys/block of two attached loop devices: loop0 is disk 3, loop1 (the card) disk 5, by their diskseq.
struct Sys {
    testsupport::TempDir dir;
    platform::SystemRoots roots;
    Sys() {
        roots.sysfs = (dir / "sys").string();
        roots.dev = (dir / "dev").string();
        loop("loop0", "7:0", "3", "2048", "/srv/a.img");
        loop("loop1", "7:1", "5", "1433600", "/srv/card.img");
    }
    void loop(const std::string& name, const std::string& dev, const std::string& seq, const std::string& size,
              const std::string& backing) {
        const fs::path d = fs::path(roots.sysfs) / "block" / name;
        fs::create_directories(d / "loop");
        testsupport::write_file(d / "dev", dev + "\n");
        testsupport::write_file(d / "diskseq", seq + "\n");
        testsupport::write_file(d / "size", size + "\n");
        testsupport::write_file(d / "loop" / "backing_file", backing + "\n");
    }
    void set(const std::string& name, const std::string& file, const std::string& text) {
        testsupport::write_file(fs::path(roots.sysfs) / "block" / name / file, text + "\n");
    }
};

json listing(std::initializer_list<int> numbers) {
    json disks = json::array();
    for (int n : numbers) disks.push_back({{"number", n}, {"size", 734003200}});
    return {{"kind", "device-list"}, {"disks", disks}, {"volumes", json::array()}};
}

struct Step {
    const char* label;
    std::function<void(Sys&)> change;  // done to /sys/block before the question
    json engine;                       // what a list run prints, or a failure
    uint32_t number;                   // the disk asked about
    bool listed;                       // a list ran for it
    std::optional<bool> present;       // the answer; nothing for a failure
};

TEST(CardWatch, ListsOnlyWhenTheCardsEntryChanged) {
    Sys sys;
    testsupport::TempDir dir;
    shell::DeviceLister lister;
    shell::CardWatch watch(lister, sys.roots);
    auto none = [](Sys&) {};
    const json named = json::array({{{"out", listing({3, 5}).dump()}}});
    const json gone = json::array({{{"out", listing({3}).dump()}}});
    const json broken = json::array({{{"out", "{"}}});
    const std::vector<Step> steps = {
        {"the first question", none, named, 5, true, true},
        {"nothing changed", none, gone, 5, false, true},
        {"another disk", none, named, 3, true, true},
        {"the card again after another disk", none, named, 5, true, true},
        {"the card out of its reader (size 0)", [](Sys& s) { s.set("loop1", "size", "0"); }, gone, 5, true, false},
        {"still out", none, gone, 5, true, false},
        {"put back", [](Sys& s) { s.set("loop1", "size", "1433600"); }, named, 5, true, true},
        {"another image behind the same device", [](Sys& s) { s.set("loop1", "loop/backing_file", "/srv/b.img"); },
         named, 5, true, true},
        {"a disk before it detached: the card keeps its number, no list needed",
         [](Sys& s) { fs::remove_all(fs::path(s.roots.sysfs) / "block" / "loop0"); }, named, 5, false, true},
        {"the card attached anew: a new number, the old one names nothing",
         [](Sys& s) { s.set("loop1", "diskseq", "9"); }, gone, 5, true, false},
        {"the list fails", [](Sys& s) { s.set("loop1", "size", "8"); }, broken, 9, true, std::nullopt},
        {"after a failure", none, json::array({{{"out", listing({9}).dump()}}}), 9, true, true},
        {"a number no disk has", none, named, 4, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        step.change(sys);
        fake::Scenario s(dir, step.engine);
        const auto answer = watch.present(fake::engine, step.number);
        size_t started = 0;
        for (const auto& r : s.records()) started += r.contains("argv");
        EXPECT_EQ(started, step.listed ? 1u : 0u);
        ASSERT_EQ(answer.ok(), step.present.has_value()) << (answer.ok() ? "" : answer.error());
        if (step.present) {
            EXPECT_EQ(*answer, *step.present);
        } else {
            EXPECT_EQ(answer.error().rfind("设备列表 JSON 解析失败：", 0), 0u) << answer.error();
        }
    }
}

}  // namespace
