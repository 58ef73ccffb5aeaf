// The organize step on a card image and a hand-made session folder whose products are cut out of the
// image, the way PhotoRec would have carved them. No scan is run here: the end-to-end tests do that.
#include "base/utf8.h"
#include "engine/organize/organize.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <set>

#include "engine/base/jsonutil.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "tests/support.h"

using namespace salvor;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// One product as a test lays it out; the step takes them as Products.
struct Product {
    IndexEntry entry;
    // The real path on disk. It can differ from entry.rel, which is lossy text when the name is
    // not UTF-8, so the file is opened through this one.
    fs::path path;
};

// Holds a card image, a session folder and the list of products for the next run. The constructor
// writes the image first, because session.json records the identity read from it. Changing bytes()
// alters memory only; write_image() puts the change on disk, and session.json keeps the old
// identity unless it is written again. That is how tests swap or alter the card after the scan.
class Card {
public:
    // A card image of `size` pseudo-random bytes; with part_start an MBR holds one FAT32 partition there.
    explicit Card(uint64_t size = 4 << 20, uint64_t part_start = 0) : part_start_(part_start) {
        // The seed depends on the arguments alone, so two cards made with the same size and start
        // hold the same bytes. The worker tests rely on this when they compare the outcomes of
        // separate cards.
        std::mt19937_64 rng(size + part_start);
        bytes_.resize(size);
        for (auto& b : bytes_) b = static_cast<char>(rng() & 0xff);
        if (part_start) {
            std::fill(bytes_.begin(), bytes_.begin() + 512, '\0');
            // The first MBR partition entry starts at byte 446: type at offset 4, first sector at
            // 8 and sector count at 12, both little-endian. For a 4 MiB card with part_start 2048
            // the start is stored as 00 08 00 00, and the count is 8192 - 2048 = 6144, stored as
            // 00 18 00 00.
            uint8_t* e = reinterpret_cast<uint8_t*>(bytes_.data()) + 446;
            e[4] = 0x0C;
            for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(part_start >> (8 * i));
            const uint64_t count = size / 512 - part_start;
            for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
            bytes_[510] = '\x55';
            bytes_[511] = '\xAA';
        }
        write_image();
        session_ = dir_ / "session";
        fs::create_directories(session_);
        rewrite_session_json();
    }

    const fs::path& session() const { return session_; }
    const fs::path& image() const { return image_; }
    std::string& bytes() { return bytes_; }
    void write_image() { testsupport::write_file(image_, bytes_); }

    // ASSERT_* returns from the function it stands in and so needs a void one, which a constructor
    // is not. A failure here ends this method alone; the test body still goes on.
    void rewrite_session_json(bool organize_flow = true) {
        auto id = identify_device(image_.string());
        ASSERT_TRUE(id.ok()) << id.error();
        ASSERT_TRUE(write_session_json(session_, "sess-1", *id, organize_flow, std::nullopt).ok());
    }

    // The bytes PhotoRec would have carved for a file at `sector` of the partition.
    std::string slice(uint64_t sector, uint64_t len) const {
        // With part_start 2048, sector 100 begins at byte (2048 + 100) * 512 = 1099776. A slice
        // that reaches past the end of the image comes back shorter without an error, so callers
        // that want a product longer than the card append the rest themselves.
        return bytes_.substr((part_start_ + sector) * 512, len);
    }

    // Writes a product file with the given content and returns it as the preview pass hands it over.
    Product add(const std::string& rel, const std::string& content) {
        const fs::path path = session_ / rel;
        fs::create_directories(path.parent_path());
        testsupport::write_file(path, content);
        // As the preview pass hands a product over: its texts are what its name reads as.
        Product p;
        p.entry.rel = lumivor::utf8_lossy(rel);
        p.entry.name = lumivor::utf8_lossy(path.filename().string());
        p.entry.len = content.size();
        p.entry.status = "complete";
        p.entry.cleaned = true;
        // The sector comes from the file name, not from where the content was cut. add_at does not
        // compare the two, so its caller must give the same number in both places; a name without
        // a sector leaves 0 here.
        p.entry.sector = product_sector_of(p.entry.name).value_or(0);
        p.path = path;
        products.push_back(p);
        return p;
    }
    Product add_at(const std::string& rel, uint64_t sector, uint64_t len) { return add(rel, slice(sector, len)); }

    // Builds a fresh context for each run from the products list: every file is complete and
    // carries no marks. The list is not checked against the disk, so it can name files that an
    // earlier run deleted.
    PreviewContext context() const {
        PreviewContext ctx;
        ctx.out = session_;
        ctx.dir = session_;
        ctx.report_path = session_ / "preview-report.json";
        for (const auto& p : products) {
            PreviewFile f;
            f.rel = p.entry.rel;
            f.name = p.entry.name;
            f.size = p.entry.len;
            f.status = FileStatus::complete;
            ctx.files.push_back(f);
        }
        return ctx;
    }

    struct Run {
        lumivor::Result<OrganizeState> state;
        std::string out;
        PreviewContext ctx;
    };
    // Runs the step once and returns its state, its console lines and the context it filled. The
    // products are handed over as copies and the card's own list stays as it was. A test that
    // plays a later run drops the deleted products from the list itself when that matters. With
    // jobs left at 0 the step gets no fixed worker count.
    Run organize(uint32_t jobs = 0) {
        PreviewContext ctx = context();
        ctx.options.jobs = jobs;
        testing::internal::CaptureStdout();
        Products handed;
        for (const auto& p : products) handed.add(p.entry, p.path.string());
        auto state = organize_session(session_, std::move(handed), ctx);
        // The members of a braced list are initialized from left to right, and the capture ends
        // here, after organize_session has returned, so the text holds all that the run printed.
        return {std::move(state), testing::internal::GetCapturedStdout(), std::move(ctx)};
    }

    bool exists(const std::string& rel) const { return fs::exists(session_ / rel); }

    std::vector<Product> products;

private:
    // Must stay above image_, whose initializer uses it: members are initialized in the order they
    // are declared.
    TempDir dir_;
    uint64_t part_start_;
    fs::path image_ = dir_ / "card.img";
    fs::path session_;
    std::string bytes_;
};

// The pointer leads into idx.entries, so it is valid only as long as that index lives unchanged.
// Null means that no entry has this rel.
const IndexEntry* find_entry(const IndexFile& idx, const std::string& rel) {
    for (const auto& e : idx.entries)
        if (e.rel == rel) return &e;
    return nullptr;
}

// Reads the phase straight from the file, without the judgement read_organize_state adds. If the
// file can't be read the error text is returned instead, so a failed comparison shows the cause.
std::string state_phase(const fs::path& session) {
    auto state = read_json_object(testsupport::read_file(session / "organize-state.json"), "organize-state.json");
    return state ? state->text("phase").value_or("") : state.error();
}

// Sets LUMIVOR_FAULT for one scope.
class Fault {
public:
    // The variable belongs to the whole process, and the destructor removes it rather than
    // restoring an earlier value, so two of these must not be nested. A test may also unset it by
    // hand before the scope ends; removing it twice does no harm.
    explicit Fault(const char* value) { setenv("LUMIVOR_FAULT", value, 1); }
    ~Fault() { unsetenv("LUMIVOR_FAULT"); }
};

}  // namespace

TEST(OrganizeStep, ConfirmedProductsAreIndexedAndTheirCopiesRemoved) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 5000);
    card.add_at("recovered.1/b0000300.png", 300, 1500);             // brute-force find
    card.add_at("recovered.1/f0000400_readme.zip", 400, 4096);      // renamed after its content
    card.add_at("recovered.2/f0000600", 600, 777);                  // no extension
    const std::string jpg = card.slice(100, 5000);

    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_EQ(run.state->verified, 4u);
    EXPECT_EQ(run.state->cleaned, 4u);
    EXPECT_NE(run.out.find("索引：分区起点 0 扇区、扇区大小 512（拿产物头和卡上同一位置比对得出）\n"), std::string::npos);
    EXPECT_NE(run.out.find("整理：验证通过 4 条、不可恢复 0 条、待重试 0 条；清理产物 4\n"), std::string::npos);
    for (const auto& p : card.products) EXPECT_FALSE(card.exists(p.entry.rel)) << p.entry.rel;

    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok()) << idx.error();
    ASSERT_EQ(idx->entries.size(), 4u);
    const IndexEntry* e = find_entry(*idx, "recovered.1/f0000100.jpg");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sha256, sha256_hex(jpg));
    // Two things are called verified: the state counts the products confirmed in this run, while
    // the flag of the entry stays false. What the entry of a removed copy carries is linear,
    // verify_on_export and the digest.
    EXPECT_TRUE(e->linear && e->verify_on_export && !e->kept && !e->verified);
    EXPECT_EQ(e->status, "complete");
    for (const auto& entry : idx->entries) EXPECT_TRUE(indexed(entry)) << entry.rel;
    EXPECT_EQ(state_phase(card.session()), "done");
    EXPECT_TRUE(run.ctx.report_written);
    EXPECT_TRUE(fs::exists(card.session() / "preview-report.json"));

    auto view = read_organize_state(card.session());
    ASSERT_TRUE(view.ok());
    EXPECT_TRUE(view->ok);
    EXPECT_EQ(view->phase, "done");
}

TEST(OrganizeStep, FindsThePartitionStartFromTheProducts) {
    Card card(4 << 20, 2048);
    // The number in the name counts from the start of the partition: sector 100 here is sector
    // 2148 of the image. The step is not told the start and has to find 2048 by comparing the
    // product with the card.
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_NE(run.out.find("索引：分区起点 2048 扇区、扇区大小 512"), std::string::npos);
    EXPECT_EQ(run.state->index.partition_start_sector, 2048u);
    EXPECT_EQ(run.state->verified, 1u);

    // The start found is kept in the index and not looked for again.
    card.add_at("recovered.1/f0000200.jpg", 200, 3000);
    auto again = card.organize();
    ASSERT_TRUE(again.state.ok()) << again.state.error();
    EXPECT_EQ(again.out.find("索引：分区起点"), std::string::npos);
    EXPECT_EQ(again.state->verified, 1u);
    EXPECT_FALSE(card.exists("recovered.1/f0000200.jpg"));
}

TEST(OrganizeStep, ProductNotOneRunOnTheCardKeepsItsCopy) {
    Card card;
    // Head at sector 100, the rest from elsewhere: what PhotoRec reassembles from a fragmented file.
    const std::string pieced = card.slice(100, 1024) + card.slice(2000, 4000);
    // The first 1024 bytes match the card at sector 100 and the remaining 4000 do not follow
    // there. A matching head with a differing rest means a copy to keep, not a product to retry;
    // compare HeadThatDiffersIsPendingAndRetriedAlone.
    card.add("recovered.1/f0000100.jpg", pieced);
    card.add_at("recovered.1/f0000500.jpg", 500, 2000);

    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_EQ(run.state->kept_copies, 1u);
    EXPECT_EQ(run.state->verified, 1u);
    EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
    EXPECT_EQ(testsupport::read_file(card.session() / "recovered.1/f0000100.jpg"), pieced);
    EXPECT_FALSE(card.exists("recovered.1/f0000500.jpg"));
    EXPECT_NE(run.out.find("  保留副本 f0000100.jpg："), std::string::npos);

    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok());
    const IndexEntry* e = find_entry(*idx, "recovered.1/f0000100.jpg");
    ASSERT_NE(e, nullptr);
    // Such a product can't be read back from the card as one run, so linear is false and the file
    // on disk is the only whole copy. It still counts as settled, which lets the phase reach done
    // with the file in place.
    EXPECT_TRUE(e->kept_copy && e->kept && !e->linear && e->verify_on_export);
    EXPECT_EQ(e->sha256, sha256_hex(pieced));
    EXPECT_TRUE(settled(*e));
    EXPECT_NE(testsupport::read_file(card.session() / "index.json").find(", \"kept_copy\": true}"), std::string::npos);

    // Settled: the status is done and stays so; a later run examines it no more and keeps it.
    auto view = read_organize_state(card.session());
    ASSERT_TRUE(view.ok());
    EXPECT_TRUE(view->ok) << view->phase << view->reason;
    EXPECT_EQ(view->products_left, 0u);
    // Drops f0000500.jpg, which the first run deleted. The kept product stays in the list, so the
    // zero sum below shows that it was handed over and passed by.
    card.products.pop_back();
    auto again = card.organize();
    ASSERT_TRUE(again.state.ok()) << again.state.error();
    EXPECT_EQ(again.state->phase, OrganizePhase::done);
    EXPECT_EQ(again.state->kept_copies + again.state->verified, 0u);
    EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
}

TEST(OrganizeStep, LargeProductsAreComparedToTheirLastByte) {
    Card card(24 << 20);
    card.add_at("recovered.1/f0000100.mov", 100, 9 << 20);  // several compare pieces, all on the card
    std::string late = card.slice(20000, 5 << 20);
    // The changed byte lies just past 4.5 MiB of a 5 MiB product. Head and first piece agree with
    // the card, so a comparison that stopped early would confirm the product and delete the only
    // differing copy.
    late[(9 << 19) + 1] ^= 0x01;  // differs in its second piece only
    card.add("recovered.1/f0020000.mov", late);
    // Sector 49152 - 8 = 49144, which leaves 4096 bytes to the end of the card. The product has
    // 7096, so its last 3000 bytes have no counterpart there and the copy must be kept.
    const uint64_t last = (24 << 20) / 512 - 8;  // runs past the end of the card
    card.add("recovered.1/f" + std::to_string(last) + ".jpg", card.slice(last, 4096) + std::string(3000, 'x'));

    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->verified, 1u);
    EXPECT_EQ(run.state->kept_copies, 2u);
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_FALSE(card.exists("recovered.1/f0000100.mov"));
    EXPECT_TRUE(card.exists("recovered.1/f0020000.mov"));
    EXPECT_TRUE(card.exists("recovered.1/f" + std::to_string(last) + ".jpg"));
}

TEST(OrganizeStep, NameThatIsNotUtf8IsCheckedButNeverDeleted) {
    Card card;
    // The entry holds the name with its bad bytes replaced, while the real path travels beside it.
    // The content can therefore be read and confirmed, but the text in the index does not name the
    // file on disk. The file is counted as unknown and left, and the phase is still done.
    card.add_at("recovered.1/f0000100_\xff\xfe.zip", 100, 3000);
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->verified, 1u);
    EXPECT_EQ(run.state->cleaned, 0u);
    EXPECT_EQ(run.state->unknown, 1u);
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_TRUE(card.exists("recovered.1/f0000100_\xff\xfe.zip"));
}

TEST(OrganizeStep, HeadThatDiffersIsPendingAndRetriedAlone) {
    Card card;
    // This product matches and so proves where the partition starts. With the differing one alone
    // the run would end as blocked, as the second case of BlockedRunsTouchNothing shows.
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    std::string wrong = card.slice(200, 3000);
    // A change within the first bytes makes the head differ, so the step can't say that the
    // product came from this place at all. It keeps the file and leaves the entry pending.
    wrong[10] ^= 0x5a;
    card.add("recovered.1/f0000200.jpg", wrong);

    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->phase, OrganizePhase::partial);
    EXPECT_EQ(run.state->pending, 1u);
    // The address is in bytes: sector 200 * 512 = 102400.
    const std::string reason = "产物开头和卡上这个位置对不上（地址 102400）——卡可能被改动过";
    EXPECT_EQ(run.state->reason, reason);
    EXPECT_NE(run.out.find("  待重试 f0000200.jpg：" + reason + "\n"), std::string::npos);
    EXPECT_TRUE(card.exists("recovered.1/f0000200.jpg"));
    EXPECT_FALSE(card.exists("recovered.1/f0000100.jpg"));
    auto view = read_organize_state(card.session());
    ASSERT_TRUE(view.ok());
    EXPECT_FALSE(view->ok);
    EXPECT_EQ(view->phase, "partial");

    // The card now holds what the product says: the next run retries only that product.
    card.bytes()[200 * 512 + 10] = wrong[10];
    card.write_image();
    card.products.erase(card.products.begin());
    auto again = card.organize();
    ASSERT_TRUE(again.state.ok()) << again.state.error();
    EXPECT_EQ(again.state->verified, 1u);
    EXPECT_EQ(again.state->phase, OrganizePhase::done);
    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->entries.size(), 2u);  // the pending entry was replaced in place
    EXPECT_EQ(idx->entries[1].rel, "recovered.1/f0000200.jpg");
    EXPECT_TRUE(indexed(idx->entries[1]));
}

TEST(OrganizeStep, NamesWithoutSectorAndEmptyProducts) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    card.add("recovered.1/notes.txt", "x");
    card.add("recovered.1/f0000900.jpg", "");
    // PhotoRec's own report is no find, and no lost one either: it is not counted.
    card.add("recovered.1/report.xml", "<xml/>");
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    // notes.txt and the empty f0000900.jpg. The rels checked at the end hold a third name,
    // report.xml, which is listed but left out of this count and of the console lines.
    EXPECT_EQ(run.state->unrecoverable, 2u);
    EXPECT_NE(run.out.find("  不可恢复 notes.txt：文件名里没有扇区号，算不出它在卡上的位置\n"), std::string::npos);
    EXPECT_NE(run.out.find("  不可恢复 f0000900.jpg：产物是 0 字节\n"), std::string::npos);
    EXPECT_EQ(run.out.find("report.xml"), std::string::npos) << run.out;
    // Not product names: left alone.
    EXPECT_TRUE(card.exists("recovered.1/report.xml"));
    EXPECT_TRUE(card.exists("recovered.1/notes.txt"));
    // The empty file has a product name and nothing worth keeping, so cleanup removes it even
    // though it could not be recovered. The two files without a product name are the ones counted
    // as unknown.
    EXPECT_FALSE(card.exists("recovered.1/f0000900.jpg"));
    EXPECT_EQ(run.state->unknown, 2u);
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_EQ(run.state->unrecoverable_rels,
              (std::vector<std::string>{"recovered.1/notes.txt", "recovered.1/f0000900.jpg", "recovered.1/report.xml"}));
}

TEST(OrganizeStep, BlockedRunsTouchNothing) {
    {
        Card card;
        card.add_at("recovered.1/f0000100.jpg", 100, 3000);
        // Another card: other size, other layout.
        card.bytes().resize(2 << 20);
        card.write_image();
        auto run = card.organize();
        ASSERT_TRUE(run.state.ok());
        EXPECT_EQ(run.state->phase, OrganizePhase::blocked);
        EXPECT_EQ(run.state->reason, "插着的这张卡不是扫描的那张（卡上的标识或内容和这次扫描时不一样）");
        EXPECT_NE(run.out.find("整理：插着的这张卡不是扫描的那张（卡上的标识或内容和这次扫描时不一样）；本次不清理任何产物\n"),
                  std::string::npos);
        // A blocked run leaves its state file but no index, so a later run with the right card
        // starts from nothing wrong.
        EXPECT_FALSE(fs::exists(card.session() / "index.json"));
        EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
        EXPECT_EQ(state_phase(card.session()), "blocked");
    }
    {
        Card card;
        std::string moved = card.slice(100, 3000);
        // One changed byte at the very start is enough here, since no other product matches the
        // card and could show where the partition begins. The whole run is blocked, rather than
        // this one product being pending.
        moved[0] ^= 1;
        card.add("recovered.1/f0000100.jpg", moved);
        auto run = card.organize();
        ASSERT_TRUE(run.state.ok());
        EXPECT_EQ(run.state->phase, OrganizePhase::blocked);
        EXPECT_EQ(run.state->reason, kProductsNotOnCard);
        EXPECT_EQ(run.state->leftover, 1u);
    }
}

// A record that says nothing of its card names none: no disk is taken for it.
TEST(OrganizeStep, NoCardWhenTheSessionRecordsNoIdentity) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    // Replaces the record the constructor wrote. The device path still leads to the right image,
    // but with size 0 and no fingerprint nothing can confirm it, and the path alone is not
    // accepted.
    testsupport::write_file(card.session() / "session.json",
                            "{\n  \"device\": \"" + json_escape(card.image().string()) +
                                "\",\n  \"device_bytes\": 0,\n  \"fingerprint\": \"\",\n  \"organize_flow\": 1\n}\n");
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->phase, OrganizePhase::blocked);
    EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
}

TEST(OrganizeStep, FaultPointsThatFailKeepEveryProduct) {
    {
        Card card;
        card.add_at("recovered.1/f0000100.jpg", 100, 3000);
        card.add_at("recovered.1/f0000200.jpg", 200, 3000);
        Fault f("locked");
        auto run = card.organize();
        ASSERT_TRUE(run.state.ok());
        // The fault hits the first product only. The second is confirmed and removed as usual, so
        // one locked file does not hold up the rest.
        EXPECT_EQ(run.state->pending, 1u);
        EXPECT_NE(run.out.find("  待重试 f0000100.jpg：产物的文件句柄被其他程序占用（故障注入）\n"), std::string::npos);
        EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
        EXPECT_FALSE(card.exists("recovered.1/f0000200.jpg"));
    }
    // The two points show the order of the step: index first, then report, then cleanup. A failed
    // index leaves no index.json, a failed report leaves one behind, and in both cases no product
    // has been deleted yet.
    for (const char* point : {"index_save", "report"}) {
        Card card;
        card.add_at("recovered.1/f0000100.jpg", 100, 3000);
        Fault f(point);
        auto run = card.organize();
        ASSERT_FALSE(run.state.ok()) << point;
        EXPECT_EQ(run.state.error(), std::string(point) == "report" ? "故障注入：预览报告写入失败" : "故障注入：索引写入失败");
        EXPECT_EQ(fs::exists(card.session() / "index.json"), std::string(point) == "report");
        EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
        EXPECT_EQ(state_phase(card.session()), "failed");
        // f lives until the end of the loop body, so the variable has to go by hand before the
        // second run; otherwise that run would fail at the same point.
        unsetenv("LUMIVOR_FAULT");
        auto after = card.organize();
        ASSERT_TRUE(after.state.ok()) << after.state.error();
        EXPECT_EQ(after.state->phase, OrganizePhase::done);
        EXPECT_FALSE(card.exists("recovered.1/f0000100.jpg"));
    }
}

TEST(OrganizeStep, UnreadableIndexIsNeverOverwritten) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    // This is well-formed JSON, so it is a value in it that the reader refuses, not a file cut
    // short. Its entry names a product that is not on disk: writing a new index over it would lose
    // the record of where that file lies on the card.
    const std::string bad = "{\n  \"version\": \"0.4.0\",\n  \"sector_size\": 1000,\n  \"files\": [\n"
                            "    {\"rel\": \"recovered.1/f0000050.jpg\", \"sector\": 50, \"len\": 9}\n  ]\n}\n";
    testsupport::write_file(card.session() / "index.json", bad);
    auto run = card.organize();
    ASSERT_FALSE(run.state.ok());
    EXPECT_NE(run.state.error().find("索引读不出来，为了不覆盖它本次不整理"), std::string::npos);
    EXPECT_EQ(testsupport::read_file(card.session() / "index.json"), bad);
    EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
}

TEST(OrganizeStep, SettledProductsOfACutOffRunAreOnlyCleaned) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    card.add_at("recovered.1/f0000200.jpg", 200, 3000);
    {
        // The earlier run wrote its index and then died before cleaning up.
        Fault f("report");
        ASSERT_FALSE(card.organize().state.ok());
    }
    const std::string before = testsupport::read_file(card.session() / "index.json");
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    // Both entries were confirmed by the run that failed, and the files have not changed since.
    // Nothing is compared again, and this run just deletes the two files.
    EXPECT_EQ(run.state->verified, 0u);
    EXPECT_EQ(run.state->cleaned, 2u);
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok());
    EXPECT_EQ(idx->entries.size(), 2u);

    // A product whose file changed since it was checked is examined again rather than deleted unseen.
    card.products.clear();
    // The index has this rel with 3000 bytes and the file now has 4000. The old entry no longer
    // vouches for it, so the product is compared anew and its entry takes the new length.
    card.add("recovered.1/f0000100.jpg", card.slice(100, 4000));
    auto changed = card.organize();
    ASSERT_TRUE(changed.state.ok()) << changed.state.error();
    EXPECT_EQ(changed.state->verified, 1u);
    EXPECT_EQ(read_index_json(card.session())->entries[0].len, 4000u);
}

TEST(OrganizeStep, NoProductsLeftRebuildsTheReportFromTheIndex) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    ASSERT_TRUE(card.organize().state.ok());
    // With the report gone and no products handed over, the index is the only source left. The
    // context starts with an empty file list and must come back with the one entry.
    fs::remove(card.session() / "preview-report.json");
    card.products.clear();
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->phase, OrganizePhase::done);
    EXPECT_EQ(run.out, "");
    ASSERT_EQ(run.ctx.files.size(), 1u);
    EXPECT_EQ(run.ctx.files[0].rel, "recovered.1/f0000100.jpg");
    EXPECT_TRUE(fs::exists(card.session() / "preview-report.json"));

    // Without an index and without products (a scan that found nothing) the step is done: there is
    // nothing to place on the card, and no card to wait for.
    Card empty;
    auto nothing = empty.organize();
    ASSERT_TRUE(nothing.state.ok());
    EXPECT_EQ(nothing.state->phase, OrganizePhase::done);
    EXPECT_TRUE(fs::exists(empty.session() / "organize-state.json"));
    EXPECT_TRUE(read_index_json(empty.session())->entries.empty());

    // Products none of which says where it lies on the card: no position search, and done.
    Card unplaced;
    unplaced.add_at("recovered.1/report.xml", 0, 100);
    // With the image gone, a step that looked for the card would end as blocked. Reaching done
    // shows that it isn't needed when no product has a sector.
    fs::remove(unplaced.image());
    auto run2 = unplaced.organize();
    ASSERT_TRUE(run2.state.ok()) << run2.state.error();
    EXPECT_EQ(run2.state->phase, OrganizePhase::done);
}

TEST(OrganizeStep, FilesARunCarvedAgainAfterAResumeAreCopiesOfTheEarlierOnes) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    ASSERT_TRUE(card.organize().state.ok());
    // The resumed PhotoRec starts again from the front of the card: the same photo, then a new one, and
    // the same photo twice within the new folder.
    card.products.clear();
    card.add_at("recovered.2/f0000100.jpg", 100, 3000);
    card.add_at("recovered.2/f0000300.jpg", 300, 2000);
    card.add_at("recovered.3/f0000100.jpg", 100, 3000);
    card.add_at("recovered.3/f0000500.jpg", 500, 3000);  // as long as the first, another content
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();

    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok()) << idx.error();
    for (const char* rel : {"recovered.2/f0000100.jpg", "recovered.3/f0000100.jpg"}) {
        const IndexEntry* copy = find_entry(*idx, rel);
        ASSERT_NE(copy, nullptr) << rel;
        // dup_of holds the bare name, so a copy can seem to point to itself. Here f0000100.jpg
        // means the one in recovered.1, which stays unmarked below.
        EXPECT_EQ(copy->dup_of, "f0000100.jpg") << rel;
        EXPECT_FALSE(copy->cleaned) << rel;
        EXPECT_EQ(copy->tier, "") << rel;
    }
    for (const char* rel : {"recovered.1/f0000100.jpg", "recovered.2/f0000300.jpg", "recovered.3/f0000500.jpg"}) {
        const IndexEntry* kept = find_entry(*idx, rel);
        ASSERT_NE(kept, nullptr) << rel;
        EXPECT_EQ(kept->dup_of, "") << rel;
    }
    ASSERT_TRUE(run.ctx.clean_counts.has_value());
    // Five entries in all: the two repeats of sector 100 are duplicates and the other three are
    // clean. f0000500.jpg has the same length as the first photo, so it is the content that keeps
    // it out.
    EXPECT_EQ(run.ctx.clean_counts->duplicate, 2u);
    EXPECT_EQ(run.ctx.clean_counts->clean, 3u);
    const std::string report = testsupport::read_file(card.session() / "preview-report.json");
    EXPECT_NE(report.find("\"duplicate_of\": \"f0000100.jpg\""), std::string::npos);
}

// The stopped run was still writing a photo and left it with what followed it on the card; the resumed
// run carved it again from the same sector, whole. The photo is offered once: the resumed run's copy.
TEST(OrganizeStep, AProductTheStoppedRunWasWritingIsReplacedByTheResumedRunsWholeCopy) {
    Card card;
    card.add_at("recovered.1/f0000100.jpg", 100, 3000);
    // 8995 bytes from sector 700, all of them in place on the card, so the first run confirms it
    // like any other product. Its digest differs from that of the 5000-byte copy, so equal content
    // can't link the two; what they share is the start sector.
    card.add_at("recovered.1/f0000700.jpg", 700, 5000 + 3995);
    ASSERT_TRUE(card.organize().state.ok());
    card.products.clear();
    card.add_at("recovered.2/f0000700.jpg", 700, 5000);
    card.add_at("recovered.2/f0000900.jpg", 900, 2000);
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();

    auto idx = read_index_json(card.session());
    ASSERT_TRUE(idx.ok()) << idx.error();
    struct Want {
        const char* rel;
        const char* dup_of;
    };
    // The other way round from the test before: here the entry of the earlier run becomes the
    // copy, and the one from recovered.2 is kept. Both have the same bare name, so the rel is
    // needed to tell them apart.
    for (const Want& w : {Want{"recovered.1/f0000100.jpg", ""}, Want{"recovered.1/f0000700.jpg", "f0000700.jpg"},
                          Want{"recovered.2/f0000700.jpg", ""}, Want{"recovered.2/f0000900.jpg", ""}}) {
        const IndexEntry* e = find_entry(*idx, w.rel);
        ASSERT_NE(e, nullptr) << w.rel;
        EXPECT_EQ(e->dup_of, w.dup_of) << w.rel;
    }
    ASSERT_TRUE(run.ctx.clean_counts.has_value());
    EXPECT_EQ(run.ctx.clean_counts->duplicate, 1u);
    EXPECT_EQ(run.ctx.clean_counts->clean, 3u);
}

TEST(OrganizeStep, ProgressLineEveryFiftyProducts) {
    Card card;
    // Sectors 10, 12 and so on up to 248. Each product of 600 bytes takes up two sectors, so they
    // lie side by side without overlapping.
    for (int i = 0; i < 120; ++i) card.add_at(fmt::format("recovered.1/f{:07}.jpg", 10 + i * 2), 10 + i * 2, 600);
    auto run = card.organize();
    ASSERT_TRUE(run.state.ok()) << run.state.error();
    EXPECT_EQ(run.state->verified, 120u);
    for (const char* line : {"  整理中 0/120…\n", "  整理中 50/120…\n", "  整理中 100/120…\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
    EXPECT_EQ(run.out.find("  整理中 150"), std::string::npos);
}

TEST(OrganizeState, Cleanup) {
    TempDir dir;
    fs::create_directories(dir / "recovered.1");
    for (const char* name : {"f0001234.jpg", "f0001235.jpg", "f0009999.jpg", "report.xml", "f0001236.jpg"})
        testsupport::write_file(dir / "recovered.1" / name, "xyz");
    // A folder with a product's name must be neither deleted nor counted as left over.
    fs::create_directories(dir / "recovered.1" / "f0005555.jpg");  // a folder is no product
    IndexEntry settled_entry, pending_entry, kept_entry;
    settled_entry.rel = "recovered.1/f0001234.jpg";
    settled_entry.len = 3;
    settled_entry.verify_on_export = settled_entry.linear = true;
    // Not the digest of "xyz", yet the file is deleted: cleanup goes by the entry and does not
    // hash the file again. The comparison with the card has to be done before an entry gets this
    // far.
    settled_entry.sha256 = std::string(64, 'a');
    settled_entry.status = "complete";
    pending_entry = settled_entry;
    pending_entry.rel = "recovered.1/f0001235.jpg";
    pending_entry.status = "pending";
    kept_entry = settled_entry;
    kept_entry.rel = "recovered.1/f0001236.jpg";
    kept_entry.linear = false;
    kept_entry.kept_copy = kept_entry.kept = true;
    // Of the files on disk, f0001234.jpg is settled and goes. f0001235.jpg is pending and
    // f0009999.jpg has no entry, which makes two left over. report.xml is unknown. The kept copy
    // f0001236.jpg stays and appears in none of the counts, so it can't hold up the done phase.
    const CleanupCounts c = organize_cleanup_products(dir.path(), {settled_entry, pending_entry, kept_entry});
    EXPECT_EQ(c.cleaned, 1u);
    EXPECT_EQ(c.leftover, 2u);
    EXPECT_EQ(c.unknown, 1u);
    EXPECT_FALSE(fs::exists(dir / "recovered.1/f0001234.jpg"));
    EXPECT_TRUE(fs::exists(dir / "recovered.1/f0001236.jpg"));
}

TEST(OrganizeState, ProductNamesAndFaultList) {
    // The rows mark the edges of the pattern: f or b in either case, seven digits where five are
    // too few, then an optional tail after an underscore and one extension. Twelve letters are the
    // longest extension shown to pass and thirteen fail. A trailing underscore or dot with nothing
    // behind it is refused.
    const struct {
        const char* name;
        bool product;
    } names[] = {
        {"f0001234.jpg", true},     {"F0001234.JPG", true},      {"b0001234.jpg", true},
        {"f0001234", true},         {"f0001234_readme.zip", true}, {"f12345.jpg", false},
        {"f0001234.tar.gz", false}, {"f0001234.abcdefghijklm", false}, {"f0001234.abcdefghijkl", true},
        {"report.xml", false},      {"f0001234_", false},        {"f0001234.", false},
    };
    for (const auto& n : names) EXPECT_EQ(is_product_name(n.name), n.product) << n.name;

    {
        // Several points can be named at once, separated by commas, with blanks around them
        // ignored. Names must match in case, as the next block shows.
        Fault f("report , locked");
        EXPECT_TRUE(fault_injected("report"));
        EXPECT_TRUE(fault_injected("locked"));
        EXPECT_FALSE(fault_injected("index_save"));
    }
    {
        Fault f("Report");
        EXPECT_FALSE(fault_injected("report"));
    }
    EXPECT_FALSE(fault_injected("report"));
}

TEST(OrganizeState, StatusVerdicts) {
    TempDir dir;
    const fs::path s = dir.path();
    auto status = [&] {
        testing::internal::CaptureStdout();
        const int code = cmd_organize_status({"--session", s.string()});
        return std::make_pair(code, testing::internal::GetCapturedStdout());
    };
    auto [code, line] = status();
    EXPECT_EQ(code, 1);
    // The first 94 characters end at the opening quote of the reason. The error text behind it is
    // left out of the comparison.
    EXPECT_EQ(line.substr(0, 94), "{\"ok\": false, \"legacy\": false, \"phase\": \"error\", \"products_left\": 0, \"unknown\": 0, \"reason\": \"");

    testsupport::write_file(s / "session.json", "{\n  \"session_id\": \"s1\",\n  \"device\": \"x\"\n}\n");
    fs::create_directories(s / "recovered.1");
    testsupport::write_file(s / "recovered.1/f0000001.jpg", "a");
    testsupport::write_file(s / "recovered.1/f0000002.jpg", "b");
    testsupport::write_file(s / "recovered.1/report.xml", "c");
    std::tie(code, line) = status();
    EXPECT_EQ(code, 0);
    // Without organize_flow the session counts as legacy: products lying in its folders are normal
    // there, so two left over still give ok and exit code 0.
    EXPECT_EQ(line, "{\"ok\": true, \"legacy\": true, \"phase\": \"legacy\", \"products_left\": 2, \"unknown\": 1, \"reason\": \"\"}\n");

    // The same folder with organize_flow set is expected to have been organized, so the lack of a
    // state file now makes it not ok.
    testsupport::write_file(s / "session.json", "{\n  \"session_id\": \"s1\",\n  \"device\": \"x\",\n  \"organize_flow\": 1\n}\n");
    auto view = read_organize_state(s);
    EXPECT_EQ(view->phase, "missing");
    EXPECT_FALSE(view->ok);

    // All cases run with two products still on disk. A done phase is not believed then but turned
    // into stale. A state without a session_id is accepted, while one with another id is refused.
    // Text cut off before its closing brace is told apart from whole text with an empty phase, and
    // escapes in the reason are undone.
    const struct {
        std::string state;
        std::string phase;
        std::string reason;
    } cases[] = {
        {"{\n  \"phase\": \"done\",\n  \"reason\": \"\"\n}\n", "stale", "有 2 个产物还没整理（上次的完成状态已经过期）"},
        {"{\n  \"session_id\": \"other\",\n  \"phase\": \"done\"\n}\n", "corrupt", "整理状态属于另一个会话"},
        {"{\n  \"session_id\": \"s1\",\n  \"phase\": \"partial\",\n  \"reason\": \"为\\\"什么\"\n}\n", "partial", "为\"什么"},
        {"{\n  \"phase\": \"done\",\n", "corrupt", "整理状态文件不完整（可能写到一半就中断了）"},
        {"{\n  \"phase\": \"\"\n}", "corrupt", "整理状态文件读不出阶段字段"},
    };
    for (const auto& c : cases) {
        testsupport::write_file(s / "organize-state.json", c.state);
        auto v = read_organize_state(s);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->phase, c.phase) << c.state;
        EXPECT_EQ(v->reason, c.reason) << c.state;
        EXPECT_FALSE(v->ok);
    }
    // With the carving folder gone no products are left, and the same done phase that was stale
    // above is now believed.
    fs::remove_all(s / "recovered.1");
    testsupport::write_file(s / "organize-state.json", "{\n  \"phase\": \"done\"\n}\n");
    std::tie(code, line) = status();
    EXPECT_EQ(line, "{\"ok\": true, \"legacy\": false, \"phase\": \"done\", \"products_left\": 0, \"unknown\": 0, \"reason\": \"\"}\n");
}

TEST(OrganizeState, StateFileText) {
    OrganizeState st;
    st.index.session_id = "s\"1";
    st.phase = OrganizePhase::working;
    st.verified = 3;
    st.reason = "原因";
    IndexEntry e;
    e.verified = true;
    e.status = "complete";
    // The indexed field is counted from these entries, which is why it reads 2 while verified, a
    // counter set by hand, reads 3. With no finish time given, finished_at is written as null.
    st.index.entries = {e, e};
    EXPECT_EQ(organize_state_text(st, "2025-04-03T09:05:07", std::nullopt),
              "{\n  \"tool\": \"salvor\",\n  \"kind\": \"organize-state\",\n  \"version\": 1,\n"
              "  \"session_id\": \"s\\\"1\",\n  \"phase\": \"working\",\n  \"verified\": 3,\n"
              "  \"unrecoverable\": 0,\n  \"pending\": 0,\n  \"cleaned\": 0,\n  \"leftover\": 0,\n"
              "  \"unknown\": 0,\n  \"indexed\": 2,\n  \"started_at\": \"2025-04-03T09:05:07\",\n"
              "  \"finished_at\": null,\n  \"reason\": \"原因\"\n}\n");
}

TEST(OrganizeViews, ReportListsWhatTheCardCanServe) {
    TempDir dir;
    fs::create_directories(dir / "thumbs/recovered.1");
    testsupport::write_file(dir / "thumbs/recovered.1/f0000001.jpg.jpg", "jpeg");
    auto entry = [](const std::string& rel, const std::string& status) {
        IndexEntry e;
        e.rel = rel;
        e.name = rel.substr(rel.rfind('/') + 1);
        e.status = status;
        e.verify_on_export = e.linear = true;
        e.sha256 = std::string(64, 'b');
        e.category = "image";
        return e;
    };
    IndexEntry gone_with_thumb = entry("recovered.1/f0000001.jpg", "complete");
    gone_with_thumb.thumb = "thumbs/recovered.1/f0000001.jpg.jpg";
    gone_with_thumb.thumb_source = "image";
    IndexEntry gone_no_thumb = entry("recovered.1/f0000000.m4a", "struct_complete");
    gone_no_thumb.category = "audio";
    // No such file exists under the folder, so the report must drop the thumbnail and its source
    // instead of pointing to nothing.
    gone_no_thumb.thumb = "thumbs/missing.jpg";
    gone_no_thumb.thumb_source = "odd";
    IndexEntry pending = entry("recovered.1/f0000003.jpg", "pending");
    IndexEntry walked = entry("recovered.1/f0000004.jpg", "complete");

    PreviewContext ctx;
    ctx.out = ctx.dir = dir.path();
    ctx.report_path = dir / "preview-report.json";
    // Four files as found on disk, each for another case: f0000004 also has a confirmed entry and
    // must be listed once, f0000003 is pending, zz.txt has no entry, and f0000009 is passed below
    // as unrecoverable.
    for (const char* rel : {"recovered.1/f0000004.jpg", "recovered.1/f0000003.jpg", "recovered.1/zz.txt",
                            "recovered.1/f0000009.jpg"}) {
        PreviewFile f;
        f.rel = rel;
        f.name = fs::path(rel).filename().string();
        ctx.files.push_back(f);
    }
    // The return value is an error if there is one, so false means success.
    ASSERT_FALSE(organize_build_views(ctx, {gone_with_thumb, gone_no_thumb, pending, walked},
                                      {"recovered.1/f0000009.jpg"}));
    std::vector<std::string> rels;
    for (const auto& f : ctx.files) rels.push_back(f.rel);
    // Two entries whose files are gone are added from the index, the pending and the unrecoverable
    // file are taken out, and zz.txt stays. The result is sorted by rel, although the files were
    // given in another order.
    EXPECT_EQ(rels, (std::vector<std::string>{"recovered.1/f0000000.m4a", "recovered.1/f0000001.jpg",
                                              "recovered.1/f0000004.jpg", "recovered.1/zz.txt"}));
    EXPECT_EQ(ctx.files[0].type, "other");
    EXPECT_FALSE(ctx.files[0].thumb);
    EXPECT_FALSE(ctx.files[0].thumb_source);
    EXPECT_EQ(ctx.files[0].status, FileStatus::struct_complete);
    EXPECT_EQ(ctx.files[1].thumb, std::optional<std::string>("thumbs/recovered.1/f0000001.jpg.jpg"));
    EXPECT_FALSE(ctx.files[1].duplicate_of);
    EXPECT_TRUE(ctx.report_written);
    ASSERT_TRUE(ctx.clean_counts);
    EXPECT_EQ(ctx.clean_counts->clean, 4u);
    const std::string report = testsupport::read_file(dir / "preview-report.json");
    EXPECT_EQ(report.find("f0000003.jpg"), std::string::npos);
    EXPECT_NE(report.find("f0000000.m4a"), std::string::npos);
}

namespace {

// A card whose products make several runs of neighbours on the card, listed out of card order: small
// ones side by side, a large one over many compare pieces, and the kinds that do not verify (a head
// that differs, a product put together from two places, one running past the end of the card, no
// sector, no bytes).
void add_mixed_products(Card& card) {
    // The products start nine sectors, or 4608 bytes, apart and the longest has 4000 + 29 * 13 =
    // 4377 bytes. They are close neighbours but do not overlap.
    for (int i = 0; i < 30; ++i) card.add_at(fmt::format("recovered.1/f{:07}.jpg", 100 + i * 9), 100 + i * 9, 4000 + i * 13);
    card.add_at("recovered.1/f0004000.mov", 4000, 5 << 20);
    std::string wrong = card.slice(20000, 7000);
    wrong[3] ^= 0x40;
    card.add("recovered.2/f0020000.jpg", wrong);
    card.add("recovered.2/f0021000.jpg", card.slice(21000, 3000) + card.slice(30000, 9000));
    // Sectors 26050 down to 14650, so the list runs against the order on the card. The lowest lies
    // behind the end of the large product, which fills sectors 4000 to 14239.
    for (int i = 0; i < 20; ++i) card.add_at(fmt::format("recovered.2/f{:07}.jpg", 26050 - i * 600), 26050 - i * 600, 30000);
    // Sector 49148, four before the end of a 24 MiB card. The card holds 2048 bytes from there,
    // and the product goes on for 5000 more. The number fits only a card of this size, so callers
    // must create theirs with 24 << 20.
    const uint64_t last = (24 << 20) / 512 - 4;
    card.add(fmt::format("recovered.2/f{:07}.jpg", last), card.slice(last, 2048) + std::string(5000, 'x'));
    card.add("recovered.2/notes.txt", "x");
    card.add("recovered.2/f0000050.jpg", "");
}

// What a run leaves that must not depend on the number of workers: its console lines, the index
// without its time stamps, and the files still in the carving folders.
std::string run_outcome(Card& card, const Card::Run& run) {
    std::string index = testsupport::read_file(card.session() / "index.json");
    // The time stamps and the card's path (a folder of its own per card) name the run, not its outcome.
    index = std::regex_replace(index, std::regex("\"(created_at|consumed_at|device)\": \"[^\"]*\""), "");
    // A set, because the directory iterator gives no fixed order and the text must be the same for
    // equal folders.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(card.session()))
        if (e.is_regular_file() && e.path().parent_path().filename().string().starts_with("recovered"))
            left.insert(fs::relative(e.path(), card.session()).string());
    std::string out = run.out + index;
    for (const auto& rel : left) out += rel + "\n";
    return out;
}

}  // namespace

TEST(OrganizeWorkers, SameIndexLinesAndFilesForAnyWorkerCount) {
    std::string first;
    // One worker has to come first, since its outcome is what the others are compared with.
    for (const uint32_t jobs : {1u, 2u, 8u}) {
        Card card(24 << 20);
        add_mixed_products(card);
        auto run = card.organize(jobs);
        ASSERT_TRUE(run.state.ok()) << run.state.error();
        // 30 small products, the large one and the 20 listed backwards make 51. The two kept are
        // the pieced one and the one past the end, the pending one has the changed head, and the
        // two unrecoverable ones have no sector or no bytes: 56 in all.
        EXPECT_EQ(run.state->verified, 51u);
        EXPECT_EQ(run.state->kept_copies, 2u);
        EXPECT_EQ(run.state->pending, 1u);
        EXPECT_EQ(run.state->unrecoverable, 2u);
        const std::string outcome = run_outcome(card, run);
        if (jobs == 1)
            first = outcome;
        else
            EXPECT_EQ(outcome, first) << jobs << " workers";
    }
}

TEST(OrganizeWorkers, FaultPointsEndAsWithOneWorker) {
    for (const char* point : {"locked", "index_save", "report"}) {
        Card card(24 << 20);
        add_mixed_products(card);
        {
            Fault f(point);
            auto run = card.organize(8);
            if (std::string(point) == "locked") {
                ASSERT_TRUE(run.state.ok());
                // The locked f0000100.jpg and the product whose head differs, which is pending
                // with or without the fault.
                EXPECT_EQ(run.state->pending, 2u);
                EXPECT_NE(run.out.find("  待重试 f0000100.jpg：产物的文件句柄被其他程序占用（故障注入）\n"),
                          std::string::npos);
                EXPECT_TRUE(card.exists("recovered.1/f0000100.jpg"));
            } else {
                ASSERT_FALSE(run.state.ok()) << point;
                // Neither point may lose a file, however many products the workers had already
                // confirmed when the run failed.
                for (const auto& p : card.products) EXPECT_TRUE(card.exists(p.entry.rel)) << point << " " << p.entry.rel;
                EXPECT_EQ(state_phase(card.session()), "failed");
            }
        }
        auto after = card.organize(8);
        ASSERT_TRUE(after.state.ok()) << after.state.error();
        EXPECT_EQ(after.state->phase, OrganizePhase::partial) << point;  // the differing head stays pending
        EXPECT_FALSE(card.exists("recovered.1/f0000100.jpg")) << point;
        EXPECT_FALSE(card.exists("recovered.1/f0004000.mov")) << point;
    }
    for (const char* point : {"kill_before_cleanup", "kill_after_cleanup"}) {
        Card card(24 << 20);
        add_mixed_products(card);
        Fault f(point);
        // The run ends its process with code 9, so it takes place in a child. The child works in
        // the same folders, and the parent then looks at what it left on disk.
        EXPECT_EXIT(card.organize(8), testing::ExitedWithCode(9), "") << point;
        EXPECT_EQ(state_phase(card.session()), "working") << point;
        auto idx = read_index_json(card.session());
        ASSERT_TRUE(idx.ok()) << idx.error();
        // The index is complete at both points, so it is saved before the first file is deleted. A
        // run that dies during cleanup therefore leaves no deleted product without an entry.
        EXPECT_EQ(idx->entries.size(), card.products.size()) << point;
        EXPECT_EQ(card.exists("recovered.1/f0004000.mov"), std::string(point) == "kill_before_cleanup");
        // The next run is made in the test process itself; with the variable still set it would
        // end the whole test program.
        unsetenv("LUMIVOR_FAULT");
        auto after = card.organize(8);
        ASSERT_TRUE(after.state.ok()) << after.state.error();
        EXPECT_EQ(after.state->phase, OrganizePhase::partial) << point;
        EXPECT_FALSE(card.exists("recovered.1/f0004000.mov")) << point;
        EXPECT_TRUE(card.exists("recovered.2/f0020000.jpg")) << point;
    }
}
