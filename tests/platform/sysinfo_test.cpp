// Whether the window may count on a graphics processor: only a render node it can open says so.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/sysinfo.h"
#include "tests/support.h"

using testsupport::TempDir;

TEST(GpuRenderNode, OnlyARenderNodeCounts) {
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        bool present;
    };
    const std::vector<Case> cases = {
        {"no dri folder at all", {}, false},
        {"a primary node only, as a display without render offload has", {"card0", "by-path"}, false},
        {"a render node beside the primary node", {"card0", "renderD128"}, true},
        {"a second card's render node", {"card1", "renderD129"}, true},
    };
    for (const auto& c : cases) {
        TempDir d;
        const auto dri = d / "dri";
        // A row without entries leaves the folder itself out, so the first case asks about a path
        // that does not exist, not about an empty folder.
        if (!c.entries.empty()) std::filesystem::create_directory(dri);
        // Opening the stream creates an ordinary empty file. Such a file named renderD128 is
        // expected to count, so the test needs no graphics device on the machine.
        for (const auto& e : c.entries) std::ofstream(dri / e) << "";
        EXPECT_EQ(platform::gpu_render_node_present(dri.string()), c.present) << c.what;
    }
}
