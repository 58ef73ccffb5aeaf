// The live-preview worker driven cycle by cycle over real carving folders, with a clock moved by hand
// and thumbnail makers that only note when they were called, so the rate limit, the readiness rule and
// the drain after the stop are seen exactly.
#include "engine/scan/livepreview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using salvor::LiveHooks;
using salvor::LivePreviewSettings;
using salvor::LivePreviewWorker;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A member of a record as the wall would read it: a text as it is, anything else as its JSON.
std::string field(const std::string& record, const std::string& key) {
    const auto json = nlohmann::json::parse(record);
    if (!json.contains(key)) return "null";
    return json[key].is_string() ? json[key].get<std::string>() : json[key].dump();
}

// A worker over a run folder of its own, with a steady clock and a file clock that move only when the
// test says so (the file clock starts at the real time, since the folders' own times are real).
struct Rig {
    TempDir dir;
    fs::path run = dir.path() / "run";
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::chrono::milliseconds elapsed{0};
    fs::file_time_type file_t0 = fs::file_time_type::clock::now();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> made;  // thumbnail name, time asked
    std::function<bool(const std::string&)> outcome = [](const std::string&) { return true; };
    std::chrono::milliseconds thumb_cost{0};  // how far the clock moves while a thumbnail is made
    std::atomic<bool> stop{false};
    std::unique_ptr<LivePreviewWorker> worker;

    Rig() { fs::create_directories(run); }

    // `earlier`: the carving folders there before this run (none unless given).
    void start(uint32_t rate = 3, bool resumed = false, std::vector<std::string> earlier = {}) {
        LiveHooks h;
        h.now = [this] { return t0 + elapsed; };
        h.file_now = [this] { return file_t0 + elapsed; };
        h.sleep = [](std::chrono::milliseconds) {};
        auto maker = [this](const fs::path& src, const fs::path& thumb) {
            made.emplace_back(src.filename().string(), elapsed);
            elapsed += thumb_cost;
            const bool ok = outcome(src.filename().string());
            if (ok) write_file(thumb, "jpeg");
            return ok;
        };
        h.picture = maker;
        h.video = maker;
        worker = std::make_unique<LivePreviewWorker>(LivePreviewSettings{run, 256, 80, rate, resumed, {}}, h,
                                                     std::move(earlier));
        ASSERT_TRUE(worker->prepare());
    }

    // A product whose last write lies `age` before the file clock's start.
    void product(const std::string& folder, const std::string& name, size_t size = 10,
                 std::chrono::seconds age = std::chrono::hours(24)) {
        const fs::path p = run / folder / name;
        fs::create_directories(p.parent_path());
        write_file(p, std::string(size, 'x'));
        fs::last_write_time(p, file_t0 - age);
    }

    bool cycle_at(std::chrono::milliseconds t) {
        elapsed = t;
        return worker->cycle(stop);
    }

    std::vector<std::string> records() const { return lines_of(read_file(run / "engine" / "live.jsonl")); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(field(r, "name"));
        return out;
    }
};

}  // namespace

// ---- Record template and naming rules ------------------------------------------------------------

TEST(LiveRecord, FollowsTheTemplateExactly) {
    struct Case {
        uint64_t seq;
        std::string name;
        std::optional<std::string> thumb, source;
        std::string ext, type, want;
    };
    const Case cases[] = {
        {1, "f0012345.jpg", "/s/thumbs-live/f0012345.jpg.jpg", "image", "jpg", "image",
         R"({"seq":1,"name":"f0012345.jpg","size":42,"type":"image","ext":"jpg","thumb":"/s/thumbs-live/f0012345.jpg.jpg","source":"image","total":7})"},
        {2, "report \"x\"\\\t.doc", std::nullopt, std::nullopt, "doc", "doc",
         R"({"seq":2,"name":"report \"x\"\\\t.doc","size":42,"type":"doc","ext":"doc","thumb":null,"source":null,"total":7})"},
        {3, "noext", std::nullopt, std::nullopt, "", "other",
         R"({"seq":3,"name":"noext","size":42,"type":"other","ext":"","thumb":null,"source":null,"total":7})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(salvor::live_record(c.seq, c.name, 42, c.type, c.ext, c.thumb, c.source, 7), c.want);
}

TEST(LiveRecord, KeyExtensionAndInterval) {
    EXPECT_EQ(salvor::live_sort_key("f0012345.jpg"), 12345u);
    EXPECT_EQ(salvor::live_sort_key("F3.mov"), 3u);
    EXPECT_EQ(salvor::live_sort_key("f0012345_readme.zip"), 12345u);
    EXPECT_EQ(salvor::live_sort_key("f.jpg"), UINT64_MAX);
    EXPECT_EQ(salvor::live_sort_key("b0001234.jpg"), UINT64_MAX);
    EXPECT_EQ(salvor::live_sort_key("f99999999999999999999999.jpg"), UINT64_MAX);

    EXPECT_EQ(salvor::live_extension("archive.tar.gz"), "gz");
    EXPECT_EQ(salvor::live_extension(".hidden"), "");
    EXPECT_EQ(salvor::live_extension("noext"), "");
    EXPECT_EQ(salvor::live_extension("IMG.JPG"), "JPG");

    EXPECT_EQ(salvor::live_interval(1), 1000ms);
    EXPECT_EQ(salvor::live_interval(3), 333ms);
    EXPECT_EQ(salvor::live_interval(60), 16ms);
}

// ---- Order, totals and folders -------------------------------------------------------------------

TEST(LiveWorker, RecordsInSectorOrderAndNeverPhotoRecsOwnFilesOrEmbeddedThumbnails) {
    Rig r;
    for (const char* n : {"f100.jpg", "f20.jpg", "F3.mov", "report.xml", "readme.txt", "f.jpg", "t100.jpg"})
        r.product("recovered.1", n, 0);  // empty: recorded without a thumbnail, so without waiting
    r.start();
    EXPECT_TRUE(r.cycle_at(0ms));
    EXPECT_EQ(r.names(), (std::vector<std::string>{"F3.mov", "f20.jpg", "f100.jpg", "f.jpg", "readme.txt"}));
    const auto rec = r.records();
    for (size_t i = 0; i < rec.size(); ++i) {
        EXPECT_EQ(field(rec[i], "seq"), std::to_string(i + 1));
        EXPECT_EQ(field(rec[i], "total"), "5");
    }
    EXPECT_EQ(field(rec[0], "type"), "video");
    EXPECT_EQ(field(rec[0], "thumb"), "null");
    EXPECT_TRUE(r.made.empty());
}

// PhotoRec starts a new carving folder every 500 files; the products of the full ones still count and
// are still recorded, and folders that were there before this run's PhotoRec are not.
TEST(LiveWorker, CountsEveryCarvingFolderOfThisRun) {
    Rig r;
    r.product("recovered.1", "f0000100.txt");  // an earlier run's
    r.start(3, false, std::vector<std::string>{"recovered.1"});
    r.product("recovered.2", "f0000200.txt");
    r.product("recovered.2", "f0000300.txt");
    r.product("recovered.3", "f0000400.txt");
    r.cycle_at(0ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f0000200.txt", "f0000300.txt", "f0000400.txt"}));
    EXPECT_EQ(field(r.records().back(), "total"), "3");

    // A folder all of whose products are recorded is not listed every cycle, but a product that turns
    // up in it later is still found.
    fs::last_write_time(r.run / "recovered.2", r.file_t0 - 60s);
    r.cycle_at(300ms);
    r.cycle_at(600ms);
    r.product("recovered.2", "f0000350.txt");
    r.cycle_at(900ms);
    EXPECT_EQ(r.names().back(), "f0000350.txt");
    EXPECT_EQ(field(r.records().back(), "total"), "4");
}

// A folder whose time stands still is not read again, yet its unrecorded products are followed as they
// grow (writing into a file does not move its folder's time), and one that vanished is dropped.
TEST(LiveWorker, ASettledFolderStillFollowsItsUnrecordedProducts) {
    Rig r;
    r.start();
    r.product("recovered.1", "f1.jpg", 10, 0s);
    r.product("recovered.1", "f2.jpg", 10, 0s);
    r.product("recovered.1", "f3.txt");
    fs::last_write_time(r.run / "recovered.1", r.file_t0 - 60s);
    r.cycle_at(0ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f3.txt"}));

    // f1 grew and was closed; f2 was taken away; the folder's time is set back to where it was.
    write_file(r.run / "recovered.1" / "f1.jpg", std::string(500, 'x'));
    fs::last_write_time(r.run / "recovered.1" / "f1.jpg", r.file_t0 - 24h);
    fs::remove(r.run / "recovered.1" / "f2.jpg");
    fs::last_write_time(r.run / "recovered.1", r.file_t0 - 60s);
    r.cycle_at(2000ms);
    ASSERT_EQ(r.names(), (std::vector<std::string>{"f3.txt", "f1.jpg"}));
    EXPECT_EQ(field(r.records().back(), "size"), "500");
    EXPECT_EQ(field(r.records().back(), "total"), "2");
}

// A product waiting behind the rate limit is not looked at again until its turn; whatever it became
// in the meantime, in a folder whose time stood still, is what its record says.
TEST(LiveWorker, AProductWaitingItsTurnIsRecordedAsItIsThen) {
    Rig r;
    for (const char* n : {"f1.jpg", "f2.jpg", "f3.jpg"}) r.product("recovered.1", n);
    fs::last_write_time(r.run / "recovered.1", r.file_t0 - 60s);
    r.start(1);
    r.cycle_at(0ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg"}));

    write_file(r.run / "recovered.1" / "f2.jpg", std::string(700, 'x'));
    fs::last_write_time(r.run / "recovered.1" / "f2.jpg", r.file_t0 - 24h);
    fs::last_write_time(r.run / "recovered.1", r.file_t0 - 60s);
    r.cycle_at(300ms);
    r.cycle_at(1000ms);
    ASSERT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg"}));
    EXPECT_EQ(field(r.records().back(), "size"), "700");

    // The newest product, written to again as the clock reads: held back until PhotoRec has ended.
    write_file(r.run / "recovered.1" / "f3.jpg", std::string(900, 'x'));
    fs::last_write_time(r.run / "recovered.1" / "f3.jpg", r.file_t0 + 2000ms);
    fs::last_write_time(r.run / "recovered.1", r.file_t0 - 60s);
    r.cycle_at(2000ms);
    r.cycle_at(3300ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg"}));
    r.stop = true;
    EXPECT_FALSE(r.cycle_at(3600ms));
    ASSERT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg"}));
    EXPECT_EQ(field(r.records().back(), "size"), "900");
}

// ---- Rate limit ------------------------------------------------------------------------------------

TEST(LiveWorker, OneThumbnailPerIntervalAndLaterFilesWait) {
    Rig r;
    for (const char* n : {"f1.jpg", "f2.jpg", "f3.jpg", "f4.txt"}) r.product("recovered.1", n);
    r.outcome = [](const std::string& n) { return n != "f2.jpg"; };  // a failed thumbnail still costs its turn
    r.start(1);

    r.cycle_at(0ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg"}));
    r.cycle_at(300ms);
    r.cycle_at(999ms);
    EXPECT_EQ(r.records().size(), 1u);
    r.cycle_at(1000ms);
    r.cycle_at(1500ms);
    EXPECT_EQ(r.records().size(), 2u);
    r.cycle_at(2000ms);  // the last picture, then the document behind it at once
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg", "f4.txt"}));

    ASSERT_EQ(r.made.size(), 3u);
    EXPECT_EQ(r.made[0].second, 0ms);
    EXPECT_EQ(r.made[1].second, 1000ms);
    EXPECT_EQ(r.made[2].second, 2000ms);
    const auto rec = r.records();
    EXPECT_EQ(field(rec[0], "source"), "image");
    EXPECT_EQ(field(rec[0], "thumb"), (r.run / "thumbs-live" / "f1.jpg.jpg").string());
    EXPECT_TRUE(fs::exists(r.run / "thumbs-live" / "f1.jpg.jpg"));
    EXPECT_EQ(field(rec[1], "thumb"), "null");
    EXPECT_EQ(field(rec[1], "source"), "null");
}

TEST(LiveWorker, FallenBehindTheOlderGoWithoutThumbnailsAndTheNewestGetThem) {
    Rig r;
    for (int i = 1; i <= 12; ++i) r.product("recovered.1", fmt::format("f{}.jpg", i));
    r.product("recovered.1", "f4.txt");
    r.start(1);  // five seconds of thumbnails at one a second may wait; the seven older pictures may not

    r.cycle_at(0ms);
    const auto rec = r.records();
    ASSERT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg", "f4.txt", "f5.jpg",
                                                   "f6.jpg", "f7.jpg", "f8.jpg"}));
    for (size_t i = 0; i < 7 + 1; ++i) {
        const bool picture = r.names()[i] != "f4.txt";
        EXPECT_EQ(field(rec[i], "thumb"), "null") << i;
        EXPECT_EQ(rec[i].find(R"("passed_over":true)") != std::string::npos, picture) << rec[i];
    }
    EXPECT_EQ(field(rec[8], "source"), "image");
    EXPECT_EQ(rec[8].find("passed_over"), std::string::npos);
    for (int t = 1; t <= 4; ++t) r.cycle_at(std::chrono::milliseconds(t * 1000));
    EXPECT_EQ(r.records().size(), 13u);
    EXPECT_EQ(r.made.size(), 5u);
    EXPECT_EQ(r.made.back().first, "f12.jpg");
}

// ---- When a product is ready -----------------------------------------------------------------------

TEST(LiveWorker, WaitsForFreshFilesAndHoldsTheOnePhotoRecIsWriting) {
    Rig r;
    r.start();
    // Written just now, as PhotoRec writes: f1 finished, f2 still growing.
    r.product("recovered.1", "f1.jpg", 10, 0s);
    r.product("recovered.1", "f2.jpg", 10, 0s);
    r.cycle_at(0ms);
    r.cycle_at(500ms);
    EXPECT_TRUE(r.records().empty());  // both written less than 1.2 s ago

    // Well past the freshness wait f1 goes, but f2, the newest product, is not taken while PhotoRec
    // may still be writing it, however long it has been quiet.
    r.cycle_at(1300ms);
    r.cycle_at(30000ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg"}));

    // PhotoRec moved on to f3: f2 is complete.
    r.product("recovered.1", "f3.jpg", 10, -30s);
    r.cycle_at(30300ms);
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg"}));

    // PhotoRec has ended: f3 goes at once, and with nothing left the worker ends without draining.
    r.stop = true;
    EXPECT_FALSE(r.cycle_at(31000ms));  // f3 was written 1 s ago
    EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg"}));
    EXPECT_EQ(field(r.records().back(), "thumb"), (r.run / "thumbs-live" / "f3.jpg.jpg").string());
}

TEST(LiveWorker, ANewestProductStampedWithItsOwnDateIsComplete) {
    // PhotoRec sets a closed product's time to the date inside it; no write of this run gives such a
    // time, in the past or in the future.
    for (const auto age : {std::chrono::seconds(std::chrono::hours(24 * 365)), std::chrono::seconds(-86400)}) {
        Rig r;
        r.start();
        r.product("recovered.1", "f1.jpg", 10, age);
        r.cycle_at(0ms);
        EXPECT_EQ(r.names(), (std::vector<std::string>{"f1.jpg"})) << age.count();
    }
}

// ---- The stop --------------------------------------------------------------------------------------

// The rate keeps the decoders off PhotoRec's reads; once it has ended the thumbnails still owed are
// made one after another, for as long as the drain lasts.
TEST(LiveWorker, AfterTheStopThumbnailsComeBackToBackUntilTheDeadline) {
    {
        Rig r;
        for (const char* n : {"f1.jpg", "f2.png", "f3.mp4", "f4.jpg", "f5.txt"}) r.product("recovered.1", n);
        r.thumb_cost = 40ms;
        r.start(1);
        r.stop = true;
        EXPECT_FALSE(r.cycle_at(0ms));  // all recorded in one look: nothing left to drain
        ASSERT_EQ(r.made.size(), 4u);
        EXPECT_EQ(r.made[3].second, 120ms);
        const auto rec = r.records();
        ASSERT_EQ(rec.size(), 5u);
        EXPECT_EQ(field(rec[2], "source"), "shell");
        EXPECT_EQ(field(rec[3], "source"), "image");
    }
    Rig r;
    for (const char* n : {"f1.jpg", "f2.png", "f3.mp4", "f4.jpg", "f5.jpg"}) r.product("recovered.1", n);
    r.thumb_cost = 1000ms;
    r.start(1);
    r.stop = true;
    EXPECT_FALSE(r.cycle_at(0ms));     // three seconds of thumbnails, then the rest without
    EXPECT_FALSE(r.cycle_at(4000ms));  // and nothing after it

    EXPECT_EQ(r.made.size(), 3u);
    const auto rec = r.records();
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(field(rec[2], "source"), "shell");
    EXPECT_EQ(field(rec[3], "thumb"), "null");
    EXPECT_NE(rec[3].find(R"("passed_over":true)"), std::string::npos);
    EXPECT_EQ(field(rec[4], "thumb"), "null");
    EXPECT_EQ(field(rec[4], "seq"), "5");
}

// A maker that never comes back (the real ones are bounded, but only by their own limits) holds
// neither the worker nor the scan waiting for it: the product is recorded without a thumbnail.
TEST(LiveWorker, AThumbnailStillBeingMadeAtTheDeadlineIsGivenUp) {
    TempDir dir;
    const fs::path run = dir / "run";
    fs::create_directories(run / "recovered.1");
    write_file(run / "recovered.1" / "f1.jpg", "x");
    write_file(run / "recovered.1" / "f2.txt", "x");
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    LiveHooks h;
    h.picture = [released, entered](const fs::path&, const fs::path&) {
        entered->set_value();
        released.wait();
        return true;
    };
    h.drain = 200ms;
    std::atomic<bool> stop{false};
    LivePreviewWorker worker(LivePreviewSettings{run, 256, 80, 3, false, {}}, h, std::vector<std::string>{});
    std::thread t([&] { worker.run(stop); });
    entered->get_future().wait();  // f1 is ready only after 1.2 s
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    t.join();
    const auto waited = std::chrono::steady_clock::now() - t0;
    release->set_value();

    EXPECT_LT(waited, 1500ms);
    const auto rec = lines_of(read_file(run / "engine" / "live.jsonl"));
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(field(rec[0], "name"), "f1.jpg");
    EXPECT_EQ(field(rec[0], "thumb"), "null");
    EXPECT_EQ(field(rec[1], "name"), "f2.txt");
}

// The decoders run beside PhotoRec and must not take its processor or its disk: a program the worker
// starts for a thumbnail runs at the lowest priority and in the idle I/O class.
TEST(LiveWorker, DecodersRunBehindEveryOtherWork) {
    SKIP_UNLESS(testsupport::why_no_tools({"nice", "ionice"}));
    TempDir dir;
    const fs::path run = dir.path() / "run";
    fs::create_directories(run / "recovered.1");
    write_file(run / "recovered.1" / "f1.jpg", "x");
    std::string niceness, io_class;
    LiveHooks h;
    h.picture = [&](const fs::path&, const fs::path&) {
        niceness = platform::run_helper({"/usr/bin/nice"}, 4096, 10000).out;
        io_class = platform::run_helper({"/usr/bin/ionice"}, 4096, 10000).out;
        return false;
    };
    // Stopped from the start: the first cycle lists all there is and makes its thumbnail, and ends.
    h.drain = 10s;
    std::atomic<bool> stop{true};
    LivePreviewWorker worker(LivePreviewSettings{run, 256, 80, 3, false, {}}, h, std::vector<std::string>{});
    std::thread([&] { worker.run(stop); }).join();
    EXPECT_EQ(niceness, "19\n");
    EXPECT_EQ(io_class, "idle\n");
}

// ---- Resume ----------------------------------------------------------------------------------------

TEST(LiveWorker, ResumeContinuesTheEarlierNumberingAndTotal) {
    Rig r;
    r.product("recovered.1", "f0000010.jpg");  // carved before the resume
    std::string earlier;
    for (int i = 1; i <= 40; ++i)
        earlier += salvor::live_record(i, i == 40 ? "f0000010.jpg" : fmt::format("f{}.txt", i), 1, "doc", "txt",
                                       std::nullopt, std::nullopt, i == 40 ? 57 : 10) +
                   "\n";
    earlier += R"({"seq":39,"name":"f0000)";  // cut short by a crash
    fs::create_directories(r.run / "engine");
    write_file(r.run / "engine" / "live.jsonl", earlier);

    r.start(3, true, {"recovered.1"});
    r.product("recovered.2", "f0000020.txt");
    r.product("recovered.2", "f0000030.txt");
    r.cycle_at(0ms);

    const auto rec = r.records();
    ASSERT_EQ(rec.size(), 43u);  // 40 + the line cut short + 2 new
    EXPECT_EQ(rec[41], salvor::live_record(41, "f0000020.txt", 10, "doc", "txt", std::nullopt, std::nullopt, 59));
    EXPECT_EQ(rec[42], salvor::live_record(42, "f0000030.txt", 10, "doc", "txt", std::nullopt, std::nullopt, 59));
}

// An earlier live.jsonl that is no record of ours keeps the wall off and is left as it is: the take-over
// never follows a link, never waits on a FIFO and never reads a line it could not hold.
TEST(LiveWorker, ResumeTakesOverOnlyItsOwnRecords) {
    const std::string own = salvor::live_record(1, "f1.jpg", 1, "image", "jpg", std::nullopt, std::nullopt, 1) + "\n";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
    };
    const Case cases[] = {
        {"not UTF-8", [&](const fs::path& p) { write_file(p, own + "{\"seq\":99,\"name\":\"\xff\xfe\",\"total\":900}\n" + own); }},
        {"a name twice", [&](const fs::path& p) { write_file(p, R"({"seq":2,"name":"a","name":"b","total":2})" "\n"); }},
        {"a nested record", [&](const fs::path& p) { write_file(p, R"({"x":{"seq":5},"seq":"6"})" "\n"); }},
        {"a line too long", [&](const fs::path& p) { write_file(p, std::string(200000, ' ') + own); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link", [&](const fs::path& p) {
             write_file(p.parent_path() / "elsewhere", own);
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "engine");
        const fs::path live = dir / "engine" / "live.jsonl";
        c.plant(live);
        const auto before = fs::symlink_status(live).type();
        LivePreviewWorker worker(LivePreviewSettings{dir.path(), 256, 80, 3, true, {}});
        EXPECT_FALSE(worker.prepare());
        EXPECT_EQ(fs::symlink_status(live).type(), before);
    }
}

TEST(LiveWorker, EndsQuietlyWhenLiveJsonlCannotBePrepared) {
    TempDir dir;
    write_file(dir / "file", "not a folder");
    LivePreviewWorker worker(LivePreviewSettings{dir / "file" / "run", 256, 80, 3, false, {}});
    EXPECT_FALSE(worker.prepare());
    std::atomic<bool> stop{false};
    EXPECT_FALSE(worker.cycle(stop));
}
