#pragma once
// `salvor preview`: walks what a scan carved (or any plain folder of files), checks every file, gives it
// a thumbnail, marks duplicates and junk, runs the organize step when the session asks for it, writes
// preview-report.json and prints a summary. An organized session whose report is already there is
// reused without touching anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/args.h"
#include "base/result.h"
#include "engine/judge/imgcheck.h"
#include "engine/organize/organize.h"

namespace salvor {

// The parsed command line: the options, or what ends the command before any work.
struct PreviewArgs {
    PreviewOptions options;
    bool has_dir = false;
    std::optional<std::string> unknown;  // the first argument that is no option
};

PreviewArgs parse_preview_args(const Args& args);

// One file found by the walk.
struct WalkEntry {
    std::string rel;  // relative to the walk's root, "/" separators, invalid UTF-8 replaced
    std::string path;  // as text: a path object of a large card's every file would weigh several times more
};

// Appends the files under `folder` in path order, depth first (a folder's files in name order, each
// sub-folder's contents in place of its name). Links to folders are not followed: a carving folder
// must not lead the walk, and so the organize step, anywhere outside it.
// Error: "读目录失败 {}: {}".
std::optional<std::string> preview_walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                                        const std::filesystem::path& skip_folder,
                                        const std::filesystem::path& skip_file, std::vector<WalkEntry>& list);

// What one preview pass produced.
struct PreviewRun {
    std::filesystem::path report_path;
    std::filesystem::path out;
    std::vector<PreviewFile> files;
    std::filesystem::path dir;
    CleanCounts counts;
};

// One pass over options.dir; the organize step reads the card `card_ahead` holds when given.
lumivor::Result<PreviewRun> preview_core(const PreviewOptions& options, CardAhead* card_ahead = nullptr);

// The organize step's products, one per walked file, in the same order; the files' texts move into them
// and the organize step gives the rows back. `paths`, when given, holds each file's real path (a name
// that is not valid UTF-8 has a rel that names no file) and is taken over; otherwise dir/rel.
Products organize_inputs_from_preview(std::vector<PreviewFile> files, const std::filesystem::path& dir,
                                      std::vector<std::string> paths = {});

// Deletes reserve.bin unless it still holds space.
void remove_reserve(const std::filesystem::path& session);

// The console summary after a successful pass, every line ended by a line feed.
std::string preview_summary(const PreviewRun& run, const PreviewOptions& options);

int cmd_preview(const Args& args);

}  // namespace salvor
