/*
 * Turns the outcome of a preview pass into one JSON document, appended piece by piece to the
 * caller's TextOut. The file list is walked twice, because the summary stands before the file rows
 * in the document: the first walk adds up the counters, the second writes a row for each file.
 * Free text from the files and folders passes through esc on its way in. Nothing is kept between
 * calls, and the same options, counts and list serve both halves.
 */
#include "engine/organize/report.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/timestamp.h"
#include "base/utf8.h"
#include "engine/base/jsonutil.h"

namespace salvor {

namespace {

// Broken UTF-8 is replaced before escaping, so json_escape gets valid text. The result has no
// quotes around it; the caller's format string supplies them.
std::string esc(std::string_view text) { return json_escape(lumivor::utf8_lossy(text)); }

// The quotes are part of the result, so a placeholder for it must stand bare. A text that is
// present but empty becomes "", which a reader can tell from null.
std::string str_or_null(const std::optional<std::string>& text) {
    return text ? fmt::format("\"{}\"", esc(*text)) : "null";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Sum that stops at UINT64_MAX instead of wrapping. The test subtracts, so it cannot overflow
// itself: with a at UINT64_MAX - 1 and b at 2, 2 > 1 holds and the cap is returned.
uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

void write_preview_report(TextOut& t, const PreviewOptions& options, const std::filesystem::path& source_dir,
                          const std::filesystem::path& output_dir, const std::vector<PreviewFile>& files,
                          const CleanCounts& counts) {
    uint64_t total_bytes = 0, images_checked = 0, images_complete = 0, thumbs = 0;
    uint64_t tried = 0, ok = 0, reused = 0, confirmed = 0, possible = 0;
    // Indexed by the numeric value of FileStatus. The summary lines below read slots 0 to 5 by
    // position, so reordering the enum would put counts under the wrong names.
    uint64_t by_status[7] = {};
    for (const auto& f : files) {
        total_bytes = add_capped(total_bytes, f.size);
        const auto s = static_cast<size_t>(f.status);
        // A value of 7 or more is left out of the counts rather than written past the array; the
        // file still counts in total.
        if (s < 7) ++by_status[s];
        if (f.type == "image") {
            if (f.status != FileStatus::unchecked) ++images_checked;
            if (f.status == FileStatus::complete || f.status == FileStatus::struct_complete) ++images_complete;
        }
        if (f.thumb) ++thumbs;
        tried += f.video_thumb_tried;
        ok += f.video_thumb_ok;
        reused += f.video_thumb_reused;
        // This t is the tier name and hides the document t inside the if. A file without a tier
        // adds to neither counter.
        if (const auto t = tier_name(f)) {
            if (*t == "confirmed") ++confirmed;
            else if (*t == "possible") ++possible;
        }
    }
    // Kept at 0 when ok exceeds tried, since the unsigned difference would wrap to a huge number.
    // 5 tried and 3 ok give 2.
    const uint64_t failed = tried > ok ? tried - ok : 0;
    // Holds a complete JSON value, quotes included. 3 tried and 0 ok give the sentence with 3 in
    // it; a single success, or no video tried, gives null.
    const std::string note =
        tried > 0 && ok == 0
            ? fmt::format("\"{}\"", json_escape(fmt::format("有 {} 个视频这次没读出画面，不代表不能恢复", tried)))
            : "null";

    t.add("{\n");
    t.add("  \"tool\": \"salvor\",\n");
    t.add("  \"kind\": \"preview-report\",\n");
    t.add("  \"generated_at\": \"{}\",\n", lumivor::local_timestamp());
    t.add("  \"source_dir\": \"{}\",\n", esc(source_dir.string()));
    t.add("  \"output_dir\": \"{}\",\n", esc(output_dir.string()));
    t.add("  \"thumbs_enabled\": {},\n", flag(!options.no_thumbs));
    t.add("  \"thumbs_dir\": {},\n", options.no_thumbs ? "null" : "\"thumbs\"");
    t.add("  \"thumb_max_side\": {},\n", options.thumb_size);
    t.add("  \"thumb_quality\": {},\n", options.quality);
    t.add("  \"summary\": {\n");
    t.add("    \"total\": {},\n", files.size());
    t.add("    \"total_bytes\": {},\n", total_bytes);
    t.add("    \"complete\": {},\n", by_status[0]);
    t.add("    \"struct_complete\": {},\n", by_status[1]);
    t.add("    \"truncated\": {},\n", by_status[2]);
    t.add("    \"damaged\": {},\n", by_status[3]);
    t.add("    \"empty\": {},\n", by_status[4]);
    t.add("    \"unchecked\": {},\n", by_status[5]);
    t.add("    \"images_checked\": {},\n", images_checked);
    t.add("    \"images_complete\": {},\n", images_complete);
    t.add("    \"thumbs_generated\": {},\n", thumbs);
    t.add("    \"video_thumbs_tried\": {},\n", tried);
    t.add("    \"video_thumbs_ok\": {},\n", ok);
    t.add("    \"video_thumbs_reused\": {},\n", reused);
    t.add("    \"video_thumbs_failed\": {},\n", failed);
    t.add("    \"video_thumb_note\": {},\n", note);
    t.add("    \"cleaned_total\": {},\n", counts.clean);
    t.add("    \"cleaned_by_reason\": {{\"duplicate\": {}, \"fragment\": {}, \"junk\": {}}},\n",
                     counts.duplicate, counts.fragment, counts.junk);
    t.add("    \"tiers\": {{\"confirmed\": {}, \"possible\": {}}}\n", confirmed, possible);
    t.add("  },\n");
    t.add("  \"files\": [\n");
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const auto tier = tier_name(f);
        // Placeholders are filled by position, so a new member needs its argument at the same
        // place in the list. status_name and status_text go in unescaped and must hold nothing
        // that JSON would need escaped.
        t.add(
            "    {{\"name\": \"{}\", \"rel\": \"{}\", \"type\": \"{}\", \"ext\": \"{}\", \"size\": {}, "
            "\"width\": {}, \"height\": {}, \"status\": \"{}\", \"status_text\": \"{}\", \"decoded\": {}, "
            "\"thumb\": {}, \"thumb_source\": {}, \"junk\": {}, \"junk_reason\": \"{}\", \"duplicate_of\": {}, "
            "\"tier\": {}, \"detail\": \"{}\"}}",
            esc(f.name), esc(f.rel), esc(f.type), esc(f.ext), f.size, f.width, f.height, status_name(f.status),
            status_text(f.status), flag(f.decoded), str_or_null(f.thumb), str_or_null(f.thumb_source),
            flag(f.junk), esc(f.junk_reason), str_or_null(f.duplicate_of),
            tier ? fmt::format("\"{}\"", *tier) : std::string("null"), esc(f.detail));
        // JSON allows no comma after the last element. With no files the loop never runs and the
        // array stays empty but valid.
        t.add(i + 1 < files.size() ? ",\n" : "\n");
    }
    t.add("  ]\n");
    t.add("}\n");
}

}  // namespace salvor
