// The order rules of the events the window hands the page: progress held back while the page is busy,
// found-file records batched into one list, and nothing overtaking what happened before it.
#include "shell/frame/eventgate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace shell {
namespace {

using V = std::vector<std::string>;

V texts(const std::vector<GatedEvent>& events) {
    V out;
    for (const auto& e : events) out.push_back((e.list ? "list" : e.name) + ":" + e.payload);
    return out;
}

V offer(EventGate& gate, const std::string& name, const std::string& payload) {
    bool batch_started = false;
    return texts(gate.offer(name, payload, batch_started));
}

// A record as the scan sends it: a JSON object.
std::string record(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

TEST(EventGate, ProgressWaitsForThePageAndOnlyTheNewestOfABurstGoes) {
    EventGate gate;
    EXPECT_EQ(offer(gate, "export-progress", "1"), V{"export-progress:1"});
    for (int i = 2; i <= 500; ++i) EXPECT_TRUE(offer(gate, "export-progress", std::to_string(i)).empty());
    EXPECT_EQ(texts(gate.taken("export-progress")), V{"export-progress:500"});
    EXPECT_TRUE(gate.taken("export-progress").empty());
    // Nothing in flight: the next one goes at once.
    EXPECT_EQ(offer(gate, "export-progress", "501"), V{"export-progress:501"});
}

TEST(EventGate, OtherEventsAndAnswersNeverOvertakeWhatWasHeldBack) {
    EventGate gate;
    offer(gate, "scan-progress", "a");
    offer(gate, "scan-progress", "b");
    EXPECT_EQ(offer(gate, "scan-done", "x"), (V{"scan-progress:b", "scan-done:x"}));
    offer(gate, "scan-progress", "c");
    EXPECT_EQ(texts(gate.flush()), V{"scan-progress:c"});
    EXPECT_TRUE(gate.flush().empty());
    // Three in flight now (a, b, c): one held back waits for all of them.
    offer(gate, "scan-progress", "d");
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    EXPECT_EQ(texts(gate.taken("scan-progress")), V{"scan-progress:d"});
    EXPECT_TRUE(gate.taken("scan-progress").empty());
}

TEST(EventGate, KindsAreGatedApartAndStrayTakesChangeNothing) {
    EventGate gate;
    EXPECT_TRUE(gate.taken("export-progress").empty());
    EXPECT_TRUE(gate.taken("scan-done").empty());
    EXPECT_EQ(offer(gate, "scan-progress", "s"), V{"scan-progress:s"});
    EXPECT_EQ(offer(gate, "export-progress", "e"), V{"export-progress:e"});
    EXPECT_EQ(offer(gate, "scan-done", "d"), V{"scan-done:d"});
}

TEST(EventGate, RecordsWaitAsOneBatchThatOnlyItsFirstRecordStarts) {
    EventGate gate;
    EXPECT_TRUE(gate.take_batch().empty());
    for (int n = 1; n <= 3; ++n) {
        bool batch_started = false;
        EXPECT_TRUE(gate.offer("scan-live", record(n), batch_started).empty());
        EXPECT_EQ(batch_started, n == 1) << n;
    }
    EXPECT_EQ(texts(gate.take_batch()),
              V{R"(list:[["scan-live",{"n":1}],["scan-live",{"n":2}],["scan-live",{"n":3}]])"});
    // Taken: the timer finds nothing, and the next record starts a batch of its own.
    EXPECT_TRUE(gate.take_batch().empty());
    EXPECT_TRUE(gate.flush().empty());
    bool batch_started = false;
    gate.offer("scan-live", record(4), batch_started);
    EXPECT_TRUE(batch_started);
}

// The page's list dispatch parses the payload as an array and calls each [name, payload] in turn.
TEST(EventGate, ABatchIsTheJsonListThePageDispatches) {
    EventGate gate;
    const std::string payloads[] = {R"({"path":"f1/f0001.jpg","type":"jpg","size":4096})",
                                    R"({"path":"f1/\"q\"\u00e9.mov","type":"mov","size":0})"};
    for (const std::string& p : payloads) offer(gate, "scan-live", p);
    const std::vector<GatedEvent> batch = gate.take_batch();
    ASSERT_EQ(batch.size(), 1u);
    const nlohmann::json list = nlohmann::json::parse(batch[0].payload);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), std::size(payloads));
    for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_TRUE(list[i].is_array() && list[i].size() == 2) << i;
        EXPECT_EQ(list[i][0], "scan-live");
        EXPECT_EQ(list[i][1], nlohmann::json::parse(payloads[i]));
    }
}

// The records waiting happened before anything that goes after them, so whatever goes takes them first.
TEST(EventGate, WaitingRecordsGoBeforeAnythingThatFollowsThem) {
    const std::string list = R"(list:[["scan-live",{"n":1}]])";
    struct Case {
        const char* what;
        std::function<V(EventGate&)> after_record;
        V expected;
    };
    const Case cases[] = {
        {"progress with the page free", [](EventGate& g) { return offer(g, "scan-progress", "p"); },
         {list, "scan-progress:p"}},
        {"another event", [](EventGate& g) { return offer(g, "scan-done", "d"); }, {list, "scan-done:d"}},
        {"an answer", [](EventGate& g) { return texts(g.flush()); }, {list}},
        {"the timer", [](EventGate& g) { return texts(g.take_batch()); }, {list}},
    };
    for (const Case& c : cases) {
        EventGate gate;
        offer(gate, "scan-live", record(1));
        EXPECT_EQ(c.after_record(gate), c.expected) << c.what;
    }
}

TEST(EventGate, ProgressHeldBesideWaitingRecordsGoesAfterThem) {
    EventGate gate;
    offer(gate, "scan-progress", "p1");
    offer(gate, "scan-progress", "p2");
    // A record sends the progress held before it and starts a batch.
    bool batch_started = false;
    EXPECT_EQ(texts(gate.offer("scan-live", record(1), batch_started)), V{"scan-progress:p2"});
    EXPECT_TRUE(batch_started);
    // Progress held back does not send the records; when it goes, they go first.
    EXPECT_TRUE(offer(gate, "scan-progress", "p3").empty());
    EXPECT_EQ(texts(gate.flush()), (V{R"(list:[["scan-live",{"n":1}]])", "scan-progress:p3"}));
    offer(gate, "scan-live", record(2));
    EXPECT_TRUE(offer(gate, "scan-progress", "p4").empty());
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    EXPECT_TRUE(gate.taken("scan-progress").empty());
    EXPECT_EQ(texts(gate.taken("scan-progress")), (V{R"(list:[["scan-live",{"n":2}]])", "scan-progress:p4"}));
}

}  // namespace
}  // namespace shell
