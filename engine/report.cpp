/*
 * Builds the preview report as a single JSON string and returns it, leaving the writing to the
 * caller. Counters are gathered in a first loop over the files, since the summary comes ahead of
 * the rows that a second loop appends. The small helpers at the top decide how a value looks in
 * JSON: escaped text, null for an absent one, bare true or false. Apart from the timestamp taken
 * while building, the text depends on the arguments alone.
 */
#include "engine/report.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/jsonutil.h"

namespace salvor {

namespace {

// utf8_lossy has to run first, so that the escaping works on whole characters and not on stray
// bytes. Quotes are left to the caller.
std::string esc(std::string_view text) { return json_escape(utf8_lossy(text)); }

// Gives a finished JSON value, either quoted text or the bare word null, so the row format below
// puts no quotes around its placeholders.
std::string str_or_null(const std::optional<std::string>& text) {
    return text ? fmt::format("\"{}\"", esc(*text)) : "null";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Saturating addition: UINT64_MAX - a is the room left, and a larger b yields the cap. A total
// that is too big therefore stays at the maximum instead of starting again near zero.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

std::string write_preview_report(const PreviewOptions& options, const std::filesystem::path& source_dir,
                                 const std::filesystem::path& output_dir, const std::vector<PreviewFile>& files,
                                 const CleanCounts& counts) {
    uint64_t total_bytes = 0, images_checked = 0, images_complete = 0, thumbs = 0;
    uint64_t tried = 0, ok = 0, reused = 0, confirmed = 0, possible = 0;
    // One counter for each FileStatus value, used as the index. The order of the summary lines
    // from complete to unchecked must match the order of the enum.
    uint64_t by_status[7] = {};
    for (const auto& f : files) {
        total_bytes = add_capped(total_bytes, f.size);
        const auto s = static_cast<size_t>(f.status);
        if (s < 7) ++by_status[s];
        if (f.type == "image") {
            // Images left unchecked are not part of images_checked, so that counter can be lower
            // than the number of images in the list.
            if (f.status != FileStatus::unchecked) ++images_checked;
            if (f.status == FileStatus::complete || f.status == FileStatus::struct_complete) ++images_complete;
        }
        if (f.thumb) ++thumbs;
        tried += f.video_thumb_tried;
        ok += f.video_thumb_ok;
        reused += f.video_thumb_reused;
        // tier_name can return nothing; such a file is in total but in neither tier, so confirmed
        // and possible need not add up to total.
        if (const auto t = tier_name(f)) {
            if (*t == "confirmed") ++confirmed;
            else if (*t == "possible") ++possible;
        }
    }
    // The comparison guards the unsigned subtraction: 4 tried and 1 ok give 3, while ok above
    // tried gives 0 and not a wrapped value.
    const uint64_t failed = tried > ok ? tried - ok : 0;
    // The sentence appears only when videos were tried and none gave a picture. It carries its own
    // quotes because the other outcome is a bare null.
    const std::string note =
        tried > 0 && ok == 0
            ? fmt::format("\"{}\"", json_escape(fmt::format("有 {} 个视频这次没读出画面，不代表不能恢复", tried)))
            : "null";

    std::string t;
    // A starting size to spare repeated reallocation, not a limit: 1000 files reserve 401024
    // bytes, and longer rows simply make the string grow.
    t.reserve(1024 + files.size() * 400);
    t += "{\n";
    t += "  \"tool\": \"salvor\",\n";
    t += "  \"kind\": \"preview-report\",\n";
    t += fmt::format("  \"generated_at\": \"{}\",\n", engine_timestamp());
    t += fmt::format("  \"source_dir\": \"{}\",\n", esc(source_dir.string()));
    t += fmt::format("  \"output_dir\": \"{}\",\n", esc(output_dir.string()));
    t += fmt::format("  \"thumbs_enabled\": {},\n", flag(!options.no_thumbs));
    t += fmt::format("  \"thumbs_dir\": {},\n", options.no_thumbs ? "null" : "\"thumbs\"");
    t += fmt::format("  \"thumb_max_side\": {},\n", options.thumb_size);
    t += fmt::format("  \"thumb_quality\": {},\n", options.quality);
    t += "  \"summary\": {\n";
    t += fmt::format("    \"total\": {},\n", files.size());
    t += fmt::format("    \"total_bytes\": {},\n", total_bytes);
    t += fmt::format("    \"complete\": {},\n", by_status[0]);
    t += fmt::format("    \"struct_complete\": {},\n", by_status[1]);
    t += fmt::format("    \"truncated\": {},\n", by_status[2]);
    t += fmt::format("    \"damaged\": {},\n", by_status[3]);
    t += fmt::format("    \"empty\": {},\n", by_status[4]);
    t += fmt::format("    \"unchecked\": {},\n", by_status[5]);
    t += fmt::format("    \"images_checked\": {},\n", images_checked);
    t += fmt::format("    \"images_complete\": {},\n", images_complete);
    t += fmt::format("    \"thumbs_generated\": {},\n", thumbs);
    t += fmt::format("    \"video_thumbs_tried\": {},\n", tried);
    t += fmt::format("    \"video_thumbs_ok\": {},\n", ok);
    t += fmt::format("    \"video_thumbs_reused\": {},\n", reused);
    t += fmt::format("    \"video_thumbs_failed\": {},\n", failed);
    t += fmt::format("    \"video_thumb_note\": {},\n", note);
    t += fmt::format("    \"cleaned_total\": {},\n", counts.clean);
    // Doubled braces come out of fmt as single ones. The lines appended without fmt::format carry
    // plain braces.
    t += fmt::format("    \"cleaned_by_reason\": {{\"duplicate\": {}, \"fragment\": {}, \"junk\": {}}},\n",
                     counts.duplicate, counts.fragment, counts.junk);
    t += fmt::format("    \"tiers\": {{\"confirmed\": {}, \"possible\": {}}}\n", confirmed, possible);
    t += "  },\n";
    t += "  \"files\": [\n";
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto tier = tier_name(f);
        // Seventeen placeholders take seventeen arguments in the same order. Numbers, flags and
        // the values that may be null stand without quotes here, while escaped texts get theirs
        // from the format string.
        t += fmt::format(
            "    {{\"name\": \"{}\", \"rel\": \"{}\", \"type\": \"{}\", \"ext\": \"{}\", \"size\": {}, "
            "\"width\": {}, \"height\": {}, \"status\": \"{}\", \"status_text\": \"{}\", \"decoded\": {}, "
            "\"thumb\": {}, \"thumb_source\": {}, \"junk\": {}, \"junk_reason\": \"{}\", \"duplicate_of\": {}, "
            "\"tier\": {}, \"detail\": \"{}\"}}",
            esc(f.name), esc(f.rel), esc(f.type), esc(f.ext), f.size, f.width, f.height, status_name(f.status),
            status_text(f.status), flag(f.decoded), str_or_null(f.thumb), str_or_null(f.thumb_source),
            flag(f.junk), esc(f.junk_reason), str_or_null(f.duplicate_of),
            tier ? fmt::format("\"{}\"", *tier) : std::string("null"), esc(f.detail));
        // Each row but the last ends in a comma, so the array parses for one file as well as for
        // many.
        t += i + 1 < files.size() ? ",\n" : "\n";
    }
    t += "  ]\n";
    t += "}\n";
    return t;
}

}  // namespace salvor
