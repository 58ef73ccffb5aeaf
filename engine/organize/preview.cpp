#include "engine/organize/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/decimal.h"
#include "base/errortext.h"
#include "base/exitcodes.h"
#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/base/console.h"
#include "engine/card/index.h"
#include "engine/card/session.h"
#include "engine/card/sessionlock.h"
#include "engine/judge/thumbs.h"
#include "engine/organize/cleanview.h"
#include "engine/organize/report.h"
#include "platform/asuser.h"
#include "platform/elevation.h"
#include "platform/exportfs.h"
#include "platform/files.h"
#include "platform/process.h"

namespace salvor {

namespace fs = std::filesystem;

namespace {

// Metadata with links followed says "file".
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Whether `dir` holds a session: its session.json is there, as anything at all. One that is no plain
// file (a FIFO, a link, a folder) makes the folder no folder of finds either; read as one, the session's
// own files would be listed over its report. The error is the sentence that refuses it.
lumivor::Result<bool> holds_session(const fs::path& dir) {
    const fs::path record = dir / "session.json";
    const auto info = platform::entry_info(record.string());
    if (!info.exists) return false;
    if (!info.regular)
        return lumivor::fail(fmt::format("这个文件夹里的会话记录 {} 不是普通文件（可能被换成了别的东西），没法确定它是不是一次扫描，"
                                         "没有预览，原来的预览结果也没有动。",
                                         record.string()));
    return true;
}

// index.json as the engine leaves it, looked at before an earlier result is reused: a plain file, not a
// link, no larger than any index the engine writes. Nothing when there is none or it is such a file;
// else the sentence that refuses the session. A result reused beside anything else would be shown and
// exported from as if that index had been checked.
std::optional<std::string> index_refusal(const fs::path& dir) {
    const fs::path index = dir / kIndexFileName;
    const auto info = platform::entry_info(index.string());
    if (!info.exists) return std::nullopt;
    if (!info.regular)
        return fmt::format("这个会话的索引 {} 不是普通文件（可能被换成了链接或别的东西），不是本程序写的，没有读它，"
                           "原来的预览结果也没有动。请重新扫描这张卡。",
                           index.string());
    if (info.size > kMaxIndexBytes)
        return fmt::format("这个会话的索引 {} 比本程序为任何一张卡写出的索引都大（超过 {}），不是本程序写的，没有读它，"
                           "原来的预览结果也没有动。请重新扫描这张卡。",
                           index.string(), human_size(kMaxIndexBytes));
    return std::nullopt;
}

// Path equality component by component, ignoring a trailing separator.
fs::path comparable(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

std::string_view status_mark(FileStatus s) {
    switch (s) {
    case FileStatus::complete:
    case FileStatus::struct_complete: return "✓";
    case FileStatus::truncated: return "⚠";
    case FileStatus::damaged: return "✗";
    case FileStatus::fragment: return "≈";
    default: return "·";
    }
}

std::string thumb_rel(const std::string& rel) { return "thumbs/" + rel + ".jpg"; }

bool organized(const lumivor::Result<OrganizeStateView>& state) { return state && state->ok; }

// What all threads together may keep in the heap's per-thread caches while pictures are checked.
constexpr size_t kThreadCacheBytes = 8u << 20;

// More workers than this gain nothing on any machine the engine runs on.
constexpr uint64_t kMaxJobs = 256;

uint32_t worker_count(const PreviewOptions& options, size_t files) {
    uint32_t jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<uint32_t>(std::clamp<uint64_t>(files, 1, jobs));
}

// The verdict of every walked file, in walk order, from workers that each take the next file in turn.
// A verdict depends on its file alone, so the list is the same for any number of workers.
std::vector<PreviewFile> check_all(const std::vector<WalkEntry>& walked, const ThumbPlace& out,
                                   const PreviewOptions& options, const fs::path& live_dir) {
    std::error_code ec;
    const bool live_exists = fs::is_directory(live_dir, ec);
    std::vector<PreviewFile> files(walked.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < walked.size(); i = next++)
            files[i] = check_file_integrity(fs::path(walked[i].path), walked[i].rel, out, options, live_dir, live_exists);
    };
    const uint32_t jobs = worker_count(options, walked.size());
    if (jobs > 1) decode_side_by_side();
    // The picture library keeps the helper threads it starts for every save for good, and each of them
    // keeps what was freed on it: left at the heap's default, those caches held about 21 MB of the
    // preview's peak whatever the card's size, for about 1 % of its CPU.
    platform::bound_thread_caches(kThreadCacheBytes);
    {
        std::vector<std::jthread> workers;
        for (uint32_t k = 1; k < jobs; ++k) workers.emplace_back(work);
        work();
    }
    // What the decoders freed goes back before the organize step builds its records on top of it.
    platform::return_freed_heap();
    return files;
}

}  // namespace

PreviewArgs parse_preview_args(const Args& args) {
    PreviewArgs r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        const std::string value = has_value ? args[i + 1] : std::string();
        if (a == "--dir" || a == "--session") {
            r.has_dir = has_value;
            r.options.dir = has_value ? fs::path(value) : fs::path();
        } else if (a == "--out") {
            if (has_value)
                r.options.out = fs::path(value);
            else
                r.options.out.reset();
        } else if (a == "--thumb-size") {
            if (auto n = has_value ? lumivor::parse_decimal(value, true, UINT32_MAX) : std::nullopt)
                r.options.thumb_size = static_cast<uint32_t>(std::clamp<uint64_t>(*n < 33 ? 32 : *n, 32, 1024));
        } else if (a == "--quality") {
            if (auto n = has_value ? lumivor::parse_decimal(value, true, UINT32_MAX) : std::nullopt)
                r.options.quality = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, 100));
        } else if (a == "--jobs") {
            if (auto n = has_value ? lumivor::parse_decimal(value, true, kMaxJobs) : std::nullopt)
                r.options.jobs = static_cast<uint32_t>(std::max<uint64_t>(*n, 1));
        } else if (a == "--max-files") {
            r.options.max_files = has_value ? lumivor::parse_decimal(value, true) : std::nullopt;
        } else if (a == "--no-thumbs") {
            r.options.no_thumbs = true;
            continue;
        } else if (a == "--keep-products") {
            r.options.keep_products = true;
            continue;
        } else {
            r.unknown = a;
            return r;
        }
        ++i;  // the value, whatever it is, belongs to the option
    }
    return r;
}

std::optional<std::string> preview_walk(const fs::path& root, const fs::path& folder, const fs::path& skip_folder,
                                        const fs::path& skip_file, std::vector<WalkEntry>& list) {
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fmt::format("读目录失败 {}: {}", folder.string(), lumivor::error_text(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());

    const fs::path skip_dir = comparable(skip_folder), skip = comparable(skip_file);
    for (const auto& p : paths) {
        std::error_code sec;
        // Links are passed over, to files as to folders: one planted in a carving folder would have the
        // engine (running as root) read, thumbnail and compare whatever it points to.
        const fs::file_status st = fs::symlink_status(p, sec);
        if (sec || fs::is_symlink(st)) continue;
        if (fs::is_directory(st)) {
            if (comparable(p) == skip_dir) continue;
            if (auto err = preview_walk(root, p, skip_folder, skip_file, list)) return err;
        } else if (fs::is_regular_file(st)) {
            if (comparable(p) == skip) continue;
            const fs::path relative = p.lexically_relative(root);
            const bool under_root = !relative.empty() && *relative.begin() != "..";
            list.push_back({lumivor::utf8_lossy((under_root ? relative : p).generic_string()), p.string()});
        }
    }
    return std::nullopt;
}

Products organize_inputs_from_preview(std::vector<PreviewFile> files, const fs::path& dir,
                                      std::vector<std::string> paths) {
    Products products;
    products.entries.reserve(files.size());
    products.paths.reserve(files.size());
    products.rows.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        PreviewFile& f = files[i];
        IndexEntry e;
        e.status = std::string(status_name(f.status));
        e.tier = std::string(tier_name(f).value_or(""));
        e.cleaned = in_clean_view(f);
        e.sector = product_sector_of(f.name).value_or(0);
        e.len = f.size;
        e.width = f.width;
        e.height = f.height;
        e.decoded = f.decoded;
        e.junk = f.junk;
        std::string path = paths.size() == files.size() ? std::move(paths[i]) : (dir / fs::path(f.rel)).string();
        e.rel = std::move(f.rel);
        e.name = std::move(f.name);
        e.kind = std::move(f.ext);
        e.category = std::move(f.type);
        e.detail = std::move(f.detail);
        e.junk_reason = std::move(f.junk_reason);
        e.thumb = std::move(f.thumb).value_or("");
        e.thumb_source = std::move(f.thumb_source).value_or("");
        e.dup_of = std::move(f.duplicate_of).value_or("");
        products.rows.push_back({f.size, f.status, f.video_thumb_tried, f.video_thumb_ok, f.video_thumb_reused});
        products.add(std::move(e), std::move(path));
    }
    return products;
}

void remove_reserve(const fs::path& session) {
    const fs::path reserve = session / "reserve.bin";
    const auto info = platform::entry_info(reserve.string());
    if (info.regular && info.size > 0) return;
    if (!info.exists) return;
    std::error_code ec;
    fs::remove(reserve, ec);
}

lumivor::Result<PreviewRun> preview_core(const PreviewOptions& options, CardAhead* card_ahead) {
    const fs::path& dir = options.dir;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return lumivor::fail(fmt::format("目录不存在：{}", dir.string()));
    if (!fs::is_directory(dir, ec)) return lumivor::fail(fmt::format("不是目录：{}", dir.string()));

    const auto holds = holds_session(dir);
    if (!holds) return lumivor::fail(holds.error());
    const bool session_mode = *holds;
    bool organize = false;
    if (session_mode && !options.keep_products) {
        const auto recorded = read_session_json(dir);
        if (!recorded) return lumivor::fail(recorded.error());
        organize = recorded->organize_flow || is_file(dir / kIndexFileName);
    }

    // A session's files are in its carving folders only; one without any (nothing was carved) has
    // nothing to list, and its own files (session.json, the reserve) are no finds.
    std::vector<fs::path> inputs;
    if (session_mode)
        inputs = find_recovered_dirs(dir);
    else
        inputs.push_back(dir);

    PreviewRun run;
    run.dir = dir;
    run.out = options.out.value_or(dir);
    run.report_path = run.out / "preview-report.json";

    if (session_mode) {
        const uint64_t freed = shrink_reserve(dir, UINT64_MAX);
        if (freed > 0) out_line(fmt::format("释放收尾预留: {}", human_size(freed)));
    }

    fs::create_directories(run.out, ec);
    if (ec) return lumivor::fail(fmt::format("创建输出目录失败 {}: {}", run.out.string(), lumivor::error_text(ec)));
    // Thumbnails are written beneath this handle of the output folder, never through a link in it.
    auto out_folder = std::make_shared<platform::Fd>();
    if (int err = platform::open_folder(run.out.string(), *out_folder))
        return lumivor::fail(fmt::format("创建输出目录失败 {}: {}", run.out.string(), lumivor::error_text(err)));
    const ThumbPlace out_place(out_folder, "");
    const fs::path thumbs = run.out / "thumbs";
    if (!options.no_thumbs) {
        platform::Fd thumbs_folder;
        if (int err = platform::open_folder_beneath(out_folder->get(), "thumbs", true, thumbs_folder))
            return lumivor::fail(fmt::format("创建缩略图目录失败 {}: {}", thumbs.string(), lumivor::error_text(err)));
    }

    std::vector<WalkEntry> walked;
    const fs::path skip_folder = comparable(run.out) == comparable(dir) ? thumbs : run.out;
    for (const auto& input : inputs)
        if (auto err = preview_walk(dir, input, skip_folder, run.report_path, walked)) return lumivor::fail(*err);
    if (options.max_files && walked.size() > *options.max_files) walked.resize(static_cast<size_t>(*options.max_files));

    run.files = check_all(walked, out_place, options, dir / "thumbs-live");
    std::vector<std::string> paths;
    paths.reserve(walked.size());
    for (auto& w : walked) paths.push_back(std::move(w.path));
    walked = {};

    // A frame grabber that failed for every video may only have been busy; one more try for each after a
    // pause, unless at least one video already got its picture.
    const bool any_tried = std::any_of(run.files.begin(), run.files.end(),
                                       [](const PreviewFile& f) { return f.video_thumb_tried; });
    const bool any_ok = std::any_of(run.files.begin(), run.files.end(),
                                    [](const PreviewFile& f) { return f.video_thumb_ok; });
    if (any_tried && !any_ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        for (size_t i = 0; i < run.files.size(); ++i) {
            PreviewFile& f = run.files[i];
            if (!f.video_thumb_tried || f.video_thumb_ok) continue;
            auto r = thumbnail_from_shell(paths[i], out_place.below(thumb_rel(f.rel)), options.thumb_size,
                                          options.quality);
            if (!r) continue;
            f.thumb = thumb_rel(f.rel);
            f.thumb_source = "shell";
            f.video_thumb_ok = true;
            f.detail = fmt::format("{}；整批重试时取到了画面预览", f.detail);
        }
    }

    mark_duplicates_and_junk(run.files, dir, paths);

    std::optional<OrganizeState> organized;
    bool report_written = false;
    if (organize) {
        Products products = organize_inputs_from_preview(std::move(run.files), dir, std::move(paths));
        run.files = {};
        // The rows' records are gone now that their texts live in the products.
        platform::return_freed_heap();
        PreviewContext ctx;
        ctx.out = run.out;
        ctx.options = options;
        ctx.dir = dir;
        ctx.report_path = run.report_path;
        auto state = organize_session(dir, std::move(products), ctx, card_ahead);
        if (!state) {
            out_line(fmt::format("整理失败：{}", state.error()));
            return lumivor::fail(fmt::format("整理失败：{}", state.error()));
        }
        organized = std::move(*state);
        // The index is on the disk and the organize step's report written: only the counters are left
        // to print, and the summary is built where the entries were.
        organized->index.entries = {};
        organized->unrecoverable_rels = {};
        platform::return_freed_heap();
        run.files = std::move(ctx.files);
        run.counts = ctx.clean_counts ? *ctx.clean_counts : count_clean_view(run.files);
        report_written = ctx.report_written;
    } else {
        run.counts = count_clean_view(run.files);
    }

    if (!report_written) {
        if (auto werr = write_document_atomic(run.report_path, [&](TextOut& t) {
                write_preview_report(t, options, dir, run.out, run.files, run.counts);
            }))
            return lumivor::fail(fmt::format("写报告失败 {}: {}", run.report_path.string(), lumivor::error_text(werr)));
    }
    if (session_mode) remove_reserve(dir);
    if (organized)
        out_line(fmt::format("整理状态: {}（验证 {} / 不可恢复 {} / 待重试 {}）", phase_name(organized->phase),
                             organized->verified, organized->unrecoverable, organized->pending));
    return run;
}

std::string preview_summary(const PreviewRun& run, const PreviewOptions& options) {
    std::string out;
    auto line = [&](const std::string& s) {
        out += s;
        out += '\n';
    };
    line(fmt::format("输入目录 : {}", shown_name(run.dir.string())));
    line(fmt::format("输出目录 : {}", shown_name(run.out.string())));
    if (options.no_thumbs)
        line("缩略图   : 未启用（--no-thumbs）");
    else
        line(fmt::format("缩略图   : 最长边 {}px / JPEG q{} → {}", options.thumb_size, options.quality,
                         shown_name((run.out / "thumbs").string())));
    line("");

    uint64_t bytes = 0, thumbs = 0, confirmed = 0, possible = 0;
    uint64_t by_status[7] = {};
    for (const auto& f : run.files) {
        bytes += f.size;
        if (f.thumb) ++thumbs;
        const auto tier = tier_name(f);
        if (tier == "confirmed") ++confirmed;
        if (tier == "possible") ++possible;
        ++by_status[static_cast<size_t>(f.status) < 7 ? static_cast<size_t>(f.status) : 5];
        const std::string dims =
            f.width != 0 && f.height != 0 ? fmt::format("{}×{}", f.width, f.height) : std::string("-");
        line(fmt::format("  {} {} {:>10}  {} {} {}", status_mark(f.status), lumivor::pad_chars(shown_name(f.name), 24),
                         human_size(f.size), lumivor::pad_chars(dims, 11), lumivor::pad_chars(status_text(f.status), 8),
                         shown_name(f.thumb.value_or(""))));
    }
    line("");
    const CleanCounts& c = run.counts;
    line(fmt::format("合计 {} 个文件，{}；清理后 {} 个（去重 {} ｜ 无效碎片 {} ｜ 垃圾 {}）", run.files.size(),
                     human_size(bytes), c.clean, c.duplicate, c.fragment, c.junk));
    line(fmt::format("分档     : 确定可恢复 {} ｜ 有可能恢复 {}（合计 {} = 清理后总数）", confirmed, possible,
                     confirmed + possible));
    auto n = [&](FileStatus s) { return by_status[static_cast<size_t>(s)]; };
    line(fmt::format("判定明细 : 完整 {} ｜ 结构完整 {} ｜ 截断 {} ｜ 损坏 {} ｜ 无效碎片 {} ｜ 未检查 {} ｜ 空 {}",
                     n(FileStatus::complete), n(FileStatus::struct_complete), n(FileStatus::truncated),
                     n(FileStatus::damaged), n(FileStatus::fragment), n(FileStatus::unchecked), n(FileStatus::empty)));
    line(fmt::format("缩略图 {} 张", thumbs));
    line(fmt::format("清理视图 : 默认只展示清理后的 {} 个；原始 {} 个全部保留在报告里（不删磁盘文件）", c.clean,
                     run.files.size()));
    line(fmt::format("报告: {}", shown_name(run.report_path.string())));
    if (n(FileStatus::truncated) > 0)
        line("提示: 标 ⚠ 的文件数据不完整，预览/恢复后可能只显示一部分内容（不隐瞒）");
    return out;
}

int cmd_preview(const Args& args) {
    const PreviewArgs parsed = parse_preview_args(args);
    if (parsed.unknown) {
        std::fputs(fmt::format("未知参数: {}\n", *parsed.unknown).c_str(), stderr);
        return lumivor::kExitUsage;
    }
    if (!parsed.has_dir) {
        std::fputs("用法: salvor preview --dir <恢复产物目录> [--out <目录>] [--no-thumbs]\n", stderr);
        return lumivor::kExitUsage;
    }
    const PreviewOptions& options = parsed.options;
    const fs::path& dir = options.dir;

    // Elevated for a user, root is needed for the card alone, while the checks and thumbnails read files
    // she could have written for them: the card is opened first, and then the process is hers for good.
    // Every file and folder the step makes in her session is made as her, and what she could not read
    // or change there, this preview cannot either.
    std::unique_ptr<CardAhead> card_ahead;
    if (const auto user = platform::invoking_user()) {
        card_ahead = open_card_ahead(dir);
        platform::become_user_for_good(*user);
    }

    const auto holds = holds_session(dir);
    if (!holds) {
        std::fputs(fmt::format("✗ {}\n", holds.error()).c_str(), stderr);
        return lumivor::kExitFailed;
    }
    // A session is worked on by one process at a time: a second preview waits here and then finds the
    // first one's result; a scan still writing into the session is no input for a preview at all.
    SessionLock lock;
    if (*holds) {
        auto locked = lock_session(dir, SessionUser::Preview);
        if (!locked) {
            std::fputs(fmt::format("✗ {}\n", locked.error()).c_str(), stderr);
            return lumivor::kExitFailed;
        }
        lock = std::move(*locked);
    }

    if (*holds) {
        if (const auto refused = index_refusal(dir)) {
            std::fputs(fmt::format("✗ {}\n", *refused).c_str(), stderr);
            return lumivor::kExitFailed;
        }
    }

    // An organized session whose report is there: nothing to redo and nothing to change.
    if (is_file(dir / kIndexFileName) && is_file(dir / "preview-report.json")) {
        const LeftCounts left = count_products_left(dir);
        if (left.products == 0 && organized(read_organize_state(dir, left))) {
            out_line("=== salvor preview ===");
            out_line(fmt::format("索引会话，预览结果已存在，直接复用：{}", shown_name((dir / "preview-report.json").string())));
            out_line(fmt::format("（产物已消费成索引，不再重跑识别；缩略图在 {}）", shown_name((dir / "thumbs").string())));
            return lumivor::kExitDone;
        }
    }

    out_line("=== salvor preview ===");
    auto run = preview_core(options, card_ahead.get());
    if (!run) {
        std::fputs(fmt::format("✗ {}\n", run.error()).c_str(), stderr);
        return lumivor::kExitFailed;
    }
    std::fputs(preview_summary(*run, options).c_str(), stdout);
    return lumivor::kExitDone;
}

}  // namespace salvor
