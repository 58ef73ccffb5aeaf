// The card check as her attacker would try it, on image files: names she plants before a resume, a copy
// of her card that agrees only where an early-stopped scan had been, cards alike whose own tables claim
// the places sampled, entries she adds to PhotoRec's report, her own card written since the scan, and a
// record of the build before this one. Her own card mounted read-only by a desktop, or pulled and put
// back, is still hers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "engine/card/scannedcard.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "engine/export/exportselect.h"
#include "platform/asuser.h"
#include "platform/disks.h"
#include "platform/rootstate.h"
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
constexpr uint64_t kCardSectors = kCardBytes / 512;

// The image the cards come from: one partition from sector kPartStart to the end.
std::string base_image() { return testsupport::mbr_card_image(kCardBytes, kPartStart); }

std::string photo(unsigned seed) { return "\xff\xd8\xff\xe0" + random_bytes(20000 - 4, seed); }

// Photos at these partition sectors, spread over the whole card.
constexpr uint64_t kPhotoSectors[] = {100, 1000, 2000, 3000, 4000, 5000, 5900};

// A card with a photo at each of kPhotoSectors; those from card sector `others_from` on are other
// photos (seeds + 100).
std::string card_image(uint64_t others_from = kCardSectors) {
    std::string img = base_image();
    for (uint64_t s : kPhotoSectors)
        img.replace((kPartStart + s) * 512, 20000, photo(static_cast<unsigned>(s) + (kPartStart + s >= others_from ? 100 : 0)));
    return img;
}

struct Scanned {
    TempDir t;
    fs::path card = t / "card.img", session = t / "session";

    Scanned() {
        write_file(card, card_image());
        fs::create_directories(session / "recovered.1");
        fs::create_directories(session / "engine");
    }

    // PhotoRec carved the photo at partition sector `s`: the file and its line of the log.
    void carved(uint64_t s) {
        const std::string name = fmt::format("f{:07}.jpg", s);
        write_file(session / "recovered.1" / name, photo(static_cast<unsigned>(s)));
        const fs::path log = session / "engine" / "photorec.log";
        write_file(log, (fs::exists(log) ? read_file(log) : "") +
                            fmt::format("../recovered.1/{}\t {}-{}\n", name, kPartStart + s, kPartStart + s + 39));
    }

    // The session's record written as the scan writes it at a run's end, read back.
    SessionIdentity record() {
        auto id = identify_device(card.string());
        EXPECT_TRUE(id) << id.error();
        EXPECT_TRUE(write_session_json(session, "s", *id, true, std::nullopt, CarvingLog{session / "engine" / "photorec.log"}));
        auto r = read_session_json(session);
        EXPECT_TRUE(r) << r.error();
        return *r;
    }
};


// `bytes` written at byte `at` of the image file `image`, which keeps its size where it is larger.
void put(const fs::path& image, uint64_t at, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << image;
}

std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

uint64_t le_at(const std::string& img, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<uint8_t>(img[at + i]);
    return v;
}

// The record a scan of the card image `card` leaves in `session` when PhotoRec carved the files at the
// byte offsets of `carved` (each with its bytes): written before PhotoRec starts, then after it, with
// the carved files in recovered.1 and their lines in the log, and stopped at byte `stopped_at` when given.
SessionIdentity scanned_record(const fs::path& card, const fs::path& session,
                               const std::vector<std::pair<uint64_t, std::string>>& carved,
                               std::optional<uint64_t> stopped_at = std::nullopt) {
    fs::create_directories(session / "recovered.1");
    fs::create_directories(session / "engine");
    auto id = identify_device(card.string());
    EXPECT_TRUE(id) << id.error();
    EXPECT_TRUE(write_session_json(session, "s", *id, true, std::nullopt));
    std::string log;
    for (const auto& [at, bytes] : carved) {
        const std::string name = fmt::format("f{:07}.jpg", at / 512);
        write_file(session / "recovered.1" / name, bytes);
        log += fmt::format("../recovered.1/{}\t {}-{}\n", name, at / 512, (at + bytes.size() - 1) / 512);
    }
    write_file(session / "engine" / "photorec.log", log);
    EXPECT_TRUE(write_session_json(session, "s", *id, true, std::nullopt, CarvingLog{session / "engine" / "photorec.log"},
                                   stopped_at));
    auto r = read_session_json(session);
    EXPECT_TRUE(r) << r.error();
    return *r;
}

}  // namespace

// Before a resume she puts files of zeros named after places of the card that hold zeros on every card
// alike: they name no place. Another card alike, full of other photos, is not hers after the resume's
// wrap-up.
TEST(CardCheck, NamesPlantedBeforeAResumeDoNotMakeAnotherCardHers) {
    Scanned s;
    s.record();
    for (int k = 0; k < 6; ++k)
        write_file(s.session / "recovered.1" / fmt::format("f{:07}.jpg", 10 + 10 * k), std::string(512, '\0'));
    const SessionIdentity recorded = s.record();
    ASSERT_TRUE(open_scanned_card(recorded)) << "her own card";
    EXPECT_TRUE(parse_card_sample(recorded.card_sample)->files.empty()) << recorded.card_sample;

    const fs::path other = s.t / "other.img";
    std::string img = base_image();
    img.replace(kPartStart * 512, kCardBytes - kPartStart * 512, random_bytes(kCardBytes - kPartStart * 512, 9));
    write_file(other, img);
    auto taken = open_scanned_card(recorded, other.string());
    EXPECT_FALSE(taken) << "another card alike passed for hers: " << recorded.card_sample;
}

// She stopped the scan early (one photo carved); a copy of her card whose contents past a third are
// another's is not her card, for a resume or any later step.
TEST(CardCheck, ACopyThatAgreesOnlyWhereTheScanHadBeenIsNotHerCard) {
    Scanned s;
    s.record();
    s.carved(100);
    const SessionIdentity recorded = s.record();
    ASSERT_TRUE(open_scanned_card(recorded)) << "her own card";

    const fs::path copy = s.t / "copy.img";
    std::string img = card_image();
    const size_t third = kCardBytes * 35 / 100;
    img.replace(third, kCardBytes - third, random_bytes(kCardBytes - third, 7));
    write_file(copy, img);
    auto taken = open_scanned_card(recorded, copy.string());
    EXPECT_FALSE(taken) << "the partial copy passed for her card: " << recorded.card_sample;
}

// Her own card written since the scan (photos taken over the places sampled) is told for what can be
// known, naming the disk checked, with the way forward.
TEST(CardCheck, HerCardWrittenSinceIsToldSoByName) {
    Scanned s;
    s.record();
    for (uint64_t k : kPhotoSectors) s.carved(k);
    const SessionIdentity recorded = s.record();
    ASSERT_TRUE(open_scanned_card(recorded));

    write_file(s.card, card_image(0));
    auto taken = open_scanned_card(recorded);
    ASSERT_FALSE(taken);
    const std::string& text = taken.failure().text;
    EXPECT_NE(text.find(s.card.string()), std::string::npos) << text;
    EXPECT_NE(text.find("另一张一样的卡"), std::string::npos) << text;
    EXPECT_NE(text.find("扫描之后又被写过"), std::string::npos) << text;
    EXPECT_NE(text.find("重新扫描"), std::string::npos) << text;
}

// A session the build before this one scanned as root for her, not organized yet: root says it is an
// older build's and what to do, not that she edited it, and her carved files stay.
TEST(CardCheck, AnEarlierBuildsSessionGetsItsOwnSentence) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's seal needs root";
    Scanned s;
    s.carved(100);
    auto id = identify_device(s.card.string());
    ASSERT_TRUE(id);
    const std::string sample = "1099776+4096=" + std::string(32, 'a');
    // The text that build sealed: each member with its length in front.
    std::string message = "lumivor-card-2";
    for (const std::string& part : {std::string("65534"), std::string("s"), id->device, id->device_kind,
                                    std::string("-"), std::to_string(id->device_bytes), id->fingerprint,
                                    id->fingerprint_basis, id->disk_hash, std::string("1"), sample})
        message += fmt::format("|{}:{}", part.size(), part);
    const auto key = platform::root_key(true);
    ASSERT_TRUE(key);
    write_file(s.session / "session.json",
               session_json_text("s", *id, true, std::nullopt, "recovered.1", hmac_sha256_hex(*key, message), sample));

    ::setenv("PKEXEC_UID", "65534", 1);
    const auto gate = organize_gate(s.session);
    ::unsetenv("PKEXEC_UID");
    ASSERT_TRUE(gate);
    EXPECT_NE(gate->message.find("旧版本"), std::string::npos) << gate->message;
    EXPECT_NE(gate->message.find("重新扫描"), std::string::npos) << gate->message;
    EXPECT_TRUE(fs::exists(s.session / "recovered.1" / "f0000100.jpg"));
}

// Cards one camera formatted alike, small and made by the real tools: her card with six photos, and a
// copy of it whose photos but the first have other heads. Whatever the copy's own tables claim (FATs over
// the whole card, a root folder chained through every photo, an exFAT heap past the card's end, an NTFS
// file table of one run over the card), it is not her card; nor is it when her own card's root folder
// chains through her photos.
TEST(CardCheck, CardsAlikeWhoseTablesClaimThePlacesSampledAreNotHers) {
    constexpr uint64_t kBytes = 40 << 20;
    const auto fat32_fats_over_card = [](std::string& img) { img.replace(36, 4, le(kBytes / 512 / 2, 4)); };
    // FAT32's first FAT chains the root folder's clusters from its first one through each photo's.
    const auto fat32_root_through = [](std::string& img, const std::vector<uint64_t>& photos) {
        const uint64_t bps = le_at(img, 11, 2), cluster = bps * static_cast<uint8_t>(img[13]);
        const uint64_t fat = le_at(img, 14, 2) * bps, data = fat + img[16] * le_at(img, 36, 4) * bps;
        uint64_t c = le_at(img, 44, 4);
        for (uint64_t at : photos) {
            const uint64_t next = (at - data) / cluster + 2;
            img.replace(fat + c * 4, 4, le(next, 4));
            c = next;
        }
        img.replace(fat + c * 4, 4, le(0x0FFFFFFF, 4));
    };
    const auto exfat_heap_past_card = [](std::string& img) { img.replace(88, 4, le(kBytes / 512 + 8, 4)); };
    // exFAT's allocation bitmap, as its entry in the root folder says, running to the card's end.
    const auto exfat_bitmap_to_card_end = [](std::string& img) {
        const uint64_t sector = uint64_t{1} << static_cast<uint8_t>(img[108]);
        const uint64_t cluster = sector << static_cast<uint8_t>(img[109]);
        const uint64_t heap = le_at(img, 88, 4) * sector;
        const uint64_t root = heap + (le_at(img, 96, 4) - 2) * cluster;
        for (uint64_t e = root; e < root + cluster; e += 32) {
            if (static_cast<uint8_t>(img[e]) != 0x81) continue;
            const uint64_t bitmap = heap + (le_at(img, e + 20, 4) - 2) * cluster;
            img.replace(e + 24, 8, le(kBytes - bitmap, 8));
            return;
        }
        FAIL() << "no allocation bitmap entry";
    };
    const auto ntfs_mft_over_card = [](std::string& img) {
        const uint64_t bps = le_at(img, 11, 2), cluster = bps * static_cast<uint8_t>(img[13]);
        const uint64_t mft = le_at(img, 48, 8) * cluster;
        for (uint64_t a = mft + le_at(img, mft + 20, 2); le_at(img, a, 4) != 0xFFFFFFFF; a += le_at(img, a + 4, 4)) {
            if (le_at(img, a, 4) != 0x80 || img[a + 8] == 0) continue;
            // One run of all but the last cluster, from the card's first.
            img.replace(a + le_at(img, a + 32, 2), 5, std::string("\x12", 1) + le(kBytes / cluster - 1, 2) + std::string(2, '\0'));
            return;
        }
        FAIL() << "no $MFT data attribute";
    };
    struct Case {
        const char* what;
        const char* format;  // {} the image
        std::function<void(std::string& img, const std::vector<uint64_t>& photos)> lookalike, hers;
    };
    const auto none = [](std::string&, const std::vector<uint64_t>&) {};
    const std::string vfat = "mkfs.vfat -F 32 -i 1a2b3c4d -n CAMERA {} >/dev/null";
    const std::vector<Case> cases{
        {"plain tables", vfat.c_str(), none, none},
        {"FAT32 with FATs over the card", vfat.c_str(), [&](std::string& i, const auto&) { fat32_fats_over_card(i); }, none},
        {"FAT32 root folder through the photos", vfat.c_str(), fat32_root_through, none},
        {"exFAT heap past the card", "mkfs.exfat -L CAMERA {} >/dev/null",
         [&](std::string& i, const auto&) { exfat_heap_past_card(i); }, none},
        {"NTFS $MFT over the card", "mkntfs -F -Q -q -L CAMERA {} >/dev/null 2>&1",
         [&](std::string& i, const auto&) { ntfs_mft_over_card(i); }, none},
        {"her own root folder through her photos", vfat.c_str(), fat32_root_through, fat32_root_through},
        {"her own FATs over the card", vfat.c_str(), [&](std::string& i, const auto&) { fat32_fats_over_card(i); },
         [&](std::string& i, const auto&) { fat32_fats_over_card(i); }},
        {"her own exFAT bitmap to the card's end", "mkfs.exfat -L CAMERA {} >/dev/null",
         [&](std::string& i, const auto&) { exfat_bitmap_to_card_end(i); },
         [&](std::string& i, const auto&) { exfat_bitmap_to_card_end(i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tool = std::string(c.format).substr(0, std::string(c.format).find(' '));
        if (const std::string why = testsupport::why_no_tool(tool); !why.empty()) {
            ADD_FAILURE() << why;
            continue;
        }
        TempDir t;
        const fs::path base = t / "base.img";
        testsupport::sh("truncate -s 40M " + testsupport::q(base) + " && " +
                        fmt::format(fmt::runtime(c.format), testsupport::q(base)));
        std::string img = read_file(base);
        // Six photos of 64 KiB spread over the card, each at a cluster's start on FAT32.
        const bool fat32 = std::string(c.format).starts_with("mkfs.vfat");
        const uint64_t bps = le_at(img, 11, 2);
        const uint64_t cluster = fat32 ? bps * static_cast<uint8_t>(img[13]) : 4096;
        const uint64_t data = fat32 ? (le_at(img, 14, 2) + img[16] * le_at(img, 36, 4)) * bps : 0;
        std::vector<uint64_t> at;
        std::vector<std::pair<uint64_t, std::string>> photos;
        for (unsigned i = 0; i < 6; ++i) {
            const uint64_t want = kBytes * (i + 1) / 8 + (64 << 10);
            at.push_back(data + (want - data + cluster - 1) / cluster * cluster);
            photos.emplace_back(at.back(), "\xff\xd8\xff\xe1" + random_bytes((64 << 10) - 4, 10 + i));
            img.replace(at.back(), photos.back().second.size(), photos.back().second);
        }
        c.hers(img, at);
        std::string alike = img;
        c.lookalike(alike, at);
        for (unsigned i = 1; i < 6; ++i) alike.replace(at[i] + 4, 8192 - 4, random_bytes(8192 - 4, 50 + i));
        write_file(t / "card.img", img);
        write_file(t / "alike.img", alike);

        const SessionIdentity recorded = scanned_record(t / "card.img", t / "session", photos);
        EXPECT_TRUE(open_scanned_card(recorded, (t / "card.img").string())) << "her own card";
        auto taken = open_scanned_card(recorded, (t / "alike.img").string());
        EXPECT_FALSE(taken) << "the card alike passed for hers: " << recorded.card_sample;
        if (!taken) {
            EXPECT_EQ(taken.failure().fault, CardFault::Changed);
        }
    }
}

// Her scan stopped partway, and a copy of her card whose photos past some point are another person's:
// a card whose first half is hers byte for byte and whose second half is another card's; her lightly used
// card of 16 GiB, carved up to its third photo; her card of 1 GiB whose photos past the stop, each of
// 252 KiB, lie between where a grid of 256 KiB would read; and her card of 64 GiB whose photos of 3 MB
// past the stop are another person's. None is taken for hers at the resume.
TEST(CardCheck, ACopyThatDiffersPastTheStopIsNotHerCardAtTheResume) {
    struct Case {
        const char* what;
        uint64_t bytes;
        size_t photos, photo_bytes;
        uint64_t first;  // the first photo's byte
        uint64_t apart;  // from one photo's start to the next
        size_t carved;   // photos PhotoRec carved before the scan stopped
        uint64_t stop;   // where it stopped
        size_t others_from;
    };
    const Case cases[] = {
        {"half alike", 64 << 20, 12, 200 << 10, 1 << 20, 5 << 20, 5, 30 << 20, 6},
        {"partial copy of a lightly used card", 16ull << 30, 12, 3 << 19, 4 << 20, 3 << 19, 3, 9 << 20, 3},
        {"small photos between a grid's places", 1ull << 30, 40, 252 << 10, (25 << 20) + 4096, 24 << 20, 10, 410 << 20, 18},
        {"photos of 3 MB past the stop of a 64 GiB card", 64ull << 30, 6, 3 << 20, 1ull << 30, 8ull << 30, 2, 10ull << 30, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const fs::path card = t / "card.img", copy = t / "copy.img";
        testsupport::sh(fmt::format("truncate -s {} {} && truncate -s {} {}", c.bytes, testsupport::q(card), c.bytes,
                                    testsupport::q(copy)));
        std::vector<std::pair<uint64_t, std::string>> carved;
        for (size_t i = 0; i < c.photos; ++i) {
            const uint64_t at = c.first + i * c.apart;
            const std::string hers = "\xff\xd8\xff\xe1" + random_bytes(c.photo_bytes - 4, static_cast<unsigned>(i));
            put(card, at, hers);
            put(copy, at, i < c.others_from ? hers : "\xff\xd8\xff\xe1" + random_bytes(c.photo_bytes - 4, 100 + i));
            if (i < c.carved) carved.emplace_back(at, hers);
        }
        const SessionIdentity recorded = scanned_record(card, t / "session", carved, c.stop);
        ASSERT_NE(recorded.card_sample.find(";rest="), std::string::npos);
        EXPECT_TRUE(open_scanned_card(recorded, card.string())) << "her own card";
        auto taken = open_scanned_card(recorded, copy.string());
        EXPECT_FALSE(taken) << "the copy passed for her card";
        if (!taken) {
            EXPECT_EQ(taken.failure().fault, CardFault::Changed);
        }
    }
}

// The moment PhotoRec closed its report she adds entries to it naming slices of a photo both cards hold,
// with files of those very bytes: the sample root seals is the same as without them, and the card alike
// is refused.
TEST(CardCheck, EntriesSheAddsToTheReportChooseNoPlace) {
    std::vector<std::pair<uint64_t, std::string>> carved;
    for (uint64_t s : kPhotoSectors) carved.emplace_back((kPartStart + s) * 512, photo(static_cast<unsigned>(s)));
    TempDir t;
    const fs::path card = t / "card.img", other = t / "other.img";
    write_file(card, card_image());
    // The other card holds her first photo, and others past it.
    write_file(other, card_image(kPartStart + kPhotoSectors[1]));
    const SessionIdentity plain = scanned_record(card, t / "plain", carved);

    const fs::path session = t / "session";
    fs::create_directories(session / "recovered.1");
    std::string report = "<dfxml>\n";
    for (uint64_t k = 0; k < 32; ++k) {
        const uint64_t at = (kPartStart + kPhotoSectors[0]) * 512 + k * 512;
        const std::string name = fmt::format("s{:03}.jpg", k);
        write_file(session / "recovered.1" / name, carved[0].second.substr(k * 512, 4096));
        report += fmt::format("  <fileobject>\n    <filename>{}</filename>\n    <byte_runs>\n      <byte_run offset='0' "
                              "img_offset='{}' len='4096'/>\n    </byte_runs>\n  </fileobject>\n",
                              name, at);
    }
    write_file(session / "recovered.1" / "report.xml", report + "</dfxml>\n");
    const SessionIdentity recorded = scanned_record(card, session, carved);
    EXPECT_EQ(parse_card_sample(recorded.card_sample)->files, parse_card_sample(plain.card_sample)->files);
    EXPECT_FALSE(open_scanned_card(recorded, other.string())) << "the card alike passed for hers";
}

// Her own exFAT card, scanned through its loop device: after a desktop mounted it read-only, and after
// it was pulled and put back (under another number), it is still the scanned card.
TEST(CardCheck, HerCardMountedReadOnlyOrPutBackIsStillHers) {
    SKIP_UNLESS(testsupport::why_no_root());
    SKIP_UNLESS(testsupport::why_no_loop());
    SKIP_UNLESS(testsupport::why_no_tools({"mkfs.exfat", "mount.exfat-fuse"}));
    TempDir t;
    const fs::path image = t / "card.img";
    const uint64_t mib = testsupport::mib_no_disk_has(41, 90);
    testsupport::sh(fmt::format("truncate -s {}M {} && mkfs.exfat -L CAMERA {} >/dev/null", mib, testsupport::q(image),
                                testsupport::q(image)));
    std::vector<std::pair<uint64_t, std::string>> carved;
    for (unsigned i = 0; i < 3; ++i) {
        carved.emplace_back((uint64_t{mib} << 20) / 4 * (i + 1), photo(100 + i));
        put(image, carved.back().first, carved.back().second);
    }

    auto card = std::make_unique<testsupport::LoopDevice>(image, std::vector<std::string>{});
    const SessionIdentity recorded = scanned_record(card->device(), t / "session", carved);
    ASSERT_TRUE(parse_card_sample(recorded.card_sample)) << recorded.card_sample;
    {
        const testsupport::Mounted mounted(card->device(), t / "mnt", "exfat-fuse", "ro");
        ASSERT_EQ(mounted.error(), "");
        EXPECT_TRUE(fs::is_empty(t / "mnt"));
    }
    {
        auto after_mount = open_scanned_card(recorded);
        EXPECT_TRUE(after_mount) << after_mount.failure().text;
    }

    // Pulled: the loop device goes once the last user of the mount lets go of it.
    const fs::path pulled = fs::path("/sys/block") / fs::path(card->device()).filename() / "loop" / "backing_file";
    card.reset();
    for (int i = 0; i < 1000 && fs::exists(pulled); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::exists(pulled)) << "the card was not pulled";
    card = std::make_unique<testsupport::LoopDevice>(image, std::vector<std::string>{});
    auto put_back = open_scanned_card(recorded);
    ASSERT_TRUE(put_back) << put_back.failure().text;
    const auto found = platform::find_whole_disk(put_back->identity.device);
    ASSERT_TRUE(found.has_value()) << put_back->identity.device;
    EXPECT_EQ(found->dev_path, card->device());
}
