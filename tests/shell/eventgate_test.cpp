/*
 * Checks the order in which EventGate lets events out, by comparing the lists that offer, taken
 * and flush return. Each list holds what may be sent now, and texts flattens it to name:payload
 * strings. A progress event stays in flight until taken is called for its name, and later ones
 * wait meanwhile.
 */
#include "shell/eventgate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

std::vector<std::string> texts(const std::vector<GatedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name + ":" + e.payload);
    return out;
}

using V = std::vector<std::string>;

TEST(EventGate, ProgressWaitsForThePageAndOnlyTheNewestOfABurstGoes) {
    EventGate gate;
    EXPECT_EQ(texts(gate.offer("export-progress", "1")), V{"export-progress:1"});
    // Event 1 is still in flight, so each of these replaces the one held before it, leaving 500
    // for the take.
    for (int i = 2; i <= 500; ++i) EXPECT_TRUE(gate.offer("export-progress", std::to_string(i)).empty());
    EXPECT_EQ(texts(gate.taken("export-progress")), V{"export-progress:500"});
    EXPECT_TRUE(gate.taken("export-progress").empty());
    // Nothing in flight: the next one goes at once.
    EXPECT_EQ(texts(gate.offer("export-progress", "501")), V{"export-progress:501"});
}

TEST(EventGate, OtherEventsAndAnswersNeverOvertakeWhatWasHeldBack) {
    EventGate gate;
    gate.offer("scan-progress", "a");
    gate.offer("scan-progress", "b");
    // Every found file counts: live records are never held back or merged.
    EXPECT_EQ(texts(gate.offer("scan-live", "x")), (V{"scan-progress:b", "scan-live:x"}));
    EXPECT_EQ(texts(gate.offer("scan-live", "y")), V{"scan-live:y"});
    // Neither a nor b has been taken, so c is held until flush sends it without waiting.
    gate.offer("scan-progress", "c");
    EXPECT_EQ(texts(gate.flush()), V{"scan-progress:c"});
    EXPECT_TRUE(gate.flush().empty());
    // Three in flight now (a, b, c): one held back waits for all of them.
    gate.offer("scan-progress", "d");
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    // The third take empties the flight and releases d, which then needs a take of its own.
    EXPECT_EQ(texts(gate.taken("scan-progress")), V{"scan-progress:d"});
    EXPECT_TRUE(gate.taken("scan-progress").empty());
}

TEST(EventGate, KindsAreGatedApartAndStrayTakesChangeNothing) {
    EventGate gate;
    // A take with nothing in flight must leave the count at zero, or the first offers below would
    // be held.
    EXPECT_TRUE(gate.taken("export-progress").empty());
    EXPECT_TRUE(gate.taken("scan-done").empty());
    EXPECT_EQ(texts(gate.offer("scan-progress", "s")), V{"scan-progress:s"});
    EXPECT_EQ(texts(gate.offer("export-progress", "e")), V{"export-progress:e"});
    EXPECT_EQ(texts(gate.offer("scan-done", "d")), V{"scan-done:d"});
}

}  // namespace
}  // namespace shell
