#pragma once
// The organize step: every product PhotoRec carved into the session's carving folders is checked against
// the card at the address its name gives, recorded in index.json, and its carved copy deleted once the
// card is proven to hold the same bytes there. Also the step's state file (organize-state.json), its
// fault points for testers, the cleanup of consumed products, the views rebuilt from the index, and the
// `organize-status` subcommand that tells the desktop shell where a session stands.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/args.h"
#include "base/result.h"
#include "engine/card/index.h"
#include "engine/card/winio.h"
#include "engine/judge/imgcheck.h"

namespace salvor {

enum class OrganizePhase { working, done, partial, blocked, failed };

// "working", "done", "partial", "blocked", "failed".
std::string_view phase_name(OrganizePhase p);

// The record of one organize run, and the step's result.
struct OrganizeState {
    std::string reason;
    IndexFile index;
    std::vector<std::string> unrecoverable_rels;
    uint64_t verified = 0;       // confirmed on the card in this run
    uint64_t unrecoverable = 0;
    uint64_t pending = 0;        // left for a later run (a blocked run: pending entries of the index)
    uint64_t kept_copies = 0;    // head found on the card but not the whole file: the carved copy stays
    uint64_t cleaned = 0;        // product files deleted by this run
    uint64_t leftover = 0;       // product files still in the carving folders
    uint64_t unknown = 0;        // other files in the carving folders
    OrganizePhase phase = OrganizePhase::working;
};

// ---- state file ----

// organize-state.json's text; finished_at is written as null when absent.
std::string organize_state_text(const OrganizeState& state, const std::string& started_at,
                                const std::optional<std::string>& finished_at);

// Writes organize-state.json (finished_at from the clock unless the phase is working).
// Error: "写整理状态失败：{}".
std::optional<std::string> write_organize_state(const std::filesystem::path& session, const OrganizeState& state,
                                                const std::string& started_at);

// Why a run stops when the card in does not hold the carved files where PhotoRec found them: another
// card alike, or this one pulled or written since. Nothing is sorted out from such a card.
inline constexpr std::string_view kProductsNotOnCard =
    "扫描找到的文件在插着的卡上对不上：插着的这张卡不是扫描的那张，或者它在扫描之后被拔出、被写过。"
    "为了不读错卡，这次没有整理。请插回扫描的那张卡，再点「重试」。";

// The three ways a run ends. Each first counts what is left in the carving folders.
OrganizeState organize_block(const std::filesystem::path& session, OrganizeState state,
                             const std::string& started_at, const std::string& message);
std::string organize_fail(const std::filesystem::path& session, OrganizeState& state,
                          const std::string& started_at, const std::string& reason);
std::optional<std::string> organize_finish(const std::filesystem::path& session, OrganizeState& state,
                                           const std::string& started_at);

// Whether `point` is named in LUMIVOR_FAULT (comma-separated, blanks around names ignored, case matters).
bool fault_injected(std::string_view point);

// A name PhotoRec gives its products, ASCII case ignored: "f" or "b", at least six digits, then nothing,
// "." and an extension of 1 to 12 letters or digits, or "_" and the name it took from inside the file.
bool is_product_name(std::string_view name);

struct LeftCounts {
    uint64_t products = 0;
    uint64_t others = 0;
};

// Files in the carving folders (one level, real files only): product names and other names. The carved
// copies that index.json keeps on purpose (kept_copy) are neither: they are where they belong.
LeftCounts count_products_left(const std::filesystem::path& session);

struct CleanupCounts {
    uint64_t cleaned = 0;
    uint64_t leftover = 0;
    uint64_t unknown = 0;
};

// Deletes the product files whose entries are settled and whose carved copy is not the one kept.
CleanupCounts organize_cleanup_products(const std::filesystem::path& session,
                                        const std::vector<IndexEntry>& entries);

// What organize-status prints.
struct OrganizeStateView {
    bool ok = false;
    bool legacy = false;
    std::string phase;  // one of the five phases, or legacy, missing, corrupt, stale
    uint64_t products_left = 0;
    uint64_t unknown = 0;
    std::string reason;
};

// Error (the only one): "读不到 {}: {}" when session.json cannot be read.
// `counted`: what count_products_left just gave for this session, so it is not counted twice.
lumivor::Result<OrganizeStateView> read_organize_state(const std::filesystem::path& session,
                                                       const std::optional<LeftCounts>& counted = std::nullopt);

// The one line organize-status prints, with its line feed.
std::string organize_status_line(const OrganizeStateView& view);

int cmd_organize_status(const Args& args);

// ---- the organize step ----

// The walked files handed to the organize step, in walk order: each one's entry as the preview pass
// filled it, and where its product file is. Kept as two lists so that the entries become the index's own
// without a second copy of them (a card of 50,000 photos holds tens of megabytes of entries). The paths
// are plain strings: a path object keeps every component apart as well, several times the text's size.
struct Products {
    std::vector<IndexEntry> entries;
    std::vector<std::string> paths;
    // What each walked file's row holds beyond its entry, when the preview pass handed its rows over as
    // the entries themselves (one each, in order) instead of keeping a second copy of every text: the
    // step then gives the context its rows back, made from the entries.
    struct RowRest {
        uint64_t size = 0;
        FileStatus status = FileStatus::unchecked;
        bool video_thumb_tried = false;
        bool video_thumb_ok = false;
        bool video_thumb_reused = false;
    };
    std::vector<RowRest> rows;

    void add(IndexEntry entry, std::string path) {
        entries.push_back(std::move(entry));
        paths.push_back(std::move(path));
    }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    bool rows_handed_over() const { return rows.size() == entries.size(); }
};

// The first bytes of a file (at most 512). Errors: "打开失败: {}", "定位失败: {}", "读取失败: {}".
lumivor::Result<std::vector<uint8_t>> read_head_bytes(const std::filesystem::path& path);

// The scanned card opened before the step reads a carved file, by an engine that then gives up root
// (its decoders read hostile files for a user): what opening it gave, taken by the organize step.
struct CardAhead {
    lumivor::Result<DeviceHandle> opened = lumivor::fail("打不开源设备：这里没有扫描会话的记录");
    // Root's key, to seal the index the step writes in her folder and to tell an earlier index of root's
    // from one she edited; nothing when none could be had.
    std::optional<platform::RootKey> seal_key;
};

// Opens the card the session names as the organize step would: with the invoking user's rights, the
// disk's own node with root's; and takes root's sealing key. Nothing opened when the session cannot be read (the step says why).
std::unique_ptr<CardAhead> open_card_ahead(const std::filesystem::path& session);

// Runs the organize step over `products` (walk order) for the session. A blocked run returns a state;
// the error text is a failed run (or an unreadable session.json). The card is `card_ahead`'s when given.
lumivor::Result<OrganizeState> organize_session(const std::filesystem::path& session, Products products, PreviewContext& ctx,
                                                CardAhead* card_ahead = nullptr);

// ---- views rebuilt from the index ----

// A report line made from an index entry whose product file may be gone.
PreviewFile preview_file_from_entry(const IndexEntry& e, const std::filesystem::path& out);

// Reconciles the preview pass's list with the index (files the card cannot serve leave, indexed entries
// whose products are gone come back, sorted by rel) and writes preview-report.json.
// Error: "写报告失败 {}: {}".
std::optional<std::string> organize_build_views(PreviewContext& ctx, const std::vector<IndexEntry>& entries,
                                                const std::vector<std::string>& unrecoverable_rels);

}  // namespace salvor
