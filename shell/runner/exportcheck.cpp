/*
 * Asks the engine whether a recovery could go ahead, in two runs: the organize status of the
 * session first, then an export with --dry-run fed through a list file. A refusal still comes back
 * as a JSON object with "ok" false and a "kind" that tells its class. A selection that cannot be
 * listed, or a dry run without a readable verdict, comes back as an error text instead.
 */
#include "shell/runner/exportcheck.h"

#include "base/errortext.h"
#include "base/utf8.h"
#include "shell/runner/listfile.h"
#include "shell/runner/preview.h"

namespace shell {

std::string format_recheck_parse_error(const std::exception& e) { return "复核结果解析失败：" + json_error_text(e); }

lumivor::Result<nlohmann::json> check_recover_body(const std::string& engine, const std::string& session,
                                                   const std::string& dest, const std::vector<std::string>& files,
                                                   EngineRegistry* registry) {
    using A = lumivor::Result<nlohmann::json>;
    const lumivor::Result<OrganizeStatus> status = engine_organize_status(engine, session, registry);
    // A status query that fails is answered like an unfinished session, with its error under
    // "detail", so the caller gets an object here too.
    if (!status.ok())
        return A({{"ok", false}, {"kind", "organize"}, {"message", "扫描结果尚未整理完成。"}, {"detail", status.error()}});
    if (!status->ok) {
        if (status->phase == "blocked")
            return A({{"ok", false}, {"kind", "card"}, {"message", "请插回本次扫描的存储卡。"}, {"phase", "blocked"}});
        return A(
            {{"ok", false}, {"kind", "organize"}, {"message", "扫描结果尚未整理完成。"}, {"phase", status->phase}});
    }
    if (files.empty()) return lumivor::fail("还没勾选要恢复的文件");
    if (auto bad = unwritable_name(files)) return lumivor::fail(unwritable_name_text(*bad));

    std::string write_error;
    // The file is removed when this object goes, so it has to stay in scope until the engine run
    // below has ended.
    const ListFile list = ListFile::write("lumivor-check", files, write_error);
    if (!write_error.empty()) return lumivor::fail("写复核清单失败：" + write_error);

    const CompletedRun run = run_engine_to_end(
        engine, {"export", "--session", session, "--files", "@" + list.path(), "--dest", dest, "--dry-run"}, -1,
        registry);
    if (run.spawn_error != 0) return lumivor::fail("启动复核失败：" + lumivor::error_text(run.spawn_error));
    const std::optional<std::string> line = verdict_line(run.out);
    if (!line) {
        const std::string err(lumivor::trim_unicode(run.err));
        return lumivor::fail("复核没有返回结论：" + (err.empty() ? std::string("引擎无输出") : err));
    }
    nlohmann::json verdict;
    try {
        verdict = nlohmann::json::parse(*line);
    } catch (const std::exception& e) {
        return lumivor::fail(format_recheck_parse_error(e));
    }
    // Only a boolean true passes: {"ok": "true"} or an array falls through to the refusal below.
    if (verdict.is_object() && verdict.contains("ok") && verdict["ok"].is_boolean() && verdict["ok"].get<bool>()) {
        verdict["kind"] = "ok";
        return verdict;
    }
    const bool object = verdict.is_object();
    // A refusal without a textual class counts as "target".
    const nlohmann::json kind = object && verdict.contains("kind") && verdict["kind"].is_string() ? verdict["kind"] : "target";
    const nlohmann::json message = object && verdict.contains("error") && verdict["error"].is_string()
                                       ? verdict["error"]
                                       : nlohmann::json("这个位置现在没法恢复，换一个再试");
    return A({{"ok", false}, {"kind", kind}, {"message", message}});
}

}  // namespace shell
