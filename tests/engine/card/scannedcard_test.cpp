// Telling the scanned card from another one alike: the content sample a scan records, and the one rule
// every later step uses. Cards here are image files (and a loop device over one): two made from one
// image, with different photos where the scan found its files.
#include "engine/card/scannedcard.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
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

constexpr uint64_t kCardBytes = 16 << 20;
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

// The sample a scan of `card` records for `session`: root's stretches, then the carved files' places.
CardSample sample_of(const DeviceHandle& card, const fs::path& session) {
    auto sample = take_card_sample(card);
    add_carved_places(card, session, CarvingLog{session / "engine" / "photorec.log"}, sample);
    return sample;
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
    const std::string nonce(32, 'a'), mark(kMarkDigits, '0');
    CardSample sample;
    sample.nonce = nonce;
    sample.cell = 65536;
    sample.count = 3;
    sample.rest_from = 131072;
    sample.rest_count = 1;
    sample.files = {1048576, 2097152};
    sample.marks = mark + std::string(kNoMark) + mark + mark + mark + std::string(kNoMark);
    const std::string text = card_sample_text(sample);
    EXPECT_EQ(text, "v5;open;nonce=" + nonce + ";grid=65536x3;rest=131072+1;files=1048576,2097152;marks=" + sample.marks);
    auto back = parse_card_sample(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(card_sample_text(*back), text);
    EXPECT_TRUE(parse_card_sample("v5;root;nonce=" + nonce + ";grid=65536x1;marks=" + mark));

    std::string many_files = "v5;open;nonce=" + nonce + ";grid=65536x0;files=";
    for (size_t i = 0; i <= kMaxFilePlaces; ++i) many_files += (i ? "," : "") + std::to_string(i * 4096);
    many_files += ";marks=" + std::string((kMaxFilePlaces + 1) * kMarkDigits, '0');
    const std::string head = "v5;open;nonce=" + nonce + ";grid=65536x1";
    for (const std::string& bad :
         {std::string(""), "grid=65536x64+4096=" + std::string(64, 'a'), head, head + ";marks=" + mark + ";",
          head + ";marks=" + mark + mark, head + ";marks=0000000", head + ";marks=0000000A", head + ";marks=----0000",
          "v5;other;nonce=" + nonce + ";grid=65536x1;marks=" + mark, "v5;open;nonce=" + nonce.substr(1) + ";grid=65536x1;marks=" + mark,
          "v5;open;nonce=" + nonce + ";grid=65537x1;marks=" + mark, "v5;open;nonce=" + nonce + ";grid=0x1;marks=" + mark,
          "v5;open;nonce=" + nonce + ";grid=65536x262145;marks=" + mark, head + ";rest=0+0;marks=" + mark,
          head + ";rest=0+524289;marks=" + mark, head + ";files=8,4;marks=" + mark + mark + mark,
          head + ";files=4,4;marks=" + mark + mark + mark, head + ";files=4,;marks=" + mark + mark,
          head + ";files=4;rest=0+1;marks=" + mark + mark + mark, head + ";other=1;marks=" + mark, many_files})
        EXPECT_FALSE(parse_card_sample(bad)) << bad.substr(0, 200);
}

// The grid lies over the whole card, those places in its own tables left out, and the places PhotoRec's
// log names where files began: a card is hers only where every one of them reads as it did.
TEST(CardSample, EveryPlaceOverTheWholeCardMustAgree) {
    Cards c;
    const DeviceHandle card = opened(c.card), other = opened(c.other);
    const CardSample sample = sample_of(card, c.session);
    EXPECT_EQ(sample.cell, 256u << 10);
    EXPECT_EQ(sample.count, kCardBytes / sample.cell);
    EXPECT_EQ(sample.marks.substr(0, kMarkDigits), kNoMark) << "the partition table is the card's own";
    EXPECT_EQ(sample.files, (std::vector<uint64_t>{(kPartStart + 100) * 512, (kPartStart + 900) * 512}));
    EXPECT_EQ(card_match(card, sample), CardMatch::Holds);
    EXPECT_EQ(card_match(other, sample), CardMatch::Differs);

    // Her card with one byte changed at the last place of the grid, far from every photo, and at the
    // head of a photo that no place of the grid reads.
    const auto places = sample_places(sample, kCardBytes);
    ASSERT_TRUE(places);
    for (const uint64_t at : {(*places)[sample.count - 1] + 100, (kPartStart + 900) * 512 + 100}) {
        std::string img = read_file(c.card);
        img[at] = static_cast<char>(img[at] ^ 1);
        write_file(c.t / "changed.img", img);
        EXPECT_EQ(card_match(opened(c.t / "changed.img"), sample), CardMatch::Differs) << "byte " << at;
    }

    // A resume's run adds what it carved, not the lines the log held before it began.
    CardSample again = sample;
    add_carved_places(card, c.session, CarvingLog{c.log(), fs::file_size(c.log())}, again);
    EXPECT_EQ(card_sample_text(again), card_sample_text(sample));
}

// Where the grid's places lie is the session's own: two samples of one card share no place list, and a
// place moves within its cell, never past it.
TEST(CardSample, PlacesAreTheSessionsOwn) {
    Cards c;
    const DeviceHandle card = opened(c.card);
    const CardSample one = take_card_sample(card), two = take_card_sample(card);
    EXPECT_NE(one.nonce, two.nonce);
    const auto a = sample_places(one, kCardBytes), b = sample_places(two, kCardBytes);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (uint64_t k = 0; k < one.count; ++k) {
        EXPECT_GE((*a)[k], k * one.cell);
        EXPECT_LE((*a)[k] + 4096, std::min((k + 1) * one.cell, kCardBytes));
        EXPECT_EQ((*a)[k] % 4096, 0u);
    }
    // Past where a stopped run read, a place in every kRestCell bytes to the card's end.
    CardSample rest = one;
    ASSERT_TRUE(take_rest(card, 1 << 20, std::chrono::seconds(30), rest));
    EXPECT_EQ(rest.rest_from, 1u << 20);
    EXPECT_EQ(rest.rest_count, (kCardBytes - (1 << 20) - 4096) / kRestCell + 1);
    EXPECT_EQ(card_match(card, rest), CardMatch::Holds);
    const auto r = sample_places(rest, kCardBytes);
    ASSERT_TRUE(r);
    for (uint64_t k = 1; k < rest.rest_count; ++k) EXPECT_LT((*r)[one.count + k] - (*r)[one.count + k - 1], 2 * kRestCell);
    // No time to read: nothing of the rest, and said so.
    CardSample hurried = one;
    EXPECT_FALSE(take_rest(card, 1 << 20, std::chrono::seconds(0), hurried));
    EXPECT_EQ(hurried.rest_count, 0u);
}

// A place that cannot be read, when the sample is taken or later, is neither agreement nor
// disagreement; too many such places tell nothing. Here the card's last part reads nothing (the handle
// says the card is longer than its image), as past a bad stretch or a failing card's end.
TEST(CardSample, AnUnreadablePlaceIsNeitherAgreementNorDisagreement) {
    Cards c;
    const DeviceHandle card = opened(c.card);
    // The card as it reads with nothing from byte `from` on.
    auto failing_from = [&](uint64_t from, const std::string& name) {
        write_file(c.t / name, read_file(c.card).substr(0, from));
        DeviceHandle h = opened(c.t / name);
        h.length = kCardBytes;
        return h;
    };
    const CardSample whole = sample_of(card, c.session);
    EXPECT_EQ(card_match(failing_from(12 << 20, "tail.img"), whole), CardMatch::Holds);
    EXPECT_EQ(card_match(failing_from(4 << 20, "most.img"), whole), CardMatch::Unreadable);

    // Sampled while the tail failed: the places there carry no mark, and the card whole holds it.
    const DeviceHandle tail = failing_from(12 << 20, "tail.img");
    const CardSample bad = sample_of(tail, c.session);
    EXPECT_NE(bad.marks.find(kNoMark, kMarkDigits), std::string::npos);
    EXPECT_EQ(card_match(card, bad), CardMatch::Holds);
    EXPECT_EQ(card_match(opened(c.other), bad), CardMatch::Differs);

    // What does read must still agree.
    std::string img = read_file(c.card).substr(0, 12 << 20);
    const uint64_t at = (*sample_places(whole, kCardBytes))[6] + 1;
    img[at] = static_cast<char>(img[at] ^ 1);
    write_file(c.t / "changed.img", img);
    DeviceHandle changed = opened(c.t / "changed.img");
    changed.length = kCardBytes;
    EXPECT_EQ(card_match(changed, whole), CardMatch::Differs);
}

// The card's own tables leave out a few places; tables that claim most of the card (here a partition
// table whose first partition begins in the card's last MiB) are no card's, and leave out none.
TEST(CardSample, TablesLeaveOutOnlyASmallShare) {
    TempDir t;
    auto left_out = [&](uint64_t first) {
        write_file(t / "card.img", testsupport::mbr_card_image(kCardBytes, first));
        const CardSample sample = take_card_sample(opened(t / "card.img"));
        size_t n = 0;
        for (size_t i = 0; i < sample.count; ++i) n += sample.marks.substr(i * kMarkDigits, kMarkDigits) == kNoMark;
        return n;
    };
    EXPECT_EQ(left_out(kPartStart), 4u) << "the first MiB, before the partition";
    EXPECT_EQ(left_out(kCardBytes / 512 - 2048), 0u);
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
        {"a carved place written since",
         [](SessionIdentity& r, DeviceIdentity&) { r.card_sample.back() = r.card_sample.back() == '0' ? '1' : '0'; },
         false, false},
        {"a place of the grid written since",
         [](SessionIdentity& r, DeviceIdentity&) {
             auto sample = *parse_card_sample(r.card_sample);
             char& digit = sample.marks[(sample.count - 1) * kMarkDigits];
             digit = digit == '0' ? '1' : '0';
             r.card_sample = card_sample_text(sample);
         },
         false, false},
    };
    for (const Case& k : cases) {
        SessionIdentity r = recorded;
        DeviceIdentity n = *identify_device(c.card.string());
        k.change(r, n);
        EXPECT_EQ(is_scanned_card(r, n, card, k.required) == CardMatch::Holds, k.same) << k.name;
    }
    EXPECT_EQ(is_scanned_card(recorded, *now, other, false), CardMatch::Differs) << "the other card alike passed";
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
    const auto sample = parse_card_sample(read_session_json(c.session)->card_sample);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->files.size(), 3u);
}

// During her scan her own program may copy the card's tables into a carving folder and add lines naming
// them to the log: they are the same on every card formatted alike, and never make one pass for hers.
// Here a FAT32 card and one formatted alike (one size, volume id and label) that shares its first photo,
// its other photos each larger than a cell of the grid.
TEST(CardSample, HerCopiesOfTheCardsTablesAreNoPlaceOfIt) {
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.vfat", "mcopy"}));
    TempDir t;
    const std::string shared = photo(300000, 10);
    auto make_card = [&](const fs::path& image, unsigned seed) {
        testsupport::sh("truncate -s 40M " + testsupport::q(image) + " && mkfs.vfat -F 32 -i 1a2b3c4d -n CAMERA " +
                        testsupport::q(image) + " >/dev/null");
        std::vector<std::string> photos{shared};
        for (unsigned i = 1; i < 7; ++i) photos.push_back(photo(600000, seed + i));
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

    // The first photo, as the log lists it; then her lines naming the card's first 62 sectors.
    const fs::path log = t / "photorec.log";
    const uint64_t first = card_bytes.find(shared) / 512;
    std::string lines = fmt::format("../recovered.1/f{:07}.jpg\t {}-{}\n", first, first, first + 585);
    for (uint64_t sector = 0; sector < 62; ++sector)
        lines += fmt::format("../recovered.1/f{:07}.jpg\t {}-{}\n", sector, sector, sector + 7);
    write_file(log, lines);

    CardSample sample = take_card_sample(card);
    add_carved_places(card, t / "session", CarvingLog{log}, sample);
    EXPECT_EQ(sample.files.size(), 63u);
    EXPECT_EQ(card_match(card, sample), CardMatch::Holds);
    EXPECT_EQ(card_match(other, sample), CardMatch::Differs) << card_sample_text(sample);
}
