/*
 * Checks the JSON text of a card index, the readers of that text and the seal over its digest,
 * then the rules that find a sector in a file name and sort entries by state. Most tests build an
 * index in memory or a document by hand, write it as index.json into a temporary directory, read
 * it back and compare members, digests or error texts. There are two ways of reading: one returns
 * the entries, the other streams the file and gives back a count and digest, or whether the seal
 * holds. A seal has to be set on the index before its text is made, because the text carries it.
 * Where memory matters the reader runs in a forked child whose peak is measured.
 */
#include "engine/card/index.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>

#include "engine/card/sha256.h"
#include "tests/support.h"

using namespace salvor;
using testsupport::TempDir;

namespace {

// Uses the same write_index_text callback that the large-index test gives to
// write_document_atomic, so the string made here can be compared byte for byte with a file.
std::string text_of(const IndexFile& idx) {
    return document_text([&](TextOut& t) { write_index_text(t, idx); });
}

// Sets each member that expect_same compares except kept_copy, which callers turn on themselves.
// Other tests count on these numbers: the layout test expects two lengths of 98765 to add up to
// 197530.
IndexEntry sample_entry(const std::string& rel) {
    IndexEntry e;
    e.rel = rel;
    // A rel without a slash works too: rfind gives npos, npos + 1 wraps to 0, and the whole of rel
    // becomes the name.
    e.name = rel.substr(rel.rfind('/') + 1);
    e.sector = 123456;
    e.len = 98765;
    e.sha256 = std::string(64, 'a');
    e.kind = "jpg";
    e.linear = true;
    e.verified = true;
    e.verify_on_export = true;
    e.kept = false;
    e.tier = "confirmed";
    e.status = "complete";
    e.cleaned = false;
    e.category = "image";
    // Quotes, a backslash, a newline, a tab and non-ASCII text in one value. The writer has to
    // escape the newline, or the entry would no longer be on one line.
    e.detail = "JPEG 结构完整；\"引号\" 和 \\反斜杠\\\n换行\t制表";
    e.thumb = "thumbs/recovered.1/f0123456.jpg.jpg";
    e.thumb_source = "image";
    e.decoded = true;
    e.width = 4000;
    e.height = 3000;
    e.junk = true;
    e.junk_reason = "0 字节空文件";
    e.dup_of = "f0000001.jpg";
    return e;
}

// Two entries with opposite values for most flags, so a reader that gave back a constant for one
// of those would fail on one of them. The seal is left unset; tests that need it compute it
// afterwards.
IndexFile sample_index() {
    IndexFile idx;
    idx.session_id = "20250403-090507-ab12cd34";
    idx.device = "\\\\.\\PhysicalDrive1";
    idx.fingerprint = "ab12cd34";
    // More than 32 bits can hold (4294967295), so a reader or writer that narrows this member
    // fails the round trip.
    idx.device_bytes = 31914983424ull;
    idx.sector_size = 4096;
    idx.partition_start_sector = 2048;
    idx.created_at = "2025-04-03T09:05:07";
    idx.consumed_at = "2025-04-03T10:00:00";
    idx.entries.push_back(sample_entry("recovered.1/f0123456.jpg"));
    // Quotes, a backslash and non-ASCII characters in a path. The name is what follows the last
    // slash, so it carries the same characters and has to survive the same escaping.
    IndexEntry odd = sample_entry("recovered.2/f0000777_\"quoted\"\\名字.zip");
    odd.kept = true;
    odd.kept_copy = true;
    odd.linear = false;
    odd.verified = false;
    odd.cleaned = true;
    odd.junk = false;
    odd.sha256.clear();
    odd.status = "pending";
    idx.entries.push_back(odd);
    return idx;
}

// Compares member by member with EXPECT, so one run reports each difference. A member added to
// IndexEntry needs a line here, or the round trip can lose it unnoticed.
void expect_same(const IndexEntry& a, const IndexEntry& b) {
    EXPECT_EQ(a.rel, b.rel);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.sector, b.sector);
    EXPECT_EQ(a.len, b.len);
    EXPECT_EQ(a.sha256, b.sha256);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.linear, b.linear);
    EXPECT_EQ(a.verified, b.verified);
    EXPECT_EQ(a.verify_on_export, b.verify_on_export);
    EXPECT_EQ(a.kept, b.kept);
    EXPECT_EQ(a.tier, b.tier);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.cleaned, b.cleaned);
    EXPECT_EQ(a.category, b.category);
    EXPECT_EQ(a.detail, b.detail);
    EXPECT_EQ(a.thumb, b.thumb);
    EXPECT_EQ(a.thumb_source, b.thumb_source);
    EXPECT_EQ(a.decoded, b.decoded);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.junk, b.junk);
    EXPECT_EQ(a.junk_reason, b.junk_reason);
    EXPECT_EQ(a.dup_of, b.dup_of);
    EXPECT_EQ(a.kept_copy, b.kept_copy);
}

// A document with a header and the given entry lines, the way an older or a hand-edited index looks.
std::string doc(const std::string& version, const std::string& header_extra, const std::string& lines) {
    return "{\n  \"tool\": \"salvor\",\n  \"version\": \"" + version + "\",\n  \"session_id\": \"s\",\n" +
           header_extra + "  \"files\": [\n" + lines + "  ]\n}\n";
}

// Replaces index.json in dir on each call, so one directory serves many documents in turn, and a
// result has to be checked against the document written last.
lumivor::Result<IndexFile> read_doc(const TempDir& dir, const std::string& text) {
    testsupport::write_file(dir / "index.json", text);
    return read_index_json(dir.path());
}

// What `run` says, run in a child process, and the child's peak resident memory in KB.
std::pair<std::string, uint64_t> in_child(const std::function<std::string()>& run) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {"no pipe", 0};
    // Empties the stdio buffers before the fork. Otherwise the child would start with a copy of
    // pending output, and the same lines could be printed twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string said = run();
        // Only this text crosses to the parent, so run has to turn its whole outcome into a
        // string. The child then leaves by _exit, which skips destructors and exit handlers that
        // belong to the parent's copy of the test.
        const bool written = ::write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buf[4096];
    // Reads until end of file before waiting: a child with more to say than the pipe holds would
    // block in write while the parent blocked in wait. End of file comes only because the parent
    // closed its own write end above.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        // A signal can interrupt read without any data being lost; the loop has no increment step,
        // so continue simply reads again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage over children would give the
    // largest peak of any child so far and mix the cases up. On Linux ru_maxrss is in KB. A failed
    // fork also ends here: the read loop met end of file at once, and child is negative.
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) return {"no child", 0};
    return {said, static_cast<uint64_t>(usage.ru_maxrss)};
}

// The sealed text of the engine before this one: its members joined by "|", with nothing to tell where
// one ends. Seals made over it are still found in sessions.
std::string unmarked_digest(const IndexFile& idx) {
    // Since the members are joined with no lengths or escapes, session id "s|x" with device "d"
    // and session id "s" with device "x|d" both give "s|x|d".
    std::string text = fmt::format("v0.4.0|{}|{}|{}|{}|{}|{}|{}", idx.session_id, idx.device, idx.fingerprint,
                                   idx.device_bytes, idx.sector_size, idx.partition_start_sector, idx.entries.size());
    for (const IndexEntry& e : idx.entries) {
        // A flag leaves text only when it is set, and that text stands in front of rel. A status
        // of the entry before that ends in "|linear" therefore looks the same as this entry's own
        // flag.
        if (e.verify_on_export) text += "|verify-on-export";
        if (e.kept_copy) text += "|kept-copy";
        if (e.linear) text += "|linear";
        text += fmt::format("|{}|{}|{}|{}|{}|{}", e.rel, e.sector, e.len, e.sha256, e.verified, e.status);
    }
    return sha256_hex(text);
}

}  // namespace

TEST(IndexText, RoundTripKeepsEveryFieldAndTheDigest) {
    TempDir dir;
    const IndexFile idx = sample_index();
    auto back = read_doc(dir, text_of(idx));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->session_id, idx.session_id);
    EXPECT_EQ(back->device, idx.device);
    EXPECT_EQ(back->fingerprint, idx.fingerprint);
    EXPECT_EQ(back->device_bytes, idx.device_bytes);
    EXPECT_EQ(back->sector_size, idx.sector_size);
    EXPECT_EQ(back->partition_start_sector, idx.partition_start_sector);
    EXPECT_EQ(back->created_at, idx.created_at);
    EXPECT_EQ(back->consumed_at, idx.consumed_at);
    EXPECT_EQ(back->keep_products, idx.keep_products);
    ASSERT_EQ(back->entries.size(), idx.entries.size());
    for (size_t i = 0; i < idx.entries.size(); ++i) expect_same(back->entries[i], idx.entries[i]);
    // A digest taken over what was read must equal the one taken over what was written; a seal
    // made in memory could not be checked against the file otherwise.
    EXPECT_EQ(index_digest(*back), index_digest(idx));
}

TEST(IndexText, LargeIndexWrittenInPiecesReadsBackWithTheSameDigest) {
    TempDir dir;
    IndexFile idx = sample_index();
    // With the two sample entries this makes 4002, which is the number the header of the written
    // file states.
    for (int i = 0; i < 4000; ++i) idx.entries.push_back(sample_entry("recovered.2/f" + std::to_string(1000000 + i) + ".jpg"));
    idx.entries[17].kept_copy = true;
    // The returned value tests true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(write_document_atomic(dir / "index.json", [&](TextOut& t) { write_index_text(t, idx); }));
    EXPECT_EQ(testsupport::read_file(dir / "index.json"), text_of(idx));

    // This reader gives back the number of entries and the digest, not the entries themselves, so
    // it is compared with the digest in memory and then with that of the full read.
    auto back = read_back_index(dir.path());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->entries, idx.entries.size());
    EXPECT_EQ(back->digest, index_digest(idx));
    auto whole = read_index_json(dir.path());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(index_digest(*whole), back->digest);

    // An entry the reader would drop shows in the count read back, and a changed member in the digest.
    IndexFile climbing = idx;
    // The path climbs out of the session, so the reader skips the entry. The header still says
    // 4002 while 4001 are kept, and a digest that began with the wrong number is given back empty
    // rather than as a value that looks usable.
    climbing.entries[3000].rel = "../f.jpg";
    testsupport::write_file(dir / "index.json", text_of(climbing));
    auto dropped = read_back_index(dir.path());
    EXPECT_EQ(dropped->entries, idx.entries.size() - 1);
    EXPECT_EQ(dropped->digest, "") << "its header states one entry more than it holds";
    IndexFile changed = idx;
    changed.entries[3999].len += 1;
    testsupport::write_file(dir / "index.json", text_of(changed));
    EXPECT_NE(read_back_index(dir.path())->digest, index_digest(idx));
    for (const char* size : {"0", "4096"}) {
        IndexFile sized = idx;
        sized.sector_size = static_cast<uint32_t>(std::stoul(size));
        testsupport::write_file(dir / "index.json", text_of(sized));
        // The reader turns a sector size of 0 into 512 before it digests, so the expected digest
        // has to be taken over 512 as well. The 4096 round leaves the size as it is.
        if (sized.sector_size == 0) sized.sector_size = 512;
        EXPECT_EQ(read_back_index(dir.path())->digest, index_digest(sized)) << size;
    }
    // Without the file the result is an error, not a count of zero, so a lost index can't be taken
    // for an empty one.
    std::filesystem::remove(dir / "index.json");
    EXPECT_FALSE(read_back_index(dir.path()).ok());
}

TEST(IndexText, LayoutIsOneEntryPerLineWithStats) {
    IndexFile idx = sample_index();
    const std::string text = text_of(idx);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find(" \n"), std::string::npos);
    // 41 characters reach up to the last digit of the version and stop before its closing quote,
    // so a suffix after 0.4.0 would still match.
    EXPECT_EQ(text.substr(0, 41), "{\n  \"tool\": \"salvor\",\n  \"version\": \"0.4.0");
    EXPECT_NE(text.find("  \"sector_size\": 4096,\n  \"partition_start_sector\": 2048,\n"), std::string::npos);
    // The sums come from the two sample entries: 98765 + 98765 = 197530 bytes. The first is the
    // one indexed; the second is pending, so it doesn't count there, and it is the one kept, with
    // 98765 bytes.
    EXPECT_NE(text.find("  \"stats\": {\"total\": 2, \"indexed\": 1, \"kept\": 1, \"bytes\": 197530, "
                        "\"kept_bytes\": 98765},\n  \"files\": [\n    {\"rel\": \"recovered.1/f0123456.jpg\", "
                        "\"name\": \"f0123456.jpg\", \"sector\": 123456,"),
              std::string::npos);
    // The first entry ends with dup_of and a comma; the kept copy carries its extra member last.
    EXPECT_NE(text.find("\"dup_of\": \"f0000001.jpg\"},\n    {\"rel\""), std::string::npos);
    EXPECT_NE(text.find("\"dup_of\": \"f0000001.jpg\", \"kept_copy\": true}\n  ]\n}\n"), std::string::npos);

    idx.entries.clear();
    EXPECT_NE(text_of(idx).find("  \"files\": [\n  ]\n}\n"), std::string::npos);
}

TEST(IndexRead, OlderAndHandWrittenDocuments) {
    TempDir dir;
    const std::string line =
        "    {\"rel\": \"recovered.2/f000777.png\", \"sector\": 777, \"len\": 10, \"verified\": true}\n";
    auto old = read_doc(dir, doc("0.3.0", "", line));
    ASSERT_TRUE(old.ok()) << old.error();
    ASSERT_EQ(old->entries.size(), 1u);
    // The line says verified is true, but the document is version 0.3.0 and the reader does not
    // take that word over. The same member in a 0.4.0 document below reads true.
    EXPECT_FALSE(old->entries[0].verified);
    // The line gives no name, so the reader takes the last part of rel.
    EXPECT_EQ(old->entries[0].name, "f000777.png");
    EXPECT_TRUE(old->entries[0].cleaned);  // missing "cleaned" reads true
    EXPECT_EQ(old->sector_size, 512u);
    EXPECT_EQ(old->partition_start_sector, 0u);

    // A stated size of 0 is treated like a missing one and becomes 512, while an explicit false
    // for "cleaned" is kept and not replaced by the default of true.
    auto now = read_doc(dir, doc("0.4.0", "  \"sector_size\": 0,\n",
                                 "    {\"rel\": \"recovered.2/f000777.png\", \"verified\": true, \"cleaned\": false}\n"));
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_TRUE(now->entries[0].verified);
    EXPECT_FALSE(now->entries[0].cleaned);
    EXPECT_EQ(now->sector_size, 512u);

    // The compact empty array, and the two-line form index_text writes for an index without entries.
    for (const std::string& files : {std::string("  \"files\": []\n"), std::string("  \"files\": [\n  ]\n")}) {
        auto empty = read_doc(dir, "{\n  \"version\": \"0.4.0\",\n  \"session_id\": \"s\",\n" + files + "}\n");
        ASSERT_TRUE(empty.ok()) << empty.error();
        EXPECT_TRUE(empty->entries.empty());
        EXPECT_EQ(empty->session_id, "s");
    }
}

TEST(IndexRead, Refusals) {
    TempDir dir;
    auto missing = read_index_json(dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("（这个会话不是索引模式扫的）"), std::string::npos);

    // A document without a "files" member is an error, unlike one whose list is there and empty,
    // which reads as an index without entries.
    auto nothing = read_doc(dir, "{\n  \"version\": \"0.4.0\"\n}\n");
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error(), "索引 " + (dir / "index.json").string() + " 里没有可用的文件条目");

    // 256 is below the smallest size taken and 131072 above the largest; 1000 and 3584 lie between
    // them but are no powers of two, though 3584 is 7 times 512. The next loop takes both ends,
    // 512 and 65536.
    for (const char* size : {"256", "1000", "131072", "3584"}) {
        // The document has no entries here or in the loop below, where it is accepted, so a
        // refusal comes from the size alone.
        auto r = read_doc(dir, doc("0.4.0", std::string("  \"sector_size\": ") + size + ",\n", ""));
        EXPECT_FALSE(r.ok()) << size;
    }
    for (const char* size : {"512", "4096", "65536"}) {
        auto r = read_doc(dir, doc("0.4.0", std::string("  \"sector_size\": ") + size + ",\n", ""));
        ASSERT_TRUE(r.ok()) << size;
        EXPECT_EQ(std::to_string(r->sector_size), size);
    }
}

// Organize's proof and the export read the index with one reader: whatever one of them makes of a
// document, the other makes the same, and text no index of ours holds is refused by both.
TEST(IndexRead, OneReaderForTheProofAndTheExport) {
    TempDir dir;
    const std::string path = (dir / "index.json").string();
    const std::string own = "{\"rel\": \"recovered/f0000001.jpg\", \"sector\": 2020, \"len\": 10}";
    struct Case {
        const char* what;
        std::string text;
        std::string refusal;  // empty: read, with the checks below
        std::function<void(const IndexFile&)> check;
    };
    const Case cases[] = {
        {"another photo's address nested before its own",
         doc("0.4.0", "", "    {\"x\": {\"rel\": \"recovered/f0000009.jpg\", \"sector\": 2388, \"len\": 99}, "
                          "\"rel\": \"recovered/f0000001.jpg\", \"sector\": 2020, \"len\": 10}\n"),
         "",
         [](const IndexFile& i) {
             // Only members on the entry's own level count. Searching the line for the first "rel"
             // or "sector" would find the nested values, f0000009.jpg and 2388.
             ASSERT_EQ(i.entries.size(), 1u);
             EXPECT_EQ(i.entries[0].rel, "recovered/f0000001.jpg");
             EXPECT_EQ(i.entries[0].sector, 2020u);
             EXPECT_EQ(i.entries[0].len, 10u);
         }},
        {"a sector size inside an entry", doc("0.4.0", "", "    {\"rel\": \"recovered/f1.jpg\", \"sector_size\": 4096}\n"), "",
         [](const IndexFile& i) { EXPECT_EQ(i.sector_size, 512u); }},
        {"an escaped key", doc("0.4.0", "  \"sector_\\u0073ize\": 4096,\n", "    " + own + "\n"), "",
         [](const IndexFile& i) { EXPECT_EQ(i.sector_size, 4096u); }},
        {"a whole number with a fraction", doc("0.4.0", "  \"partition_start_sector\": 2048.0,\n", "    " + own + "\n"),
         "", [](const IndexFile& i) { EXPECT_EQ(i.partition_start_sector, 2048u); }},
        {"a surrogate pair", doc("0.4.0", "", "    {\"rel\": \"recovered/f1_\\ud83d\\ude00.jpg\"}\n"), "",
         [](const IndexFile& i) { EXPECT_EQ(i.entries.at(0).name, "f1_\xF0\x9F\x98\x80.jpg"); }},
        {"the header after the entries", "{\n  \"files\": [\n    " + own + "\n  ],\n  \"sector_size\": 4096\n}\n", "",
         [](const IndexFile& i) { EXPECT_EQ(i.sector_size, 4096u); }},
        {"an entry line before the files", "{\n  \"version\": \"0.4.0\",\n  " + own + ",\n  \"files\": []\n}\n",
         path + " 第 3 行不是有效的 JSON", {}},
        {"a key twice", doc("0.4.0", "", "    {\"rel\": \"recovered/f1.jpg\", \"sector\": 2020, \"sector\": 2388}\n"),
         path + " 第 6 行：\"sector\" 出现了不止一次", {}},
        {"a header key twice", doc("0.4.0", "  \"session_id\": \"t\",\n", "    " + own + "\n"),
         path + "：\"session_id\" 出现了不止一次", {}},
        {"a number as text", doc("0.4.0", "", "    {\"rel\": \"recovered/f1.jpg\", \"len\": \"10\"}\n"),
         path + " 第 6 行：\"len\" 应是整数，却是文字", {}},
        {"a width past 32 bits", doc("0.4.0", "", "    {\"rel\": \"recovered/f1.jpg\", \"width\": 4294967296}\n"),
         path + " 第 6 行：\"width\" 应是 0 到 4294967295 之间的整数", {}},
        {"a NUL byte", doc("0.4.0", "", "    " + own + "\n") + std::string(1, '\0'), path + " 里有 NUL 字节，不是本程序写的", {}},
        {"a line too long", doc("0.4.0", "", "    {\"rel\": \"recovered/f1.jpg\", \"detail\": \"" + std::string(70000, 'x') + "\"}\n"),
         path + " 第 6 行太长（超过 65536 字节），不是本程序写的", {}},
        {"files that is no list", "{\n  \"files\": {}\n}\n", "索引 " + path + " 里没有可用的文件条目", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(dir / "index.json", c.text);
        auto whole = read_index_json(dir.path());
        auto back = read_back_index(dir.path());
        // Both readers must give exactly the same error text, not just fail. The continue below
        // matters: refused cases have an empty check, and calling an empty std::function throws.
        if (!c.refusal.empty()) {
            ASSERT_FALSE(whole.ok());
            EXPECT_EQ(whole.error(), c.refusal);
            ASSERT_FALSE(back.ok());
            EXPECT_EQ(back.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(whole.ok()) << whole.error();
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->entries, whole->entries.size());
        // None of these documents states its number of entries before them: only one without entries
        // has a digest.
        EXPECT_EQ(back->digest, whole->entries.empty() ? index_digest(*whole) : "");
        c.check(*whole);
    }
}

// An index.json that is no file of ours is refused at once: never followed through a link, never waited
// on, never read past its cap however little it costs to make.
TEST(IndexRead, SpecialAndOversizedFiles) {
    TempDir dir;
    // The target is a well-formed index, so a reader that followed the link would succeed; the
    // refusal can come only from the link.
    testsupport::write_file(dir / "elsewhere.json", doc("0.4.0", "", ""));
    std::filesystem::create_symlink(dir / "elsewhere.json", dir / "index.json");
    EXPECT_FALSE(read_index_json(dir.path()).ok());
    std::filesystem::remove(dir / "index.json");
    // A plain open of a FIFO for reading blocks until some process opens it for writing. None does
    // here, so a reader that waited would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "index.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_back_index(dir.path()).ok());
    std::filesystem::remove(dir / "index.json");
    testsupport::write_file(dir / "index.json", doc("0.4.0", "", ""));
    // One byte past the cap. The added part reads as NUL bytes, which have an error of their own,
    // so the message about size expected below shows that the size is judged before the content.
    std::filesystem::resize_file(dir / "index.json", kMaxIndexBytes + 1);  // sparse
    auto big = read_index_json(dir.path());
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "索引 " + (dir / "index.json").string() +
                               " 比本程序为任何一张卡写出的索引都大（超过 976.6 MB），不是本程序写的，没有读它。请重新扫描这张卡。");
}

// One entry she gave millions of members, each on a short line of its own, in an index well within the
// size cap: reading it, whole or to check its seal, refuses it at its 65th member, and the reader's
// memory stays where it was (the engine before held every member: some 480 MB for these two million).
TEST(IndexRead, AnEntryOfMillionsOfMembersIsRefusedInLittleMemory) {
    TempDir dir;
    {
        // The stream lives in an inner scope so that it is flushed and closed before the size is
        // taken and the readers open the file.
        std::ofstream out(dir / "index.json", std::ios::binary);
        out << doc("0.4.0", "  \"stats\": {\"total\": 1},\n", "");
        // Steps back over the six closing bytes doc wrote, so the entry lands inside the list and
        // the closing is written again after it. The size is cast to a signed type before it is
        // negated; an unsigned one would wrap.
        out.seekp(-static_cast<std::streamoff>(std::string_view("  ]\n}\n").size()), std::ios::end);
        out << "    {\"rel\": \"recovered/f0000001.jpg\",\n";
        // "rel" is the first member and "m0" the second, so "m63" is the 65th, where reading has
        // to stop. Each line is short, so the cap on line length plays no part.
        for (int i = 0; i < 2000000; ++i) out << "      \"m" << i << "\": 0,\n";
        out << "      \"sector\": 1}\n  ]\n}\n";
    }
    // Makes sure that the file, about 41 MB, is not refused for its size, which would hide the
    // limit on members.
    ASSERT_LT(std::filesystem::file_size(dir / "index.json"), kMaxIndexBytes);
    platform::RootKey key{};
    key.fill(7);
    // Each reader turns its outcome into text, as only a string comes back from the child. The
    // second would also say "read" for an index whose seal doesn't hold, so the expected error
    // shows a refusal and not a mere mismatch.
    const std::function<std::string()> readers[] = {
        [&] {
            auto r = read_index_json(dir.path());
            return r ? std::string("read") : r.error();
        },
        [&] {
            auto r = index_file_sealed_by(key, dir.path());
            return r ? std::string("read") : r.error();
        },
    };
    for (const auto& reader : readers) {
        const auto [said, peak_kb] = in_child(reader);
        EXPECT_EQ(said, (dir / "index.json").string() + " 第 7 行：\"files\" 里的一项有超过 64 个成员，不是本程序写的");
        EXPECT_LT(peak_kb, 50u << 10) << "the entry's members were held";
    }
}

TEST(IndexRead, EntriesThatWouldLeaveTheSessionAreDropped) {
    TempDir dir;
    // Bad entries are dropped one by one and the rest is still read. The first and the fourth have
    // a harmless rel, so name has to be checked by itself; the second climbs out and the third is
    // absolute.
    const std::string lines =
        "    {\"rel\": \"recovered/f0000001.jpg\", \"name\": \"../../x.jpg\"},\n"
        "    {\"rel\": \"../outside/f0000002.jpg\"},\n"
        "    {\"rel\": \"/etc/f0000003.jpg\"},\n"
        "    {\"rel\": \"recovered/f0000004.jpg\", \"name\": \"..\"},\n"
        "    {\"rel\": \"recovered/f0000006.jpg\"}\n";
    auto r = read_doc(dir, doc("0.4.0", "", lines));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].name, "f0000006.jpg");
}

// The digest, and the seal over it, change with every member that decides what the export reads from
// the card and how it checks it, and with nothing else; the seal is root's key's alone.
TEST(IndexSeal, CoversWhatTheExportReadsAndChecks) {
    const IndexFile idx = sample_index();
    platform::RootKey key{}, other_key{};
    key.fill(7);
    other_key.fill(8);
    IndexFile sealed = idx;
    // The seal is computed over an index without one and then stored in the copy. This works
    // because the digest leaves the seal out; if it were covered, storing it would break it.
    sealed.seal = index_seal(key, idx);
    TempDir dir;
    auto back = read_doc(dir, text_of(sealed));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(sealed_by(key, *back));
    EXPECT_FALSE(sealed_by(other_key, *back));

    struct Case {
        const char* name;
        std::function<void(IndexFile&)> edit;
        bool covered;
    };
    // Each row makes one change, so a failure names the member at fault. A member added to what
    // the digest covers needs a row here with true.
    for (const Case& c : std::vector<Case>{
             {"sector", [](IndexFile& i) { i.entries[0].sector += 1; }, true},
             {"len", [](IndexFile& i) { i.entries[0].len += 1; }, true},
             {"sha256", [](IndexFile& i) { i.entries[0].sha256[0] ^= 1; }, true},
             {"rel", [](IndexFile& i) { i.entries[0].rel += "x"; }, true},
             {"linear", [](IndexFile& i) { i.entries[0].linear = !i.entries[0].linear; }, true},
             {"verified", [](IndexFile& i) { i.entries[0].verified = !i.entries[0].verified; }, true},
             {"verify_on_export", [](IndexFile& i) { i.entries[0].verify_on_export = !i.entries[0].verify_on_export; }, true},
             {"kept_copy", [](IndexFile& i) { i.entries[0].kept_copy = !i.entries[0].kept_copy; }, true},
             {"status", [](IndexFile& i) { i.entries[0].status = "pending"; }, true},
             {"an entry more", [](IndexFile& i) { i.entries.push_back(i.entries[0]); }, true},
             {"an entry less", [](IndexFile& i) { i.entries.pop_back(); }, true},
             {"device", [](IndexFile& i) { i.device += "x"; }, true},
             {"fingerprint", [](IndexFile& i) { i.fingerprint += "x"; }, true},
             {"device_bytes", [](IndexFile& i) { i.device_bytes += 512; }, true},
             {"sector_size", [](IndexFile& i) { i.sector_size = 512; }, true},
             {"partition_start_sector", [](IndexFile& i) { i.partition_start_sector += 1; }, true},
             {"session_id", [](IndexFile& i) { i.session_id += "x"; }, true},
             {"detail and thumb", [](IndexFile& i) { i.entries[0].detail = "x", i.entries[0].thumb = "thumbs/x.jpg"; }, false},
             {"consumed_at", [](IndexFile& i) { i.consumed_at = "2030-01-01T00:00:00"; }, false},
         }) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh sealed copy for each case and keeps the old seal, so sealed_by
        // compares that seal with the changed members.
        IndexFile edited = sealed;
        c.edit(edited);
        EXPECT_EQ(index_digest(edited) != index_digest(idx), c.covered);
        EXPECT_EQ(sealed_by(key, edited), !c.covered);
    }
}

// Root checks a large index's seal in one pass, starting the digest with the number of entries its
// header states: every index write_index_text wrote passes, and one whose header does not state, before
// its entries, what they are is refused as edited.
TEST(IndexSeal, CheckedInOnePassAgainstTheNumberTheHeaderStates) {
    platform::RootKey key{};
    key.fill(7);
    IndexFile big = sample_index();
    for (int i = 0; i < 500; ++i) big.entries.push_back(sample_entry("recovered.3/f" + std::to_string(2000000 + i) + ".jpg"));
    IndexFile none = sample_index();
    none.entries.clear();
    // Goes through pointers so that the seals land in big and none themselves; a list of values
    // would seal copies.
    for (IndexFile* idx : {&big, &none}) idx->seal = index_seal(key, *idx);
    const std::string honest = text_of(big);
    // Cuts out the whole "stats" line with its comma and newline. This relies on the writer
    // putting "files" directly after "stats".
    const size_t stats_at = honest.find("  \"stats\": ");
    const std::string stats = honest.substr(stats_at, honest.find("  \"files\": ") - stats_at);
    // Changes the stated total and leaves the entries alone: big holds 2 + 500 = 502, so the cases
    // below state 503, 501 and 0. Doubled braces are how fmt writes a single one.
    const auto stating = [&](uint64_t total) {
        std::string text = honest;
        const std::string from = fmt::format("{{\"total\": {},", big.entries.size());
        return text.replace(text.find(from), from.size(), fmt::format("{{\"total\": {},", total));
    };
    const auto without_stats = [&] {
        std::string text = honest;
        return text.erase(text.find(stats), stats.size());
    };
    const auto stats_after_files = [&] {
        std::string text = without_stats();
        const std::string end = "  ]\n}\n";
        // The last two characters of the cut line, its comma and newline, are left off, since the
        // member now comes last and JSON allows no comma there. The list's closing bracket gets
        // one instead.
        return text.replace(text.rfind(end), end.size(), "  ],\n" + stats.substr(0, stats.size() - 2) + "\n}\n");
    };
    const auto header_after_files = [&] {
        std::string text = honest;
        const std::string member = "  \"partition_start_sector\": 2048,\n";
        // Moves a member the digest covers behind the entries. Its value is unchanged, so the full
        // read still sees the sealed members, but a single pass has already digested the entries
        // by the time it meets it.
        text.erase(text.find(member), member.size());
        const std::string end = "  ]\n}\n";
        return text.replace(text.rfind(end), end.size(), "  ],\n  \"partition_start_sector\": 2048\n}\n");
    };
    struct Case {
        const char* what;
        std::string text;
        bool sealed;
    };
    // The row with "stats" as a bare number inserts a line at stats_at, which is still the right
    // place because the text was cut starting exactly there.
    const Case cases[] = {
        {"as written", honest, true},
        {"as written, no entries", text_of(none), true},
        {"stats stating one entry more", stating(big.entries.size() + 1), false},
        {"stats stating one entry fewer", stating(big.entries.size() - 1), false},
        {"stats stating no entries", stating(0), false},
        {"stats after the entries", stats_after_files(), false},
        {"no stats", without_stats(), false},
        {"a header member after the entries", header_after_files(), false},
        {"stats that are no object", without_stats().replace(stats_at, 0, "  \"stats\": 3002,\n"), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(dir / "index.json", c.text);
        // Each of them reads as an index, whose members are those root sealed.
        auto whole = read_index_json(dir.path());
        ASSERT_TRUE(whole.ok()) << whole.error();
        // The full read has all the members in hand before it digests, so neither the place of a
        // header member nor a wrong total matters to it. That makes the false answers below the
        // work of the one-pass check.
        EXPECT_TRUE(sealed_by(key, *whole));
        auto sealed = index_file_sealed_by(key, dir.path());
        // A seal that doesn't hold is a successful result with the value false; an error is kept
        // for a file that can't be read as an index. Callers have to look at both.
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(*sealed, c.sealed);
    }
}

// A carved file's name is hers: she can plant one before the organize step that root then records and
// seals. Text she put in it never moves into another member, nor another member's text into it, with
// the seal still holding; with the text of the engine before, every one of these did.
TEST(IndexSeal, NoTextMovesBetweenMembers) {
    platform::RootKey key{};
    key.fill(7);
    const std::string sha2(64, 'b');
    struct Case {
        const char* what;
        std::function<void(IndexFile&)> planted;  // what root recorded for her planted name
        std::function<void(IndexFile&)> edited;   // the same text, other members
    };
    // In the first case the recorded name ends in "|77|33554432|", the second hash and
    // "|false|complete", and the entry's real members follow it. The edited entry has the short
    // name, sector 77 and that length and hash, and pushes the real members into its status, so
    // the joined text is the same character for character.
    const Case cases[] = {
        {"an address and a length out of the name",
         [&](IndexFile& i) { i.entries[0].rel = "recovered.1/f0000100_a|77|33554432|" + sha2 + "|false|complete"; },
         [&](IndexFile& i) {
             IndexEntry& e = i.entries[0];
             // Has to be built before the lines below overwrite the members it is made from.
             const std::string rest = fmt::format("{}|{}|{}|{}|{}", e.sector, e.len, e.sha256, e.verified, e.status);
             e.rel = "recovered.1/f0000100_a";
             e.sector = 77;
             e.len = 33554432;
             e.sha256 = sha2;
             e.verified = false;
             e.status = "complete|" + rest;
         }},
        {"the next entry's flags taken from a status",
         [](IndexFile& i) { i.entries[0].status = "complete|verify-on-export|linear"; },
         [](IndexFile& i) {
             i.entries[0].status = "complete";
             i.entries[1].verify_on_export = true;
             i.entries[1].linear = true;
         }},
        {"a session id running into the device",
         [](IndexFile& i) { i.session_id = "s|x"; },
         [](IndexFile& i) {
             i.session_id = "s";
             i.device = "x|" + i.device;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexFile recorded = sample_index();
        // Clears the second entry's flags so that the case about flags starts without their text.
        // The sample has kept_copy set, and its text would stand between the two flags that the
        // edit moves.
        recorded.entries[1].verify_on_export = false;
        recorded.entries[1].linear = false;
        recorded.entries[1].kept_copy = false;
        c.planted(recorded);
        IndexFile edited = recorded;
        c.edited(edited);
        recorded.seal = index_seal(key, recorded);
        // The edited index carries the seal made for the recorded one, as a file changed after
        // sealing would.
        edited.seal = recorded.seal;
        TempDir dir;
        testsupport::write_file(dir / "index.json", text_of(edited));
        auto back = read_index_json(dir.path());
        // The edited document must still read as an index, so that what follows tests the seal and
        // not a refusal by the reader.
        ASSERT_TRUE(back.ok()) << back.error();
        // What made the attack: the same text under the engine before, with other members.
        EXPECT_EQ(unmarked_digest(*back), unmarked_digest(recorded));
        EXPECT_FALSE(sealed_by(key, *back));
        auto streamed = index_file_sealed_by(key, dir.path());
        ASSERT_TRUE(streamed.ok()) << streamed.error();
        EXPECT_FALSE(*streamed);
        // As root recorded it, it holds, both ways of reading it.
        testsupport::write_file(dir / "index.json", text_of(recorded));
        auto honest = read_index_json(dir.path());
        ASSERT_TRUE(honest.ok()) << honest.error();
        EXPECT_TRUE(sealed_by(key, *honest));
        EXPECT_TRUE(*index_file_sealed_by(key, dir.path()));
    }
}

// An index sealed by the engine before this one, over its unmarked text, is not sealed now: its entries
// could be the moved ones above. Root sends her to scan again rather than read by it.
TEST(IndexSeal, ASealOverTheEarlierTextDoesNotHold) {
    platform::RootKey key{};
    key.fill(7);
    IndexFile idx = sample_index();
    idx.seal = hmac_sha256_hex(key, unmarked_digest(idx));
    TempDir dir;
    testsupport::write_file(dir / "index.json", text_of(idx));
    auto back = read_index_json(dir.path());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_FALSE(sealed_by(key, *back));
    auto streamed = index_file_sealed_by(key, dir.path());
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_FALSE(*streamed);
    // Even for a sample with no "|" in its members the two digests differ, so the earlier seal
    // can't match by chance of plain values.
    EXPECT_TRUE(index_digest(idx) != unmarked_digest(idx));
}

// Root checks her large index's seal in one reading, then holds it reading again. The file is hers: between
// the two she can put another under its name or write into it in place. Root holds only what it checked:
// the file it opened, and no more entries or text than the check saw. The engine before opened the file
// again to hold it, and held a swapped-in index of 300 000 tiny entries (some 130 MB) before refusing it.
TEST(IndexSeal, RootHoldsOnlyTheIndexItChecked) {
    platform::RootKey key{};
    key.fill(7);
    IndexFile sealed = sample_index();
    sealed.entries.clear();
    for (int i = 0; i < 600; ++i) sealed.entries.push_back(sample_entry(fmt::format("recovered.1/f{:07}.jpg", i)));
    sealed.seal = index_seal(key, sealed);
    const std::string honest = text_of(sealed);
    ASSERT_GT(honest.size(), 256u << 10);
    std::string tiny_lines;
    // The last line has no comma, as doc requires. At 18 bytes a line this is about 5.4 MB of
    // text, small beside what the entries would take once held.
    for (int i = 0; i < 300000; ++i) tiny_lines += i + 1 < 300000 ? "    {\"rel\": \"a\"},\n" : "    {\"rel\": \"a\"}\n";
    const std::string tiny = doc("0.4.0", "", tiny_lines);
    std::string moved = honest;  // one address changed, the text as long as before
    // Both strings are 16 characters long and only the first match is replaced, so neither the
    // size nor the number of entries gives the change away; the seal has to.
    moved.replace(moved.find("\"sector\": 123456"), 16, "\"sector\": 654321");
    std::string padded = honest;  // the same entries, with more text between them
    // Blank lines between members don't change what the index says, so its members still match the
    // seal. It is the extra 100000 bytes that have to be refused.
    padded.insert(padded.find("  \"files\": ["), std::string(100000, '\n'));
    std::string more = honest;  // more entries in no more text than was checked
    more.erase(more.find("  \"files\": ["));
    // Fills the space of the real entries with lines of 18 bytes, which makes room for over ten
    // thousand instead of 600. The loop stops within 40 bytes of the honest length and the closing
    // takes 23, so the result is never longer, as the assertion after it confirms.
    more += "  \"files\": [\n";
    while (more.size() + 40 < honest.size()) more += "    {\"rel\": \"a\"},\n";
    more += "    {\"rel\": \"a\"}\n  ]\n}\n";
    ASSERT_LE(more.size(), honest.size());

    TempDir dir;
    const std::string index = (dir / "index.json").string();
    const auto in_place = [&](const std::string& text) {
        return [&, text] {
            // Truncating and writing keeps the same file, so a reader that already has it open
            // sees the new bytes.
            std::ofstream out(index, std::ios::binary | std::ios::trunc);
            out << text;
        };
    };
    const struct {
        const char* what;
        std::function<void()> between;
        bool held;
    } cases[] = {
        {"left alone", [] {}, true},
        {"another file of tiny entries put in its place",
         [&] {
             // Renaming puts a different file under the name and leaves the opened one untouched.
             // The sealed index is therefore still held in this case, although the directory now
             // shows the tiny one.
             testsupport::write_file(dir / "swapped.json", tiny);
             std::filesystem::rename(dir / "swapped.json", index);
         },
         true},
        {"written over in place with tiny entries", in_place(tiny), false},
        {"written over in place with more entries in the same text", in_place(more), false},
        {"written over in place with more text", in_place(padded), false},
        {"written over in place with another address", in_place(moved), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the honest text back first, since the case before may have left another file or
        // other content under this name.
        testsupport::write_file(index, honest);
        const auto [said, peak_kb] = in_child([&] {
            // The callback runs in the child but changes the real directory, so the second reading
            // meets the change just as it would from another process.
            auto r = read_sealed_index(key, dir.path(), c.between);
            if (!r) return r.error();
            // Reports the count and the seal together: "held 600 sealed" shows that the original
            // entries were held, not merely that something was.
            return fmt::format("held {}{}", r->entries.size(), sealed_by(key, *r) ? " sealed" : "");
        });
        EXPECT_EQ(said, c.held ? "held 600 sealed" : std::string(kIndexEdited));
        EXPECT_LT(peak_kb, 50u << 10) << "root held more than it checked";
    }
}

TEST(ProductSector, NamesPhotoRecWrites) {
    // The accepted names are a lower-case f or b, digits, and then the end, a dot or an
    // underscore; "f12a.jpg" fails on the letter straight after the digits. Leading zeros drop
    // out, so f0000100 gives 100. 18446744073709551615 is the largest 64-bit value, and one more
    // gives no sector instead of wrapping to 0.
    const struct {
        const char* name;
        std::optional<uint64_t> sector;
    } cases[] = {
        {"f0012345.jpg", 12345},
        {"f123.tar.gz", 123},
        {"f0000100.jpg", 100},
        {"b0012345.jpg", 12345},          // brute-force find
        {"f0012345_readme.zip", 12345},   // renamed after a name inside the file
        {"f0012345_Report 2024.docx", 12345},
        {"f0012345", 12345},              // no extension
        {"f18446744073709551615.jpg", 18446744073709551615ull},
        {"f18446744073709551616.jpg", std::nullopt},
        {"f.jpg", std::nullopt},
        {"F123.jpg", std::nullopt},
        {"f12a.jpg", std::nullopt},
        {"x123.jpg", std::nullopt},
        {"report.xml", std::nullopt},
        {"f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(product_sector_of(c.name), c.sector) << c.name;
}

TEST(IndexPredicates, ExportableIndexedSettled) {
    const std::string sha(64, '0');
    // In these rows an entry is exportable when verified, or when verify_on_export is set with a
    // 64-character hash and either linear or kept_copy; 63 characters are too few. A pending one
    // can be exportable yet neither indexed nor settled. An unrecoverable one is settled with
    // nothing to export, while a complete one that can't be exported is not settled.
    const struct {
        bool verified, verify_on_export, linear, kept_copy;
        std::string sha256, status;
        bool exportable, indexed, settled;
    } cases[] = {
        {true, false, false, false, "", "complete", true, true, true},
        {false, true, true, false, sha, "complete", true, true, true},
        {false, true, true, false, sha.substr(1), "complete", false, false, false},
        {false, true, false, false, sha, "complete", false, false, false},
        {false, true, false, true, sha, "truncated", true, true, true},  // kept copy
        {false, false, true, false, sha, "complete", false, false, false},
        {false, true, true, false, sha, "pending", true, false, false},
        {false, false, false, false, "", "unrecoverable", false, false, true},
    };
    for (const auto& c : cases) {
        // A new entry for each row, so that no member is carried over from the row before; members
        // the table doesn't name keep their defaults.
        IndexEntry e;
        e.verified = c.verified;
        e.verify_on_export = c.verify_on_export;
        e.linear = c.linear;
        e.kept_copy = c.kept_copy;
        e.sha256 = c.sha256;
        e.status = c.status;
        EXPECT_EQ(exportable(e), c.exportable) << c.status << c.linear << c.kept_copy;
        EXPECT_EQ(indexed(e), c.indexed) << c.status << c.linear << c.kept_copy;
        EXPECT_EQ(settled(e), c.settled) << c.status << c.linear << c.kept_copy;
    }
}
