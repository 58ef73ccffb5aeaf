// Telling the scanned card from another one alike: the content sample a scan records, and the one rule
// every later step uses. Cards here are image files: two made from one image, with different photos
// where the scan found its files.
#include "engine/card/scannedcard.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "engine/card/winio.h"
#include "tests/support.h"

using namespace salvor;
namespace fs = std::filesystem;
using testsupport::random_bytes;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr uint64_t kCardBytes = 4 << 20;
constexpr uint64_t kPartStart = 2048;  // sectors

// The image the cards come from: one partition from sector kPartStart to the end.
std::string base_image() { return testsupport::mbr_card_image(kCardBytes, kPartStart); }

// A photo of `n` bytes: a JPEG start, then bytes of its own.
std::string photo(size_t n, unsigned seed) { return "\xff\xd8\xff\xe0" + random_bytes(n - 4, seed); }

// The card with photos at partition sectors 100 and 900.
std::string card_with(const std::string& first, const std::string& second) {
    std::string img = base_image();
    img.replace((kPartStart + 100) * 512, first.size(), first);
    img.replace((kPartStart + 900) * 512, second.size(), second);
    return img;
}

struct Cards {
    TempDir t;
    std::string a1 = photo(20000, 1), a2 = photo(9000, 2);
    fs::path card = t / "card.img", other = t / "other.img", session = t / "session";

    Cards() {
        write_file(card, card_with(a1, a2));
        write_file(other, card_with(photo(20000, 3), photo(9000, 4)));
        fs::create_directories(session / "recovered.1");
        fs::create_directories(session / "engine");
        carved("f0000100.jpg", a1, kPartStart + 100);
        carved("f0000900.jpg", a2, kPartStart + 900);
    }

    fs::path log() const { return session / "engine" / "photorec.log"; }

    // A file PhotoRec carved from the card's sector `first` into recovered.1, and its line of the log.
    void carved(const std::string& name, const std::string& bytes, uint64_t first) {
        write_file(session / "recovered.1" / name, bytes);
        std::string log = fs::exists(session / "engine" / "photorec.log") ? read_file(session / "engine" / "photorec.log") : "";
        log += "../recovered.1/" + name + "\t " + std::to_string(first) + "-" +
               std::to_string(first + (bytes.size() + 511) / 512 - 1) + "\n";
        write_file(session / "engine" / "photorec.log", log);
    }
};

// The sample a scan of `card` records for `session`: the engine's stretches, then the carved files' places.
std::vector<CardPlace> sample_of(const DeviceHandle& card, const fs::path& session) {
    auto places = take_card_stretches(card);
    add_carved_places(card, session, CarvingLog{session / "engine" / "photorec.log"}, places);
    return places;
}

DeviceHandle opened(const fs::path& p) {
    auto h = open_device_read(p.string());
    EXPECT_TRUE(h) << h.error();
    return h ? std::move(*h) : DeviceHandle{};
}

SessionIdentity recorded_of(const fs::path& card, const std::string& sample) {
    auto id = identify_device(card.string());
    EXPECT_TRUE(id) << id.error();
    SessionIdentity r;
    static_cast<DeviceIdentity&>(r) = *id;
    r.card_sample = sample;
    return r;
}

}  // namespace

TEST(CardSample, TextIsReadBackOnlyWithinItsBounds) {
    const std::string d(32, 'a');
    const std::vector<CardPlace> places{{0, 4096, d}, {1048576, 512, std::string(32, '0')}};
    const std::string text = card_sample_text(places);
    EXPECT_EQ(text, "0+4096=" + d + ";1048576+512=" + std::string(32, '0'));
    auto back = parse_card_sample(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[1].offset, 1048576u);
    EXPECT_EQ((*back)[1].length, 512u);

    std::string too_many;
    for (size_t i = 0; i <= kMaxCardPlaces; ++i) too_many += (i ? ";" : "") + std::to_string(i * 4096) + "+4096=" + d;
    for (const std::string& bad : {std::string(""), "0+4096=" + d.substr(1), "0+4096=" + std::string(32, 'A'),
                                   "0+0=" + d, "0+65537=" + d, "+4096=" + d, "-1+4096=" + d, "0=" + d,
                                   "0+4096" + d, "0+4096=" + d + ";", "18446744073709551616+1=" + d, too_many})
        EXPECT_FALSE(parse_card_sample(bad)) << bad;
}

// Two cards from one image have one identity; what they hold tells them apart: the engine's own
// stretches where the card holds data, and the places PhotoRec's log says it carved files from.
TEST(CardSample, TakenWhereTheCardHoldsDataAndHeldOnlyByThatCard) {
    Cards c;
    const DeviceHandle card = opened(c.card), other = opened(c.other);
    const auto stretches = take_card_stretches(card);
    ASSERT_EQ(stretches.size(), 1u) << "only one eighth of the card holds data";
    EXPECT_EQ(stretches[0].length, kCardStretchBytes);
    EXPECT_GE(stretches[0].offset, (kPartStart + 100) * 512);
    EXPECT_LE(stretches[0].offset + kCardStretchBytes, (kPartStart + 100) * 512 + c.a1.size());

    const auto places = sample_of(card, c.session);
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[1].offset, (kPartStart + 100) * 512);
    EXPECT_EQ(places[2].offset, (kPartStart + 900) * 512);
    EXPECT_EQ(places[1].length, kCardPlaceBytes);
    EXPECT_TRUE(card_holds(card, places));
    EXPECT_FALSE(card_holds(other, places));
    EXPECT_FALSE(card_holds(card, {}));

    // Her names are no places: a file the log does not list, and one it lists where the card holds one
    // repeated byte, are passed over.
    write_file(c.session / "recovered.1" / "f0000500.jpg", std::string(512, '\0'));
    c.carved("f0000600.jpg", std::string(512, '\0'), kPartStart + 600);
    EXPECT_EQ(card_sample_text(sample_of(card, c.session)), card_sample_text(places));

    // A resume's run adds what it carved, not the lines the log held before it began.
    std::vector<CardPlace> added;
    const fs::path log = c.session / "engine" / "photorec.log";
    add_carved_places(card, c.session, CarvingLog{log, fs::file_size(log)}, added);
    EXPECT_TRUE(added.empty());

    // Stopped while PhotoRec still looked for the card's block size, a run lists its files only in the
    // report of the carving folder it wrote, the last one; an earlier folder's report is not this run's.
    Cards stopped;
    fs::remove(stopped.session / "engine" / "photorec.log");
    auto report = [](const std::string& name, uint64_t offset) {
        return "<dfxml>\n  <fileobject>\n    <filename>" + name + "</filename>\n    <filesize>9000</filesize>\n" +
               "    <byte_runs>\n      <byte_run offset='0' img_offset='" + std::to_string(offset) +
               "' len='9216'/>\n    </byte_runs>\n  </fileobject>\n</dfxml>\n";
    };
    write_file(stopped.session / "recovered.1" / "report.xml", report("f0000100.jpg", (kPartStart + 100) * 512));
    fs::create_directories(stopped.session / "recovered.2");
    fs::rename(stopped.session / "recovered.1" / "f0000900.jpg", stopped.session / "recovered.2" / "f0000900.jpg");
    write_file(stopped.session / "recovered.2" / "report.xml", report("f0000900.jpg", (kPartStart + 900) * 512));
    std::vector<CardPlace> reported;
    add_carved_places(card, stopped.session, CarvingLog{stopped.session / "engine" / "photorec.log"}, reported);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].offset, (kPartStart + 900) * 512);
    EXPECT_FALSE(card_holds(other, reported));
}

// A card pulled before the scan's end keeps only the engine's stretches, which a card alike may share:
// the files carved from it then tell the two apart.
TEST(ScannedCard, ASampleOfStretchesAloneIsBornOutByTheCarvedFiles) {
    Cards c;
    const DeviceHandle card = opened(c.card), other = opened(c.other);
    const auto stretches = take_card_stretches(card);
    const SessionIdentity stretches_only = recorded_of(c.card, card_sample_text(stretches));
    EXPECT_TRUE(holds_carved_files(stretches_only, card, c.session, c.log()));
    EXPECT_FALSE(holds_carved_files(stretches_only, other, c.session, c.log()));
    // With places of carved files the sample speaks for itself, and with no carved file there is nothing
    // more to compare.
    EXPECT_TRUE(holds_carved_files(recorded_of(c.card, card_sample_text(sample_of(card, c.session))), other, c.session,
                                   c.log()));
    fs::remove_all(c.session / "recovered.1");
    fs::create_directories(c.session / "recovered.1");
    EXPECT_TRUE(holds_carved_files(stretches_only, other, c.session, c.log()));
}

TEST(ScannedCard, OneRuleForTheSameCard) {
    Cards c;
    const DeviceHandle card = opened(c.card), other = opened(c.other);
    const std::string sample = card_sample_text(sample_of(card, c.session));
    const SessionIdentity recorded = recorded_of(c.card, sample);
    auto now = identify_device(c.other.string());
    ASSERT_TRUE(now);
    ASSERT_EQ(now->fingerprint, recorded.fingerprint) << "the two cards should look alike";

    struct Case {
        const char* name;
        std::function<void(SessionIdentity&, DeviceIdentity&)> change;
        bool required, same;
    };
    const Case cases[] = {
        {"all equal", [](SessionIdentity&, DeviceIdentity&) {}, true, true},
        {"recorded size 0", [](SessionIdentity& r, DeviceIdentity&) { r.device_bytes = 0; }, true, false},
        {"other size", [](SessionIdentity&, DeviceIdentity& n) { ++n.device_bytes; }, true, false},
        {"other fingerprint", [](SessionIdentity&, DeviceIdentity& n) { n.fingerprint = "ffffffff"; }, true, false},
        {"fingerprints empty", [](SessionIdentity& r, DeviceIdentity& n) { r.fingerprint = n.fingerprint = ""; }, true, false},
        {"other basis", [](SessionIdentity&, DeviceIdentity& n) { n.fingerprint_basis = "serial:X"; }, true, false},
        {"no sample, required", [](SessionIdentity& r, DeviceIdentity&) { r.card_sample.clear(); }, true, false},
        {"no sample, not required", [](SessionIdentity& r, DeviceIdentity&) { r.card_sample.clear(); }, false, true},
        {"sample not readable", [](SessionIdentity& r, DeviceIdentity&) { r.card_sample = "x"; }, false, false},
        {"one of two file places written since",
         [](SessionIdentity& r, DeviceIdentity&) { r.card_sample.back() = r.card_sample.back() == '0' ? '1' : '0'; },
         false, true},
        {"every place different",
         [](SessionIdentity& r, DeviceIdentity&) {
             auto places = *parse_card_sample(r.card_sample);
             for (auto& p : places) p.digest.back() = p.digest.back() == '0' ? '1' : '0';
             r.card_sample = card_sample_text(places);
         },
         false, false},
        {"the stretch different",
         [](SessionIdentity& r, DeviceIdentity&) {
             auto places = *parse_card_sample(r.card_sample);
             places[0].digest.back() = places[0].digest.back() == '0' ? '1' : '0';
             r.card_sample = card_sample_text(places);
         },
         false, false},
        {"a table place different",
         [](SessionIdentity& r, DeviceIdentity&) {
             auto places = *parse_card_sample(r.card_sample);
             places.push_back({0, 65536, std::string(32, '0')});
             r.card_sample = card_sample_text(places);
         },
         false, false},
    };
    for (const Case& k : cases) {
        SessionIdentity r = recorded;
        DeviceIdentity n = *identify_device(c.card.string());
        k.change(r, n);
        EXPECT_EQ(is_scanned_card(r, n, card, k.required), k.same) << k.name;
    }
    EXPECT_FALSE(is_scanned_card(recorded, *now, other, false)) << "the other card alike passed";
}

// The disk under the card's name is taken only for what it holds: another card alike in its place is
// not as the scan found the card, named as the disk checked; a card gone is missing.
TEST(ScannedCard, OpensOnlyTheCardThatHoldsWhatTheScanFound) {
    Cards c;
    const SessionIdentity recorded = recorded_of(c.card, card_sample_text(sample_of(opened(c.card), c.session)));
    auto same = open_scanned_card(recorded);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->identity.device, c.card.string());

    auto given = open_scanned_card(recorded, c.other.string());
    ASSERT_FALSE(given);
    EXPECT_EQ(given.failure().fault, CardFault::Changed);
    EXPECT_EQ(given.failure().text, fmt::format(kNotAsScanned, c.other.string()));

    fs::rename(c.card, c.t / "card-away.img");
    fs::copy_file(c.other, c.card);
    auto swapped = open_scanned_card(recorded);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.failure().fault, CardFault::Changed);
    fs::remove(c.card);
    auto gone = open_scanned_card(recorded);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.failure().fault, CardFault::Missing);
}

// session.json carries the sample. A write while another card sits under the card's name (the end of a
// scan whose card was swapped) keeps the sample of the card the scan read; a write with the card there
// takes the places of the files found since.
TEST(ScannedCard, SessionKeepsTheSampleOfTheCardItRead) {
    Cards c;
    auto id = identify_device(c.card.string());
    ASSERT_TRUE(id);
    ASSERT_TRUE(write_session_json(c.session, "s", *id, true, std::nullopt));
    auto first = read_session_json(c.session);
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->card_sample.empty());
    EXPECT_NE(read_file(c.session / "session.json").find("  \"card_sample\": \"" + first->card_sample + "\",\n"),
              std::string::npos);

    fs::rename(c.card, c.t / "card-away.img");
    fs::copy_file(c.other, c.card);
    c.carved("f0002000.jpg", photo(5000, 9), kPartStart + 2000);
    ASSERT_TRUE(write_session_json(c.session, "s", *id, true, std::nullopt));
    EXPECT_EQ(read_session_json(c.session)->card_sample, first->card_sample);

    // The card back, with a third file found on it: its place is recorded too.
    fs::remove(c.card);
    fs::rename(c.t / "card-away.img", c.card);
    {
        std::string img = read_file(c.card);
        const std::string third = read_file(c.session / "recovered.1" / "f0002000.jpg");
        img.replace((kPartStart + 2000) * 512, third.size(), third);
        write_file(c.card, img);
    }
    ASSERT_TRUE(write_session_json(c.session, "s", *id, true, std::nullopt, CarvingLog{c.log()}));
    const auto places = parse_card_sample(read_session_json(c.session)->card_sample);
    ASSERT_TRUE(places);
    EXPECT_EQ(places->size(), 4u) << "the stretch and the three files";
}

// During her scan her own program may copy the card's tables into a carving folder and add lines naming
// them to the log: they are the same on every card formatted alike, and never make one pass for hers.
// Here a FAT32 card and one formatted alike (one size, volume id and label) that shares only its first
// photo, large enough for the engine's one stretch to fall in it.
TEST(CardSample, HerCopiesOfTheCardsTablesAreNoPlaceOfIt) {
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.vfat", "mcopy"}));
    TempDir t;
    const std::string shared = photo(300000, 10);
    auto make_card = [&](const fs::path& image, unsigned seed) {
        testsupport::sh("truncate -s 40M " + testsupport::q(image) + " && mkfs.vfat -F 32 -i 1a2b3c4d -n CAMERA " +
                        testsupport::q(image) + " >/dev/null");
        std::vector<std::string> photos{shared};
        for (unsigned i = 1; i < 7; ++i) photos.push_back(photo(20000, seed + i));
        for (size_t i = 0; i < photos.size(); ++i) {
            const fs::path file = t / fmt::format("p{}.jpg", i);
            write_file(file, photos[i]);
            testsupport::sh("mcopy -i " + testsupport::q(image) + " " + testsupport::q(file) + " ::/");
        }
        return photos;
    };
    const fs::path card_image = t / "card.img", other_image = t / "other.img";
    const auto photos = make_card(card_image, 20);
    make_card(other_image, 40);
    const DeviceHandle card = opened(card_image), other = opened(other_image);
    const std::string card_bytes = read_file(card_image);

    // What PhotoRec carved, as its log lists it; then her copies of the card's first 62 sectors, each
    // named where she copied it from.
    const fs::path session = t / "session";
    fs::create_directories(session / "recovered.1");
    fs::create_directories(session / "engine");
    std::string log;
    auto carved = [&](uint64_t sector, const std::string& bytes) {
        const std::string name = fmt::format("f{:07}.jpg", sector);
        write_file(session / "recovered.1" / name, bytes);
        log += fmt::format("../recovered.1/{}\t {}-{}\n", name, sector, sector + (bytes.size() + 511) / 512 - 1);
    };
    for (const auto& p : photos) {
        const size_t at = card_bytes.find(p);
        ASSERT_NE(at, std::string::npos);
        carved(at / 512, p);
    }
    const uint64_t hers = log.size();
    for (uint64_t sector = 0; sector < 62; ++sector) carved(sector, card_bytes.substr(sector * 512, 4096));
    write_file(session / "engine" / "photorec.log", log);

    auto places = take_card_stretches(card);
    add_carved_places(card, session, CarvingLog{session / "engine" / "photorec.log"}, places);
    for (const auto& p : places)
        EXPECT_TRUE(p.length != kCardPlaceBytes || p.offset >= card_bytes.find(photos[0])) << p.offset << " is in the tables";
    EXPECT_TRUE(card_holds(card, places));
    EXPECT_FALSE(card_holds(other, places)) << card_sample_text(places);

    // Lines of hers alone add no place at all.
    std::vector<CardPlace> from_hers;
    add_carved_places(card, session, CarvingLog{session / "engine" / "photorec.log", hers}, from_hers);
    EXPECT_TRUE(from_hers.empty()) << card_sample_text(from_hers);
}
