#pragma once
// preview-report.json: the result of a preview pass, one document per output folder listing every
// walked file with its verdict, thumbnail and clean-view marks, plus a summary of counters. The shell
// builds its preview screen from it, and `export --files cleaned` reads its file lines back one by one,
// so the layout is fixed: one member per line, one file per line.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/atomicio.h"
#include "engine/judge/imgcheck.h"

namespace salvor {

// The whole document (UTF-8, "\n" line ends), into `t`. Cannot fail; the caller writes it with
// write_document_atomic so that no reader ever sees half a report. Texts that are not valid UTF-8 (folder
// names, file names from the walk) are written with U+FFFD in place of the broken bytes, so the
// document always parses.
void write_preview_report(TextOut& t, const PreviewOptions& options, const std::filesystem::path& source_dir,
                          const std::filesystem::path& output_dir, const std::vector<PreviewFile>& files,
                          const CleanCounts& counts);

}  // namespace salvor
