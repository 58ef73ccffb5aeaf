#include "engine/cli/main.h"

#include <cstdio>
#include <string_view>

#include "base/exitcodes.h"
#include "engine/card/device.h"
#include "engine/card/sha256.h"
#include "engine/export/export.h"
#include "engine/organize/organize.h"
#include "engine/organize/preview.h"
#include "engine/scan/scan.h"
#include "platform/asuser.h"
#include "platform/elevation.h"

namespace salvor {

std::string usage_text() {
    static constexpr std::string_view tmpl =
    "用法:\n"
    "  salvor selftest\n"
    "  salvor list [--json]\n"
    "  salvor hash --device <\\\\.\\PhysicalDriveN | 文件> [--expect <hex>]\n"
    "  salvor scan --device <\\\\.\\PhysicalDriveN> [--out <目录>] [选项]\n"
    "  salvor export --session <session目录> --files <all|cleaned|a.jpg,b.png|@清单.txt> --dest <目标目录>\n"
    "  salvor preview --dir <恢复产物目录> [--out <目录>] [选项]\n"
    "  salvor organize-status --session <session目录>\n"
    "\n"
    "scan 选项:\n"
    "  --out <目录>             老行为：直接输出到指定目录（测试用，不建 session）\n"
    "  --sessions-root <目录>   session 根目录（默认 exe 同级 sessions/，可用环境变量 RECOVERY_SESSIONS_ROOT）\n"
    "  --photorec <exe>         PhotoRec 路径（默认 {}）\n"
    "  --verify                 开启只读验证：扫描前后各做一次整盘哈希（默认不做）\n"
    "  --no-hash                （已废弃）与默认行为相同：不哈希\n"
    "  --cancel-after-ms <N>    扫描 N 毫秒后自动取消（验证取消链路）\n"
    "  --cancel-file <路径>     该文件一旦出现就优雅取消（GUI 用；不依赖控制台事件）\n"
    "  --timeout-sec <N>        最长等待秒数（默认 3600）\n"
    "  --cmd <命令串>           透传给 PhotoRec /cmd（默认 search；没写 blocksize 时补上卡的簇大小）\n"
    "  --fallback-after-sec <N> 连续 N 秒拿不到精确进度就降级为估算（默认 5）\n"
    "  --simulate-parse-fail    测试用：强制关闭屏幕解析，验证降级链路\n"
    "  --live-preview           扫描中实时预览：边扫边给已落盘文件出缩略图（写 engine/live.jsonl）\n"
    "  --live-rate <N>          实时预览每秒最多解码几张（默认 3，限速为了保证扫描 IO 优先）\n"
    "\n"
    "export 说明:\n"
    "  --files all      导出全部（兼容老用法）\n"
    "  --files cleaned  只导出清理视图里的文件（跳过 重复/无效碎片/垃圾），数量与 preview 的 cleaned_total 一致\n"
    "  目标与源设备在同一块物理盘时会被硬阻断（退出码 3）；空间不足拒绝（退出码 4）；\n"
    "  导出后逐文件 SHA-256 校验，有文件不一致则退出码 1。\n"
    "\n"
    "preview 选项:\n"
    "  --dir <目录>             恢复产物目录（M1 的 recovered.N，或 M2 的 session 目录——自动取 recovered/）\n"
    "  --out <目录>             report + 缩略图的输出目录（默认：普通目录写回原地，session 写回 session 根）\n"
    "  --no-thumbs              只判定完整性，不生成缩略图（也不做解码验证）\n"
    "  --thumb-size <N>         缩略图最长边像素（默认 256，范围 32-1024）\n"
    "  --quality <N>            缩略图 JPEG 质量（默认 80）\n"
    "  --max-files <N>          只处理前 N 个文件（调试用）\n"
    "  --jobs <N>               同时核对卡上产物、判定和出缩略图的工作线程数（默认：CPU 核数；结果与 1 个线程时完全相同）\n"
    "\n"
    "preview 说明:\n"
    "  逐文件判定 完整/截断/损坏（图片）、结构完整/损坏（zip 系、mp4 系）、无效碎片（mpg 缺 sequence 头 / mp4 缺 moov），\n"
    "  输出 preview-report.json；图片除结构校验外还会真解一次，解不开的一律不标「完整」。\n"
    "  另附清理视图：SHA-256 精确去重、无效碎片、确证垃圾，结果写进 summary.cleaned_total 与每文件的\n"
    "  duplicate_of / status=fragment / junk 字段——只打标记，不删磁盘上任何文件。\n";
    std::string text(tmpl);
    text.replace(text.find("{}"), 2, default_photorec_path());
    return text;
}

namespace {

// Whom a verb works as when the engine runs as root for a user (her helper started it through pkexec,
// which names her in PKEXEC_UID). This table is the one place that decides it; the dispatcher sets it
// up before the verb reads its first argument, so no option of hers is ever looked at with root's rights.
// Run by hand (as root without a user, or as anyone else) every verb runs as whoever started it.
//
// A new verb, or a new option of an old one, takes the narrowest mode that does its work:
// - Her: her file-system identity throughout, and nothing in the verb can take root's back (the
//   operations of platform/rootrights.h work as her). For verbs that read and write only in her folders.
// - CardAsRoot: her identity throughout, the kernel judging every path of hers as it would for her; root's
//   rights come back only for the named operations of platform/rootrights.h (opening the card she chose,
//   root's own key, identifying the disks: the list's, a save place's); the scan's PhotoRec runs as her. A path an option names is reached as her before root
//   uses anything behind it; a value of hers never picks what root reads.
// - HerForGood: root given up for good (every id of the process hers) before the verb starts; for verbs
//   that need no rights of root's at all. A verb that must open its card first and then decode what she
//   could have written (the preview) is CardAsRoot and gives root up itself once the card is open.
enum class RunsAs { Her, CardAsRoot, HerForGood };

struct Subcommand {
    std::string_view word;
    int (*handler)(const Args&);
    RunsAs runs_as;
};

constexpr Subcommand kSubcommands[] = {
    {"selftest", cmd_selftest, RunsAs::HerForGood},
    {"hash", cmd_hash, RunsAs::CardAsRoot},
    {"scan", cmd_scan, RunsAs::CardAsRoot},
    {"list", cmd_list, RunsAs::CardAsRoot},
    {"preview", cmd_preview, RunsAs::CardAsRoot},
    {"organize-status", cmd_organize_status, RunsAs::Her},
    {"export", cmd_export, RunsAs::CardAsRoot},
};

int run_as_table_says(const Subcommand& sub, const Args& args) {
    const auto user = platform::invoking_user();
    if (sub.runs_as == RunsAs::HerForGood) {
        if (user) platform::become_user_for_good(*user);
        return sub.handler(args);
    }
    const platform::ActingAsUser as_her(
        user, sub.runs_as == RunsAs::Her ? platform::RootBack::never : platform::RootBack::for_the_card);
    return sub.handler(args);
}

}  // namespace

int salvor_main(const Args& args) {
    if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
        std::fputs(usage_text().c_str(), stderr);
        return lumivor::kExitDone;
    }
    const Args rest(args.begin() + 1, args.end());
    for (const auto& sub : kSubcommands)
        if (args[0] == sub.word) return run_as_table_says(sub, rest);
    std::fprintf(stderr, "未知子命令: %s\n", args[0].c_str());
    std::fputs(usage_text().c_str(), stderr);
    return lumivor::kExitUsage;
}

}  // namespace salvor
