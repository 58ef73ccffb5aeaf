// The card check as her attacker would try it, on image files: names she plants before a resume, a copy
// of her card that agrees only where an early-stopped scan had been, her own card written since the scan,
// and a record of the build before this one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "engine/card/scannedcard.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "engine/export/exportselect.h"
#include "platform/asuser.h"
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

    // The session's record written as the scan writes it, read back.
    SessionIdentity record() {
        auto id = identify_device(card.string());
        EXPECT_TRUE(id) << id.error();
        EXPECT_TRUE(write_session_json(session, "s", *id, true, std::nullopt));
        auto r = read_session_json(session);
        EXPECT_TRUE(r) << r.error();
        return *r;
    }
};

}  // namespace

// Before a resume she puts files of zeros named after places of the card that hold zeros on every card
// alike. Another card alike, with other photos, is not hers after the resume's wrap-up.
TEST(CardCheck, NamesPlantedBeforeAResumeDoNotMakeAnotherCardHers) {
    Scanned s;
    s.record();
    for (int k = 0; k < 6; ++k)
        write_file(s.session / "recovered.1" / fmt::format("f{:07}.jpg", 10 + 10 * k), std::string(512, '\0'));
    const SessionIdentity recorded = s.record();
    ASSERT_TRUE(open_scanned_card(recorded)) << "her own card";

    const fs::path other = s.t / "other.img";
    write_file(other, card_image(0));
    auto taken = open_scanned_card(recorded, other.string());
    EXPECT_FALSE(taken) << "another card alike passed for hers: " << recorded.card_sample;
}

// She stopped the scan early (one photo carved); a copy of her card whose photos past a third are
// others is not her card, for a resume or any later step.
TEST(CardCheck, ACopyThatAgreesOnlyWhereTheScanHadBeenIsNotHerCard) {
    Scanned s;
    s.record();
    s.carved(100);
    const SessionIdentity recorded = s.record();
    ASSERT_TRUE(open_scanned_card(recorded)) << "her own card";

    const fs::path copy = s.t / "copy.img";
    write_file(copy, card_image(kCardSectors * 35 / 100));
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
