#include "engine/organize/organize.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/ascii.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/timestamp.h"
#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/base/jsonutil.h"
#include "engine/base/console.h"
#include "engine/card/device.h"
#include "engine/card/session.h"
#include "engine/card/scannedcard.h"
#include "engine/card/seal.h"
#include "engine/card/sha256.h"
#include "engine/card/winio.h"
#include "engine/organize/cleanview.h"
#include "engine/organize/report.h"
#include "platform/asuser.h"
#include "platform/blockdev.h"
#include "platform/io.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/rootrights.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateFileName = "organize-state.json";
// organize-state.json is a few hundred bytes.
constexpr uint64_t kMaxStateBytes = 1 << 20;
constexpr size_t kHeadBytes = 512;
// Products and the card are compared in pieces of this size; each worker reuses one buffer of it for the
// product and one for the card.
constexpr size_t kCompareChunk = 1u << 20;
// Products that lie this close to each other on the card are checked by one worker from one stream of
// card reads (the gap is read along)...
constexpr uint64_t kMaxGap = 256u << 10;
// ...up to this many bytes, so that a card of many small files still gives every worker its share.
constexpr uint64_t kMaxRunBytes = 16ull << 20;

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_plain_file(const fs::path& p) { return platform::entry_info(p.string()).regular; }

// The rel text of a file in a carving folder, the same way the preview walk makes it.
std::string carving_rel(const fs::path& folder, const fs::path& file) {
    return lumivor::utf8_lossy(folder.filename().string()) + "/" + lumivor::utf8_lossy(file.filename().string());
}

std::unordered_set<std::string> kept_copy_rels(const std::vector<IndexEntry>& entries) {
    std::unordered_set<std::string> rels;
    for (const auto& e : entries)
        if (e.kept_copy) rels.insert(e.rel);
    return rels;
}

// The real files of one carving folder (no folders, no links), with their sizes.
struct FolderFile {
    fs::path path;
    uint64_t size = 0;
};

std::vector<FolderFile> files_in(const fs::path& folder) {
    std::vector<FolderFile> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto info = platform::entry_info(it->path().string());
        if (info.regular) files.push_back({it->path(), info.size});
    }
    return files;
}

// A product name, as text. A name that is not valid UTF-8 is not: its rel text would also match another
// file whose name differs only in the broken bytes, and the cleanup must never take one for the other.
bool is_product_file(const fs::path& file) {
    const std::string name = file.filename().string();
    return lumivor::valid_utf8(name) && is_product_name(name);
}

// The rel text of every real file left in the carving folders.
std::vector<std::pair<std::string, bool>> files_left(const fs::path& session) {
    std::vector<std::pair<std::string, bool>> left;
    for (const auto& folder : find_recovered_dirs(session))
        for (const auto& f : files_in(folder)) left.emplace_back(carving_rel(folder, f.path), is_product_file(f.path));
    return left;
}

LeftCounts count_left(const std::vector<std::pair<std::string, bool>>& left,
                      const std::unordered_set<std::string>& kept) {
    LeftCounts c;
    for (const auto& [rel, product] : left) {
        if (kept.count(rel)) continue;
        if (product)
            ++c.products;
        else
            ++c.others;
    }
    return c;
}

LeftCounts count_left(const fs::path& session, const std::unordered_set<std::string>& kept) {
    return count_left(files_left(session), kept);
}

void set_left_counts(const fs::path& session, OrganizeState& state) {
    const LeftCounts left = count_left(session, kept_copy_rels(state.index.entries));
    state.leftover = left.products;
    state.unknown = left.others;
}

uint64_t count_indexed(const std::vector<IndexEntry>& entries) {
    return static_cast<uint64_t>(std::count_if(entries.begin(), entries.end(), indexed));
}

}  // namespace

std::string_view phase_name(OrganizePhase p) {
    switch (p) {
    case OrganizePhase::working: return "working";
    case OrganizePhase::done: return "done";
    case OrganizePhase::partial: return "partial";
    case OrganizePhase::blocked: return "blocked";
    case OrganizePhase::failed: return "failed";
    }
    return "working";
}

// ---------------------------------------------------------------------------------------------------
// State file and the three endings

std::string organize_state_text(const OrganizeState& state, const std::string& started_at,
                                const std::optional<std::string>& finished_at) {
    std::string out = "{\n";
    out += "  \"tool\": \"salvor\",\n";
    out += "  \"kind\": \"organize-state\",\n";
    out += "  \"version\": 1,\n";
    out += fmt::format("  \"session_id\": \"{}\",\n", json_escape(state.index.session_id));
    out += fmt::format("  \"phase\": \"{}\",\n", phase_name(state.phase));
    out += fmt::format("  \"verified\": {},\n", state.verified);
    out += fmt::format("  \"unrecoverable\": {},\n", state.unrecoverable);
    out += fmt::format("  \"pending\": {},\n", state.pending);
    out += fmt::format("  \"cleaned\": {},\n", state.cleaned);
    out += fmt::format("  \"leftover\": {},\n", state.leftover);
    out += fmt::format("  \"unknown\": {},\n", state.unknown);
    out += fmt::format("  \"indexed\": {},\n", count_indexed(state.index.entries));
    out += fmt::format("  \"started_at\": \"{}\",\n", json_escape(started_at));
    out += fmt::format("  \"finished_at\": {},\n", json_str_or_null(finished_at));
    out += fmt::format("  \"reason\": \"{}\"\n", json_escape(state.reason));
    out += "}\n";
    return out;
}

std::optional<std::string> write_organize_state(const fs::path& session, const OrganizeState& state,
                                                const std::string& started_at) {
    std::optional<std::string> finished;
    if (state.phase != OrganizePhase::working) finished = lumivor::local_timestamp();
    const std::string text = organize_state_text(state, started_at, finished);
    if (auto ec = write_file_atomic(session / kStateFileName, text))
        return fmt::format("写整理状态失败：{}", lumivor::error_text(ec));
    return std::nullopt;
}

OrganizeState organize_block(const fs::path& session, OrganizeState state, const std::string& started_at,
                             const std::string& message) {
    out_line(fmt::format("整理：{}；本次不清理任何产物", message));
    set_left_counts(session, state);
    state.phase = OrganizePhase::blocked;
    state.pending = static_cast<uint64_t>(std::count_if(state.index.entries.begin(), state.index.entries.end(),
                                                        [](const IndexEntry& e) { return e.status == "pending"; }));
    state.reason = message;
    (void)write_organize_state(session, state, started_at);
    return state;
}

std::string organize_fail(const fs::path& session, OrganizeState& state, const std::string& started_at,
                          const std::string& reason) {
    set_left_counts(session, state);
    state.phase = OrganizePhase::failed;
    state.reason = reason;
    (void)write_organize_state(session, state, started_at);
    return reason;
}

std::optional<std::string> organize_finish(const fs::path& session, OrganizeState& state,
                                           const std::string& started_at) {
    set_left_counts(session, state);
    state.phase = (state.leftover != 0 || state.pending != 0) ? OrganizePhase::partial : OrganizePhase::done;
    if (state.leftover != 0 && state.reason.empty())
        state.reason = fmt::format("{} 个临时文件没能删掉，下次进入会继续清", state.leftover);
    return write_organize_state(session, state, started_at);
}

bool fault_injected(std::string_view point) {
    const char* raw = std::getenv("LUMIVOR_FAULT");
    if (!raw || !lumivor::valid_utf8(raw)) return false;
    std::string_view value(raw);
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view piece = lumivor::trim_ascii(value.substr(0, comma));
        if (piece == point) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

bool is_product_name(std::string_view name) {
    const std::string s = lower_ascii(name);
    if (s.empty() || (s[0] != 'f' && s[0] != 'b')) return false;
    size_t i = 1;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i - 1 < 6) return false;
    if (i == s.size()) return true;  // PhotoRec leaves some products without an extension
    if (s[i] == '_') return i + 1 < s.size();
    if (s[i] != '.') return false;
    const std::string_view ext = std::string_view(s).substr(i + 1);
    if (ext.empty() || ext.size() > 12) return false;
    return std::all_of(ext.begin(), ext.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

LeftCounts count_products_left(const fs::path& session) {
    // The index only tells which leftovers are kept on purpose: on an organized card there are usually none
    // left, and reading a large index just to learn that costs more than everything else here.
    const auto left = files_left(session);
    std::unordered_set<std::string> kept;
    if (!left.empty())
        (void)read_index_entries(session, [&](IndexEntry&& e) {
            if (e.kept_copy) kept.insert(std::move(e.rel));
        });
    return count_left(left, kept);
}

CleanupCounts organize_cleanup_products(const fs::path& session, const std::vector<IndexEntry>& entries) {
    std::unordered_map<std::string_view, const IndexEntry*> by_rel;
    by_rel.reserve(entries.size());
    for (const auto& e : entries) by_rel[e.rel] = &e;

    CleanupCounts c;
    for (const auto& folder : find_recovered_dirs(session)) {
        for (const auto& f : files_in(folder)) {
            if (!is_product_file(f.path)) {
                ++c.unknown;
                continue;
            }
            auto it = by_rel.find(carving_rel(folder, f.path));
            if (it != by_rel.end() && it->second->kept_copy) continue;  // the only whole copy: it stays
            // A file whose size is no longer the one that was checked is not the file that was checked.
            if (it == by_rel.end() || !settled(*it->second) || f.size != it->second->len) {
                ++c.leftover;
                continue;
            }
            std::error_code ec;
            if (fs::remove(f.path, ec) || !platform::entry_info(f.path.string()).exists)
                ++c.cleaned;
            else
                ++c.leftover;
        }
    }
    return c;
}

lumivor::Result<OrganizeStateView> read_organize_state(const fs::path& session, const std::optional<LeftCounts>& counted) {
    const auto recorded = read_session_json(session);
    if (!recorded) return lumivor::fail(recorded.error());

    OrganizeStateView v;
    const bool organize_flow = recorded->organize_flow || is_plain_file(session / kIndexFileName) ||
                               is_plain_file(session / kStateFileName);
    const LeftCounts left = counted ? *counted : count_products_left(session);
    v.products_left = left.products;
    v.unknown = left.others;
    if (!organize_flow) {
        v.ok = true;
        v.legacy = true;
        v.phase = "legacy";
        return v;
    }

    auto corrupt = [&](std::string reason) {
        v.phase = "corrupt";
        v.reason = std::move(reason);
        return v;
    };
    const fs::path state_path = session / kStateFileName;
    std::string state;
    const int read_err = platform::read_file_no_link(state_path.string(), kMaxStateBytes, state);
    if (const std::error_code ec{read_err, std::generic_category()}) {
        if (ec == std::errc::file_too_large) return corrupt("整理状态文件不完整（可能写到一半就中断了）");
        if (ec != std::errc::no_such_file_or_directory)
            return corrupt(fmt::format("整理状态文件读不出来（{}）：{}", state_path.string(), lumivor::file_error_text(ec)));
        v.phase = "missing";
        v.reason = "整理状态文件不存在（整理还没开始，或写入失败）";
        return v;
    }
    const std::string_view trimmed = lumivor::trim_ascii(state);
    if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}')
        return corrupt("整理状态文件不完整（可能写到一半就中断了）");
    auto members = read_json_object(state, state_path.string());
    if (!members) return corrupt(members.error());
    const auto phase = members->text("phase");
    const auto state_session = members->text("session_id");
    const auto reason = members->text("reason");
    if (!members->fault().empty()) return corrupt(members->fault());
    if (!phase || phase->empty()) return corrupt("整理状态文件读不出阶段字段");
    if (state_session && !state_session->empty() && !recorded->session_id.empty() &&
        *state_session != recorded->session_id)
        return corrupt("整理状态属于另一个会话");
    if (*phase == "done" && v.products_left != 0) {
        v.phase = "stale";
        v.reason = fmt::format("有 {} 个产物还没整理（上次的完成状态已经过期）", v.products_left);
        return v;
    }
    v.phase = *phase;
    v.reason = reason.value_or(std::string());
    v.ok = v.phase == "done" && v.products_left == 0;
    return v;
}

std::string organize_status_line(const OrganizeStateView& v) {
    return fmt::format(
        "{{\"ok\": {}, \"legacy\": {}, \"phase\": \"{}\", \"products_left\": {}, \"unknown\": {}, \"reason\": \"{}\"}}\n",
        v.ok ? "true" : "false", v.legacy ? "true" : "false", json_escape(v.phase), v.products_left, v.unknown,
        json_escape(v.reason));
}

int cmd_organize_status(const Args& args) {
    static constexpr const char* kUsage = "用法: salvor organize-status --session <session目录>\n";
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return lumivor::kExitUsage;
    }
    std::optional<std::string> session;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i] != "--session") {
            std::fputs(fmt::format("未知参数: {}\n", args[i]).c_str(), stderr);
            return lumivor::kExitUsage;
        }
        if (i + 1 >= args.size()) {
            std::fputs(kUsage, stderr);
            return lumivor::kExitUsage;
        }
        session = args[i + 1];
    }
    // Her session is read with her rights alone (the dispatch table's mode for this verb), as the preview
    // works in it.
    auto view = read_organize_state(fs::path(*session));
    if (!view) {
        OrganizeStateView err;
        err.phase = "error";
        err.reason = view.error();
        std::fputs(organize_status_line(err).c_str(), stdout);
        return lumivor::kExitFailed;
    }
    std::fputs(organize_status_line(*view).c_str(), stdout);
    return lumivor::kExitDone;
}

// ---------------------------------------------------------------------------------------------------
// The organize step

lumivor::Result<std::vector<uint8_t>> read_head_bytes(const fs::path& path) {
    platform::Fd fd;
    if (int err = platform::open_read_only(path.string(), fd); err != 0)
        return lumivor::fail(fmt::format("打开失败: {}", lumivor::error_text(err)));
    std::vector<uint8_t> head(kHeadBytes, 0);
    const platform::ReadOutcome r = platform::pread_full(fd.get(), head.data(), head.size(), 0);
    if (r.bytes == 0 && r.error != 0) return lumivor::fail(fmt::format("读取失败: {}", lumivor::error_text(r.error)));
    head.resize(r.bytes);
    return head;
}

namespace {

// PhotoRec's own report in a carving folder is not a product: it is settled as one that cannot be
// served, but counted as none.
enum class Verdict { verified, kept_copy, pending, unrecoverable, not_a_product };

struct Outcome {
    Verdict verdict = Verdict::pending;
    std::string reason;
    std::string sha256;
    uint64_t len = 0;
};

Outcome pending(std::string reason) { return {Verdict::pending, std::move(reason), {}, 0}; }
Outcome unrecoverable(std::string reason) { return {Verdict::unrecoverable, std::move(reason), {}, 0}; }

// Card bytes read ahead for products that lie one after another on the card: each is compared against
// what one read brought in, so a row of small products costs one read of the card, not one each.
class CardWindow {
public:
    // `run_end`: where the last product this window serves ends on the card; no read goes past it
    // unless a product's file is longer than it was.
    CardWindow(const DeviceHandle& dev, std::span<uint8_t> buffer, uint64_t run_end)
        : dev_(dev), buffer_(buffer), run_end_(run_end) {}

    // Compares `mine` with the card from byte `at`: how many card bytes were there to compare, and the
    // first one that differs (SIZE_MAX when none did). The error is the card's when it gave nothing at
    // `at` itself; a card that ends or fails further on only gives fewer bytes, as one read of the whole
    // range would.
    lumivor::Result<uint64_t> compare(uint64_t at, std::span<const uint8_t> mine, size_t& first_diff) {
        first_diff = SIZE_MAX;
        uint64_t done = 0;
        while (done < mine.size()) {
            const uint64_t p = at + done;
            if (p < start_ || p >= start_ + held_) {
                // Past a read that came back short, the card has nothing more in this range.
                if (done != 0 && p == start_ + held_ && short_) break;
                const uint64_t need = mine.size() - done;
                const uint64_t want = std::min<uint64_t>(buffer_.size(), std::max(need, run_end_ > p ? run_end_ - p : 0));
                held_ = 0;
                start_ = p;
                auto r = read_at_each(dev_, dev_.sector_size, p, want, buffer_,
                                      [&](std::span<const uint8_t> piece) { held_ += piece.size(); });
                if (!r) {
                    if (done == 0) return r;
                    break;
                }
                short_ = held_ < want;
                if (held_ == 0) break;
            }
            const uint64_t from = p - start_;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(held_ - from, mine.size() - done));
            const uint8_t* card = buffer_.data() + from;
            if (first_diff == SIZE_MAX && std::memcmp(card, mine.data() + done, n) != 0) {
                size_t k = 0;
                while (card[k] == mine[done + k]) ++k;
                first_diff = static_cast<size_t>(done) + k;
            }
            done += n;
        }
        return done;
    }

private:
    const DeviceHandle& dev_;
    std::span<uint8_t> buffer_;
    uint64_t run_end_;
    uint64_t start_ = 0;  // the card bytes held: [start_, start_ + held_)
    uint64_t held_ = 0;
    bool short_ = false;  // the last read gave less than it asked for
};

// Reads the whole product once: hashes it and compares every byte with the card at `address`. The
// head must match for the product to be placed at all; a product whose head matches but not the rest
// (PhotoRec put it together from pieces that are not one run on the card, or the copy was changed since)
// keeps its carved copy. Bytes are compared directly, which proves the same as comparing the digest of a
// read of the full length.
Outcome examine_product(const DeviceHandle& dev, uint64_t address, const std::string& path, std::span<uint8_t> product,
                        CardWindow& card) {
    platform::Fd fd;
    if (int err = platform::open_read_only(path, fd); err != 0)
        return pending(fmt::format("读不了产物（可能被其他程序占用）：打开失败: {}", lumivor::error_text(err)));
    platform::advise_sequential(fd.get());

    Sha256 hash;
    uint64_t offset = 0;
    bool whole_match = true;
    while (true) {
        const platform::ReadOutcome read = platform::read_full(fd.get(), product.data(), product.size());
        if (read.error)
            return pending(fmt::format("读不了产物（可能被其他程序占用）：读取失败: {}", lumivor::error_text(read.error)));
        const size_t got = read.bytes;
        if (got == 0) break;
        hash.update(product.data(), got);

        if (whole_match) {
            uint64_t card_got = 0;
            size_t first_diff = SIZE_MAX;
            lumivor::Result<uint64_t> r(uint64_t{0});
            uint64_t at = 0;
            const bool on_card = !__builtin_add_overflow(address, offset, &at);
            if (on_card) {
                r = card.compare(at, product.first(got), first_diff);
                if (r) card_got = *r;
            }
            // The card gave fewer bytes than it holds there, or none: it failed or was pulled, which tells
            // nothing of the file. Try again later.
            if (on_card && (!r || card_got < got) && at + card_got < dev.length)
                return pending(fmt::format("读卡失败：卡在地址 {} 处读不出来了（卡可能被拔出了）", at + card_got));
            if (offset == 0) {
                if (!r) return pending(fmt::format("读卡失败：{}", r.error()));
                const size_t head = std::min(got, kHeadBytes);
                if (card_got < head || first_diff < head)
                    return pending(
                        fmt::format("产物开头和卡上这个位置对不上（地址 {}）——卡可能被改动过", address));
            }
            if (card_got < got || first_diff != SIZE_MAX) whole_match = false;
        }
        offset += got;
    }
    if (offset == 0) return unrecoverable("产物是 0 字节");
    Outcome o;
    o.verdict = whole_match ? Verdict::verified : Verdict::kept_copy;
    o.sha256 = to_hex(hash.finish());
    o.len = offset;
    return o;
}

struct Position {
    uint64_t start = 0;
    uint32_t sector_size = 512;
};

// Finds where the products' addresses count from: the first (partition start, sector size) at which a
// product's head is found on the card.
std::optional<Position> find_position(const DeviceHandle& dev, const std::vector<PartitionEntry>& parts,
                                      const Products& products) {
    std::vector<uint64_t> candidates{0};
    for (const auto& p : parts)
        if (std::find(candidates.begin(), candidates.end(), p.start_lba) == candidates.end())
            candidates.push_back(p.start_lba);
    std::vector<uint32_t> sizes;
    for (uint32_t s : {dev.sector_size, 512u, 4096u})
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);

    for (size_t i = 0; i < products.size(); ++i) {
        const auto sector = product_sector_of(products.entries[i].name);
        if (!sector) continue;
        auto head = read_head_bytes(products.paths[i]);
        if (!head || head->empty()) continue;
        for (uint32_t size : sizes) {
            for (uint64_t c : candidates) {
                const auto addr = byte_address(*sector, c, size);
                if (!addr) continue;
                auto card = read_at(dev, dev.sector_size, *addr, head->size());
                if (card && *card == *head) return Position{c, size};
            }
        }
    }
    return std::nullopt;
}

// An index whose addresses were proven once (an entry was found on the card through them) keeps them:
// looking again could settle on another sector size and misplace every earlier entry.
bool position_proven(const IndexFile& index) {
    if (index.partition_start_sector != 0) return true;
    return std::any_of(index.entries.begin(), index.entries.end(),
                       [](const IndexEntry& e) { return e.linear || e.kept_copy; });
}

[[noreturn]] void fault_exit(const char* line) {
    out_line(line);
    std::fflush(stdout);
    std::_Exit(9);
}

// What a run starts from: the state built on the earlier index, and what that index already settled.
struct RunStart {
    OrganizeState state;
    // The length each settled entry was checked at.
    std::unordered_map<std::string, uint64_t> settled_earlier;
    std::unordered_set<std::string> earlier_rels;  // every entry of the earlier index
    bool proven = false;
};

// The state a run starts from. An index that is there but cannot be read fails the run, and so does one
// that root recorded when the run holds root's key (`seal_key`) but that is no longer as root sealed it:
// its entries would be carried into a new index, sealed again, and read from the card by the export.
lumivor::Result<RunStart> start_run(const fs::path& session, const SessionIdentity& recorded, const std::string& started_at,
                                    const platform::RootKey* seal_key) {
    RunStart run;
    OrganizeState& state = run.state;
    // Named before anything can fail, so that a failed run's state names its session too.
    state.index.session_id = recorded.session_id;
    const fs::path index_path = session / kIndexFileName;
    std::optional<IndexFile> earlier;
    // Root holds only an index it sealed, checked before it holds a large one.
    if (auto idx = seal_key ? read_sealed_index(*seal_key, session) : read_index_json(session)) {
        earlier = std::move(*idx);
    } else if (seal_key && idx.error() == kIndexEdited) {
        return lumivor::fail(organize_fail(session, state, started_at, std::string(kIndexEdited)));
    } else if (platform::entry_info(index_path.string()).exists) {
        // An index that is there but cannot be read still records products whose carved copies are
        // gone; writing a new one over it would lose them for good.
        return lumivor::fail(organize_fail(session, state, started_at,
                                           fmt::format("索引读不出来，为了不覆盖它本次不整理：{}", idx.error())));
    }

    state.index.device = recorded.device;
    state.index.fingerprint = recorded.fingerprint;
    state.index.device_bytes = recorded.device_bytes;
    run.proven = earlier && position_proven(*earlier);
    if (earlier) {
        for (const auto& e : earlier->entries) {
            run.earlier_rels.insert(e.rel);
            if (settled(e)) run.settled_earlier[e.rel] = e.len;
        }
        state.index.sector_size = earlier->sector_size;
        state.index.partition_start_sector = earlier->partition_start_sector;
        state.index.entries = std::move(earlier->entries);
    }
    state.index.created_at = earlier && !earlier->created_at.empty() ? earlier->created_at : lumivor::local_timestamp();
    state.index.consumed_at = lumivor::local_timestamp();
    state.index.keep_products = false;
    return run;
}

// The card `recorded` names, opened once for every read of the run after checking it is the scanned
// one. The error is why the run is blocked.
lumivor::Result<DeviceHandle> open_recorded_card(const SessionIdentity& recorded) {
    // Elevated for a user, the step works with her rights; a disk's own node is the one thing it opens
    // with root's, never by the text her session.json holds, and only for a card root recorded itself.
    auto card = open_scanned_card(recorded);
    if (card) return std::move(card->handle);
    const CardProblem& why = card.failure();
    switch (why.fault) {
    case CardFault::NotSame: return lumivor::fail(std::string(kNotScannedCard) + "（卡上的标识或内容和这次扫描时不一样）");
    default: return lumivor::fail(why.text);
    }
}

// The card for the products' reads: none when no product says where it lies on it; the one opened
// ahead when there is one.
lumivor::Result<std::optional<DeviceHandle>> open_scanned_card(const SessionIdentity& recorded, const Products& products,
                                                               CardAhead* ahead) {
    // A scan that found nothing (an empty card, a scan stopped before the first file) has nothing to
    // place: its organize step is done, not waiting for a card that is already there.
    const bool any_sector = std::any_of(products.entries.begin(), products.entries.end(), [](const IndexEntry& e) {
        return product_sector_of(e.name).has_value();
    });
    if (!any_sector) return std::optional<DeviceHandle>();
    auto opened = ahead ? std::move(ahead->opened) : open_recorded_card(recorded);
    if (!opened) return lumivor::fail(opened.error());
    return std::optional<DeviceHandle>(std::move(*opened));
}

// Works out where the products' addresses count from and records it in the index; false when no
// product can be placed on the card.
bool place_products(const DeviceHandle& dev, const Products& products, IndexFile& index) {
    std::vector<PartitionEntry> parts;
    if (auto table = parse_partition_table(dev, dev.sector_size)) parts = std::move(*table);
    const auto pos = find_position(dev, parts, products);
    if (!pos) return false;
    index.partition_start_sector = pos->start;
    index.sector_size = pos->sector_size;
    out_line(fmt::format("索引：分区起点 {} 扇区、扇区大小 {}（拿产物头和卡上同一位置比对得出）", pos->start,
                         pos->sector_size));
    return true;
}

// Completes a product's entry by its verdict, prints what the user must know of it and counts it.
void record_verdict(OrganizeState& state, IndexEntry& entry, const Outcome& o) {
    switch (o.verdict) {
    case Verdict::verified:
        entry.sha256 = o.sha256;
        entry.len = o.len;
        entry.linear = true;
        entry.verify_on_export = true;
        entry.kept = false;
        entry.kept_copy = false;
        ++state.verified;
        break;
    case Verdict::kept_copy:
        entry.sha256 = o.sha256;
        entry.len = o.len;
        entry.linear = false;
        entry.verify_on_export = true;
        entry.kept = true;
        entry.kept_copy = true;
        ++state.kept_copies;
        out_line(fmt::format("  保留副本 {}：和卡上同一位置存的内容只有开头一样（卡上的文件可能是分段存放的，也可能这份在扫描后被改过），"
                             "保留扫描出的这份",
                             shown_name(entry.name)));
        break;
    case Verdict::pending:
        entry.status = "pending";
        entry.linear = false;
        entry.verified = false;
        entry.kept = true;
        entry.kept_copy = false;
        out_line(fmt::format("  待重试 {}：{}", shown_name(entry.name), o.reason));
        ++state.pending;
        if (state.reason.empty()) state.reason = o.reason;
        break;
    case Verdict::unrecoverable:
    case Verdict::not_a_product:
        entry.status = "unrecoverable";
        entry.linear = false;
        entry.verified = false;
        entry.kept = false;
        entry.cleaned = false;
        entry.kept_copy = false;
        state.unrecoverable_rels.push_back(entry.rel);
        if (o.verdict == Verdict::not_a_product) break;
        out_line(fmt::format("  不可恢复 {}：{}", shown_name(entry.name), o.reason));
        ++state.unrecoverable;
        break;
    }
}

// One product to check against the card: its place in the product list and where it lies.
struct CardCheck {
    size_t product = 0;
    uint64_t address = 0;
    uint64_t len = 0;
};

// Checks of products that lie close together on the card, read by one worker as one stream.
struct CardRun {
    std::vector<CardCheck> checks;
    uint64_t end = 0;  // where the last of them ends on the card
};

// The checks in order on the card, cut into runs of neighbouring products of up to kMaxRunBytes each.
std::vector<CardRun> runs_on_card(std::vector<CardCheck> checks) {
    std::sort(checks.begin(), checks.end(), [](const CardCheck& a, const CardCheck& b) {
        return a.address != b.address ? a.address < b.address : a.product < b.product;
    });
    std::vector<CardRun> runs;
    uint64_t run_start = 0;
    for (const CardCheck& c : checks) {
        const uint64_t end = c.address + std::min(c.len, UINT64_MAX - c.address);
        if (runs.empty() || c.address > runs.back().end + kMaxGap || end - run_start > kMaxRunBytes) {
            runs.emplace_back();
            run_start = c.address;
        }
        runs.back().checks.push_back(c);
        runs.back().end = std::max(runs.back().end, end);
    }
    return runs;
}

// Checks products against the card on several workers, each taking the next run of neighbouring
// products; the verdicts are handed out in list order, each as soon as it is known.
class CardChecker {
public:
    CardChecker(const DeviceHandle& dev, const std::vector<std::string>& paths, std::vector<CardCheck> checks,
                uint32_t jobs)
        : dev_(dev), paths_(paths), outcomes_(paths.size()), ready_(new std::atomic<bool>[paths.size()]),
          runs_(runs_on_card(std::move(checks))) {
        for (size_t i = 0; i < paths.size(); ++i) ready_[i].store(false, std::memory_order_relaxed);
        const size_t workers = std::clamp<size_t>(runs_.size(), 1, jobs);
        for (size_t k = 0; k < workers && !runs_.empty(); ++k) workers_.emplace_back([this] { work(); });
    }

    // The verdict of the product at `i`, once its worker has it.
    Outcome take(size_t i) {
        ready_[i].wait(false, std::memory_order_acquire);
        return std::move(outcomes_[i]);
    }

private:
    void work() {
        // Left unfilled: a worker that only compares small products keeps only their size of the first.
        const std::unique_ptr<uint8_t[]> product_bytes(new uint8_t[kCompareChunk]);
        const std::unique_ptr<uint8_t[]> card_bytes(new uint8_t[kCompareChunk]);
        const std::span<uint8_t> product(product_bytes.get(), kCompareChunk), card(card_bytes.get(), kCompareChunk);
        for (size_t r = next_run_++; r < runs_.size(); r = next_run_++) {
            CardWindow window(dev_, card, runs_[r].end);
            for (const CardCheck& c : runs_[r].checks) {
                outcomes_[c.product] = examine_product(dev_, c.address, paths_[c.product], product, window);
                ready_[c.product].store(true, std::memory_order_release);
                ready_[c.product].notify_one();
            }
        }
    }

    const DeviceHandle& dev_;
    const std::vector<std::string>& paths_;
    std::vector<Outcome> outcomes_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::vector<CardRun> runs_;
    std::atomic<size_t> next_run_{0};
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// A resumed scan carves again what the run before it had already carved, and that run's products are
// gone by now: a new entry with the content of an earlier one that stays in the view is its copy, and so
// is every new entry that was marked a copy of it within this run. The file the stopped run was still
// writing is carved again from the same sector, whole: that earlier entry, whatever it holds, is then
// the copy of the new one.
void mark_copies_of_earlier(std::vector<IndexEntry>& entries, const std::unordered_set<std::string>& earlier_rels,
                            std::vector<PreviewFile>& files) {
    std::unordered_map<std::string, const IndexEntry*> keepers;  // sha256 and length → the earlier keeper
    std::unordered_map<uint64_t, IndexEntry*> earlier_at;       // sector → the earlier entry there
    auto key = [](const IndexEntry& e) { return e.sha256 + ":" + std::to_string(e.len); };
    for (auto& e : entries) {
        if (!earlier_rels.count(e.rel) || !indexed(e) || !e.dup_of.empty()) continue;
        if (!e.sha256.empty()) keepers.emplace(key(e), &e);
        if (e.sector != 0) earlier_at.emplace(e.sector, &e);
    }
    if (keepers.empty() && earlier_at.empty()) return;
    std::unordered_map<std::string, std::string> copies;  // rel → the keeper's name
    auto mark = [&](IndexEntry& copy, const std::string& keeper) {
        copy.dup_of = keeper;
        copy.junk = false;
        copy.junk_reason.clear();
        copy.tier.clear();
        copy.cleaned = false;
        copies.emplace(copy.rel, keeper);
    };
    for (auto& e : entries) {
        if (earlier_rels.count(e.rel) || e.sha256.empty()) continue;
        auto it = keepers.find(key(e));
        if (it != keepers.end()) mark(e, it->second->name);
    }
    for (const auto& e : entries) {
        if (earlier_rels.count(e.rel) || !indexed(e) || !e.dup_of.empty() || e.sector == 0) continue;
        auto it = earlier_at.find(e.sector);
        if (it != earlier_at.end() && it->second->dup_of.empty()) mark(*it->second, e.name);
    }
    for (auto& f : files) {
        auto it = copies.find(f.rel);
        if (it == copies.end()) continue;
        f.duplicate_of = it->second;
        f.junk = false;
        f.junk_reason.clear();
    }
}

// The fields of a row that an index entry holds as they are; the rest each caller takes from where it
// trusts them.
PreviewFile row_fields_of(const IndexEntry& e) {
    PreviewFile f;
    f.name = e.name;
    f.rel = e.rel;
    f.ext = e.kind;
    f.width = e.width;
    f.height = e.height;
    f.decoded = e.decoded;
    f.junk = e.junk;
    f.junk_reason = e.junk_reason;
    if (!e.dup_of.empty()) f.duplicate_of = e.dup_of;
    f.detail = e.detail;
    return f;
}

// A walked file's row, from its product's entry and what the entry does not hold.
PreviewFile row_of(const IndexEntry& e, const Products::RowRest& rest) {
    PreviewFile f = row_fields_of(e);
    f.type = e.category;
    f.size = rest.size;
    f.status = rest.status;
    if (!e.thumb.empty()) f.thumb = e.thumb;
    if (!e.thumb_source.empty()) f.thumb_source = e.thumb_source;
    f.video_thumb_tried = rest.video_thumb_tried;
    f.video_thumb_ok = rest.video_thumb_ok;
    f.video_thumb_reused = rest.video_thumb_reused;
    return f;
}

// The rows handed over with the products, given back as they came, for a run that ends before judging.
void give_rows_back(const Products& products, std::vector<PreviewFile>& rows) {
    if (!products.rows_handed_over()) return;
    rows.reserve(products.size());
    for (size_t i = 0; i < products.size(); ++i) rows.push_back(row_of(products.entries[i], products.rows[i]));
}

// Judges every product that is not settled yet and puts its entry into the index, in list order: an
// entry whose rel the index already has takes that entry's place, the others follow in list order. The
// products' own entries become the index's; `products` is left empty. Rows handed over with the
// products are given back into `rows`, once the card check's buffers are gone.
void judge_products(Products& products, RunStart& run, const DeviceHandle* dev, uint32_t jobs,
                    std::vector<PreviewFile>& rows) {
    OrganizeState& state = run.state;
    std::vector<IndexEntry>& fresh = products.entries;
    // The verdicts that need no reading come first, in list order; the rest wait for the card check.
    std::unordered_map<size_t, Outcome> decided;
    std::vector<bool> examined(fresh.size(), false);
    std::vector<CardCheck> checks;
    const bool locked = fault_injected("locked");
    bool first_examined = true;
    for (size_t i = 0; i < fresh.size(); ++i) {
        const IndexEntry& entry = fresh[i];
        // A settled product is not examined again, unless its file is no longer the one that was checked.
        if (auto it = run.settled_earlier.find(entry.rel); it != run.settled_earlier.end() && it->second == entry.len)
            continue;
        examined[i] = true;
        if (is_photorec_report(entry.name)) {
            decided.emplace(i, Outcome{Verdict::not_a_product, {}, {}, 0});
            continue;
        }
        const auto sector = product_sector_of(entry.name);
        const auto address = sector ? byte_address(*sector, state.index.partition_start_sector,
                                                   state.index.sector_size)
                                    : std::nullopt;
        if (locked && first_examined)
            decided.emplace(i, pending("产物的文件句柄被其他程序占用（故障注入）"));
        else if (!address)
            decided.emplace(i, unrecoverable("文件名里没有扇区号，算不出它在卡上的位置"));
        else if (entry.len == 0)
            decided.emplace(i, unrecoverable("产物是 0 字节"));
        else
            checks.push_back({i, *address, entry.len});
        first_examined = false;
    }
    // Where each product's entry is once judged: an entry of the index, a product's own (kFresh set), or,
    // for rows handed over only, one set aside (kAside set) because the index does not take it.
    constexpr size_t kFresh = size_t(1) << (sizeof(size_t) * 8 - 1);
    constexpr size_t kAside = size_t(1) << (sizeof(size_t) * 8 - 2);
    const bool give_back = products.rows_handed_over();
    std::vector<size_t> place(give_back ? fresh.size() : 0);
    std::vector<IndexEntry> aside;
    std::vector<bool> keep(fresh.size(), false);
    {
        std::optional<CardChecker> checker;
        if (!checks.empty()) checker.emplace(*dev, products.paths, std::move(checks), jobs);

        std::unordered_map<std::string_view, size_t> positions;
        for (size_t i = 0; i < state.index.entries.size(); ++i) positions.emplace(state.index.entries[i].rel, i);
        // The product whose entry took a place by replacing another, where that is not the place's own.
        std::unordered_map<size_t, size_t> replaced_by;
        for (size_t i = 0; i < fresh.size(); ++i) {
            if (fresh.size() > 50 && i % 50 == 0) out_line(fmt::format("  整理中 {}/{}…", i, fresh.size()));
            if (!examined[i]) {
                if (give_back) {
                    place[i] = kAside | aside.size();
                    aside.push_back(std::move(fresh[i]));
                }
                continue;
            }
            const auto d = decided.find(i);
            const Outcome o = d != decided.end() ? std::move(d->second) : checker->take(i);
            record_verdict(state, fresh[i], o);
            auto it = positions.find(fresh[i].rel);
            if (it == positions.end()) {
                positions.emplace(fresh[i].rel, kFresh | i);
                keep[i] = true;
                if (give_back) place[i] = kFresh | i;
                continue;
            }
            const size_t at = it->second;
            IndexEntry& target = (at & kFresh) ? fresh[at & ~kFresh] : state.index.entries[at];
            // The key names the text of the entry being replaced: it goes with it.
            positions.erase(it);
            if (give_back) {
                // A product of this run whose entry is replaced keeps its own row.
                const auto by = replaced_by.find(at);
                const size_t owner = by != replaced_by.end() ? by->second : (at & kFresh) ? (at & ~kFresh) : SIZE_MAX;
                if (owner != SIZE_MAX) {
                    place[owner] = kAside | aside.size();
                    aside.push_back(std::move(target));
                }
                replaced_by[at] = i;
                place[i] = at;
            }
            target = std::move(fresh[i]);
            positions.emplace(target.rel, at);
        }
    }
    products.paths = {};
    // The card check's read buffers and verdicts are gone; their pages go back before the rows, the index
    // and the report are built on top of them.
    platform::return_freed_heap();
    if (give_back) {
        rows.reserve(fresh.size());
        for (size_t i = 0; i < fresh.size(); ++i) {
            const size_t p = place[i];
            const IndexEntry& e = (p & kAside) ? aside[p & ~kAside] : (p & kFresh) ? fresh[p & ~kFresh]
                                                                                  : state.index.entries[p];
            rows.push_back(row_of(e, products.rows[i]));
        }
        products.rows = {};
    }
    aside = {};
    size_t kept = 0;
    for (size_t i = 0; i < fresh.size(); ++i)
        if (keep[i]) {
            if (kept != i) fresh[kept] = std::move(fresh[i]);
            ++kept;
        }
    fresh.resize(kept);
    if (state.index.entries.empty()) {
        state.index.entries = std::move(fresh);
    } else {
        state.index.entries.reserve(state.index.entries.size() + fresh.size());
        std::move(fresh.begin(), fresh.end(), std::back_inserter(state.index.entries));
    }
    products.entries = {};
}

// Writes the index, reads it back, rebuilds the views and only then deletes the product files the index
// now stands for: a run that fails anywhere before the cleanup leaves every product file in place.
lumivor::Result<OrganizeState> record_and_clean(const fs::path& session, OrganizeState state, const std::string& started_at,
                                                PreviewContext& ctx, const platform::RootKey* seal_key) {
    if (seal_key) state.index.seal = index_seal(*seal_key, state.index);
    if (auto err = write_organize_state(session, state, started_at)) return lumivor::fail(organize_fail(session, state, started_at, *err));
    if (fault_injected("index_save"))
        return lumivor::fail(organize_fail(session, state, started_at, "故障注入：索引写入失败"));
    // write_file_atomic flushes the file and its folder before it returns, so the index is on the disk
    // before the cleanup below removes a single product.
    if (auto ec = write_document_atomic(session / kIndexFileName, [&](TextOut& t) { write_index_text(t, state.index); }))
        return lumivor::fail(organize_fail(session, state, started_at, fmt::format("写 index.json 失败: {}", lumivor::error_text(ec))));
    auto back = read_back_index(session);
    if (!back) return lumivor::fail(organize_fail(session, state, started_at, back.error()));
    if (back->entries != state.index.entries.size())
        return lumivor::fail(organize_fail(session, state, started_at,
                                           fmt::format("索引写进去 {} 条、读回来 {} 条，对不上", state.index.entries.size(),
                                                       back->entries)));
    if (index_digest(state.index) != back->digest)
        return lumivor::fail(organize_fail(session, state, started_at,
                                           "索引读回来和写进去的内容不一致，本次不清理产物"));
    if (fault_injected("report"))
        return lumivor::fail(organize_fail(session, state, started_at, "故障注入：预览报告写入失败"));
    if (auto err = organize_build_views(ctx, state.index.entries, state.unrecoverable_rels))
        return lumivor::fail(organize_fail(session, state, started_at, *err));
    if (fault_injected("kill_before_cleanup")) fault_exit("故障注入：清理前强退");

    const CleanupCounts cleanup = organize_cleanup_products(session, state.index.entries);
    state.cleaned += cleanup.cleaned;
    state.leftover = cleanup.leftover;
    state.unknown = cleanup.unknown;
    if (fault_injected("kill_after_cleanup")) fault_exit("故障注入：清理后强退");

    if (auto err = organize_finish(session, state, started_at)) return lumivor::fail(*err);
    std::string summary = fmt::format("整理：验证通过 {} 条、不可恢复 {} 条、待重试 {} 条；清理产物 {}", state.verified,
                                      state.unrecoverable, state.pending, state.cleaned);
    if (state.leftover != 0) summary += fmt::format("，{} 个没删掉", state.leftover);
    if (state.kept_copies != 0) summary += fmt::format("；保留副本 {} 个", state.kept_copies);
    out_line(summary);
    return state;
}

// Sorts the list by rel, keeping the order of equal rels. The walk lists recovered.2 before
// recovered.10, so a session of more than nine carving folders is never in rel order; a stable sort
// would borrow half the list's size again for its merges, so the order is worked out on positions and
// the records moved into it in place.
void sort_by_rel(std::vector<PreviewFile>& files) {
    const auto by_rel = [](const PreviewFile& a, const PreviewFile& b) { return a.rel < b.rel; };
    if (std::is_sorted(files.begin(), files.end(), by_rel)) return;
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int c = files[a].rel.compare(files[b].rel);
        return c != 0 ? c < 0 : a < b;
    });
    // Place k takes the record from order[k]; each cycle of that permutation is followed once.
    for (size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        PreviewFile held = std::move(files[start]);
        size_t at = start;
        while (order[at] != start) {
            const size_t from = order[at];
            files[at] = std::move(files[from]);
            order[at] = at;
            at = from;
        }
        files[at] = std::move(held);
        order[at] = at;
    }
}

}  // namespace

std::unique_ptr<CardAhead> open_card_ahead(const fs::path& session) {
    platform::ActingAsUser as_user(platform::invoking_user());
    auto ahead = std::make_unique<CardAhead>();
    ahead->seal_key = platform::read_root_key(true);
    if (!is_plain_file(session / "session.json")) return ahead;
    const auto recorded = read_session_json(session);
    if (!recorded) {
        ahead->opened = lumivor::fail(recorded.error());
        return ahead;
    }
    ahead->opened = open_recorded_card(*recorded);
    return ahead;
}

lumivor::Result<OrganizeState> organize_session(const fs::path& session, Products products, PreviewContext& ctx,
                                                CardAhead* card_ahead) {
    auto recorded = read_session_json(session);
    if (!recorded) return lumivor::fail(recorded.error());
    const std::string started_at = lumivor::local_timestamp();

    const platform::RootKey* seal_key = card_ahead && card_ahead->seal_key ? &*card_ahead->seal_key : nullptr;
    auto run = start_run(session, *recorded, started_at, seal_key);
    if (!run) return lumivor::fail(run.error());
    OrganizeState& state = run->state;

    if (products.empty() && (is_plain_file(session / kIndexFileName) || !state.index.entries.empty())) {
        if (auto err = organize_build_views(ctx, state.index.entries, {})) return lumivor::fail(*err);
        if (auto err = organize_finish(session, state, started_at)) return lumivor::fail(*err);
        return std::move(state);
    }

    auto card = open_scanned_card(*recorded, products, card_ahead);
    if (!card) {
        give_rows_back(products, ctx.files);
        return organize_block(session, std::move(state), started_at, card.error());
    }
    const DeviceHandle* dev = card->has_value() ? &**card : nullptr;
    if (dev && !run->proven && !place_products(*dev, products, state.index)) {
        give_rows_back(products, ctx.files);
        return organize_block(session, std::move(state), started_at, std::string(kProductsNotOnCard));
    }

    const uint32_t jobs = ctx.options.jobs != 0 ? ctx.options.jobs : std::max(1u, std::thread::hardware_concurrency());
    judge_products(products, *run, dev, jobs, ctx.files);
    mark_copies_of_earlier(state.index.entries, run->earlier_rels, ctx.files);
    return record_and_clean(session, std::move(state), started_at, ctx, seal_key);
}

// ---------------------------------------------------------------------------------------------------
// Views rebuilt from the index

PreviewFile preview_file_from_entry(const IndexEntry& e, const fs::path& out) {
    PreviewFile f = row_fields_of(e);
    f.type = (e.category == "doc" || e.category == "image" || e.category == "video") ? e.category : "other";
    f.size = e.len;
    f.status = status_from_name(e.status).value_or(FileStatus::unchecked);
    if (!e.thumb.empty() && is_plain_file(out / fs::path(e.thumb))) f.thumb = e.thumb;
    if (e.thumb_source == "image" || e.thumb_source == "shell") f.thumb_source = e.thumb_source;
    return f;
}

std::optional<std::string> organize_build_views(PreviewContext& ctx, const std::vector<IndexEntry>& entries,
                                                const std::vector<std::string>& unrecoverable_rels) {
    std::vector<PreviewFile> files = std::move(ctx.files);
    ctx.files.clear();

    std::unordered_set<std::string> removal(unrecoverable_rels.begin(), unrecoverable_rels.end());
    for (const auto& e : entries)
        if (!indexed(e)) removal.insert(e.rel);
    if (!files.empty() && !removal.empty())
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const PreviewFile& f) { return removal.count(f.rel) != 0; }),
                    files.end());

    if (!unrecoverable_rels.empty() || !entries.empty()) {
        // The lookup names the listed rels in place, so the entries whose products are gone join the
        // list only once it is done with.
        std::vector<const IndexEntry*> gone;
        {
            std::unordered_set<std::string_view> present;
            present.reserve(files.size());
            for (const auto& f : files) present.insert(f.rel);
            for (const auto& e : entries)
                if (indexed(e) && !present.count(e.rel)) gone.push_back(&e);
        }
        files.reserve(files.size() + gone.size());
        for (const IndexEntry* e : gone) files.push_back(preview_file_from_entry(*e, ctx.out));
        sort_by_rel(files);
    }

    const CleanCounts counts = count_clean_view(files);
    if (auto ec = write_document_atomic(ctx.report_path, [&](TextOut& t) {
            write_preview_report(t, ctx.options, ctx.dir, ctx.out, files, counts);
        }))
        return fmt::format("写报告失败 {}: {}", ctx.report_path.string(), lumivor::error_text(ec));
    ctx.clean_counts = counts;
    ctx.files = std::move(files);
    ctx.report_written = true;
    return std::nullopt;
}

}  // namespace salvor
