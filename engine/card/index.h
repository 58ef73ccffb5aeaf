#pragma once
// index.json: the session's record of every carved product the organize step examined, where it lies on
// the card and what proves it. Once a product is recorded here and confirmed against the card its carved
// copy is deleted, and the export reads the file back from the card by the address kept here. The
// document is written by hand with one entry per line, and read back an entry at a time, so that
// neither its text nor more than one entry's members are ever held whole.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/atomicio.h"
#include "engine/base/jsonutil.h"
#include "base/result.h"
#include "engine/card/sha256.h"
#include "platform/rootstate.h"

namespace salvor {

inline constexpr std::string_view kIndexVersion = "0.4.0";
inline constexpr std::string_view kIndexFileName = "index.json";

// index.json is the engine's own file, but a session folder is not trusted: a larger file, a longer
// entry line or more entries are refused rather than read. A photo's entry line is about 540 bytes, so
// a card of a million photos writes about half a gigabyte; the file may hold the most entries at an
// honest line's 512 bytes each on average, and is refused by its size before a byte of it is read.
inline constexpr size_t kMaxIndexLine = 64 * 1024;
inline constexpr uint64_t kMaxIndexEntries = 2'000'000;
inline constexpr uint64_t kMaxIndexBytes = kMaxIndexEntries * 512;

// One product, fields in the order of the document's keys.
struct IndexEntry {
    std::string rel;   // carving folder + "/" + file name; the key entries are matched by
    std::string name;  // the file name: always one path component
    uint64_t sector = 0;  // from the name, counted from the partition start; 0 when the name has none
    uint64_t len = 0;
    std::string sha256;  // 64 lower-case hex digits once the product was found on the card
    std::string kind;    // extension as the preview pass gives it
    bool linear = false;  // lies on the card as one run of bytes from its address
    bool verified = false;
    bool verify_on_export = false;
    bool kept = false;  // the product file stays on disk
    std::string tier;
    std::string status;  // integrity status name, or "pending" / "unrecoverable"
    bool cleaned = false;
    std::string category;
    std::string detail;
    std::string thumb;
    std::string thumb_source;
    bool decoded = false;
    uint32_t width = 0;
    uint32_t height = 0;
    bool junk = false;
    std::string junk_reason;
    std::string dup_of;
    // The product starts where its name says, but the card does not hold its whole content there as one
    // run (PhotoRec reassembled it from pieces). Its carved copy is the only whole copy: it is never
    // deleted, and the export copies it and checks it against sha256. Written as the last member of the
    // entry's line, and only when true, so older readers see the document they know.
    bool kept_copy = false;
};

struct IndexFile {
    std::string session_id;
    std::string device;
    std::string fingerprint;
    uint64_t device_bytes = 0;
    uint32_t sector_size = 512;
    uint64_t partition_start_sector = 0;
    std::string created_at;
    std::string consumed_at;
    bool keep_products = false;
    // Put on by an engine running as root for a user (index_seal); empty otherwise.
    std::string seal;
    std::vector<IndexEntry> entries;
};

// The card (or, for a kept copy, the carved copy checked against sha256) can serve the entry.
bool exportable(const IndexEntry& e);
// Exportable, and neither pending nor unrecoverable.
bool indexed(const IndexEntry& e);
// Needs no more work: indexed or unrecoverable.
bool settled(const IndexEntry& e);

// The whole document: two-space indented, one entry per line, every line ended by a line feed.
void write_index_text(TextOut& out, const IndexFile& index);

// Reads session_folder/index.json with the JSON reader, an entry at a time. Missing or null members take
// their defaults; the errors are a file that cannot be read (a link, a special file, one too large), text
// that is not an index the engine could have written (not JSON, a key twice, a NUL byte, a member of the
// wrong kind, a number out of range, a line too long, too many entries), no "files" array, one whose
// entries are all unusable, and a sector size that no device has. Entries whose rel or name could lead
// outside the session's carving folders are dropped. "verified" is honoured only when the document
// names its version, other than 0.3.0, before its entries.
lumivor::Result<IndexFile> read_index_json(const std::filesystem::path& session_folder);

// read_index_json without keeping the entries: each usable entry is handed to `each` as it is read,
// and the header is returned without entries. Organize's proof and the export read the index only so.
lumivor::Result<IndexFile> read_index_entries(const std::filesystem::path& session_folder,
                                              const std::function<void(IndexEntry&&)>& each);

// The same reading of an index handed line by line; `what` names it in messages.
lumivor::Result<IndexFile> read_index_document(const JsonLineSource& lines, const std::string& what,
                                               const std::function<void(IndexEntry&&)>& each);

// The start sector PhotoRec wrote into a product's name: "f" (or "b" for its brute-force finds), decimal
// digits, then the end of the name, "." and the extension, or "_" and the name PhotoRec took from inside
// the file (f0012345_readme.zip). Nothing for any other name or a number past 64 bits.
std::optional<uint64_t> product_sector_of(std::string_view name);

// A carved file's line of photorec.log ("../recovered.1/f0004136.jpg\t 2101288-2101327"): the file's
// carving folder and name as the line gives them, and the first sector of its range, counted from the
// start of the card. Nothing for any other line, or one whose file name is not a carved file's.
struct LoggedFile {
    std::string_view folder;  // the last folder of the path; empty when it names none
    std::string_view name;
    uint64_t sector = 0;       // of the name (product_sector_of)
    uint64_t first = 0;
};
std::optional<LoggedFile> logged_file_of(std::string_view line);

// SHA-256 over the members that decide what the export reads and checks, each written with its length,
// as 64 hex digits; the organize step compares the digest of what it wrote with that of what it reads
// back.
std::string index_digest(const IndexFile& index);

// An index that root recorded for a user lies in her folder, where she may edit it; what root later reads
// from a card by its addresses must be what root recorded. The seal is an HMAC under root's own key over
// index_digest, which she can neither compute nor reuse for other entries.
std::string index_seal(const platform::RootKey& key, const IndexFile& index);
bool sealed_by(const platform::RootKey& key, const IndexFile& index);

// What she is told when root finds its record not as it sealed it.
inline constexpr std::string_view kIndexEdited =
    "这次扫描的记录（index.json）在整理之后被改动过，或者不是这台电脑的管理员身份整理时留下的。为了不按改过的记录读卡，没有继续。请重新扫描这张卡。";

// What the sealed text begins with. An index sealed over the text of an earlier engine, which marked no
// boundaries between its members, is not sealed by this one.
inline constexpr std::string_view kIndexSealTag = "lumivor-index-2";

// index_digest built entry by entry: the header's members and the number of entries, then each entry.
class IndexDigest {
public:
    IndexDigest(const IndexFile& header, uint64_t entries);
    void add(const IndexEntry& e);
    std::string finish();

private:
    void field(std::string_view text);
    Sha256 hash_;
};

struct IndexReadBack {
    uint64_t entries = 0;
    // index_digest; empty where the header does not state, before the entries, the number of them the
    // reader hands on ("stats": {"total": ...}) and every member the digest starts with, as no index
    // write_index_text wrote does.
    std::string digest;
    std::string seal;  // as the header names it
};

// The entries and index_digest of session_folder/index.json as read_index_json reads it, in one pass and
// without holding its entries or its text; the errors are read_index_json's.
lumivor::Result<IndexReadBack> read_back_index(const std::filesystem::path& session_folder);

// sealed_by for session_folder/index.json read as read_back_index reads it. Root checks her index so
// before it holds any of it: one she made as large as the reader allows costs a read, never its memory.
lumivor::Result<bool> index_file_sealed_by(const platform::RootKey& key, const std::filesystem::path& session_folder);

// session_folder/index.json as root holds it for a user, when it is as root sealed it under `key`. The
// file is hers and may change under root at any moment, so it is opened once (as the caller's identity,
// never through a link) and only that open file is read. Past 256 KiB of text, its seal is checked an
// entry at a time first (as index_file_sealed_by checks it), and the entries are then held reading it
// again from its start, refused as soon as that reading finds more entries or more text than the check
// saw: an index she made as large as the reader allows costs a read, never its memory. What is held is
// checked whole again, so a file written over in place between the readings is refused too; a smaller
// one is held first, read once, and checked whole. The errors are read_index_json's, and kIndexEdited
// for an index root did not seal so. `between_readings` runs between the two readings (tests change the
// file there).
lumivor::Result<IndexFile> read_sealed_index(const platform::RootKey& key, const std::filesystem::path& session_folder,
                                             const std::function<void()>& between_readings = {});

// True when `name` is a single, ordinary path component (not empty, ".", "..", no "/" and no NUL).
bool is_single_component(std::string_view name);

// True when `rel` is a relative path of ordinary components (no "..", ".", empty or absolute parts).
bool is_safe_rel(std::string_view rel);

}  // namespace salvor
