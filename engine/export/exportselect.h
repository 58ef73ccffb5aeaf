#pragma once
// Which files an export takes (all, the clean view, a list of names or a list file), the gate that holds
// back a session whose carved files are not yet organized, and the products of a session without an
// index, found on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/card/index.h"
#include "engine/card/session.h"
#include "engine/destination/exportlines.h"

namespace salvor {

struct ExportSelection {
    enum class Kind { All, Cleaned, Names };
    Kind kind = Kind::All;
    std::vector<std::string> names;  // Names only: as requested, in order
};

// "all", "cleaned" or "names": the manifest's "selection".
std::string_view selection_text(const ExportSelection& s);

// A list file larger than this is refused (a list of every file on a large card stays far below it).
inline constexpr uint64_t kMaxListFileBytes = 64ull << 20;

// The --files value. Errors (usage errors) are the messages to print.
lumivor::Result<ExportSelection> parse_files_option(std::string_view value);

// The names of a list file's text: lines trimmed, empty lines and "#" comments left out.
std::vector<std::string> list_file_names(std::string_view text);

// Passes unless session.json sets a non-zero "organize_flow" and there is no index.json; a session.json
// that cannot be read stops the export with read_session_json's error.
std::optional<ExportError> organize_gate(const std::filesystem::path& session);

// True when there is anything named <session>/index.json: the export then reads it as the index, and
// what is no index there (a folder, a link, a FIFO) is refused by the reader, not taken for a session
// without one.
bool has_index_file(const std::filesystem::path& session);

struct ProductFile {
    std::string rel;  // relative to the session folder, "/" between parts
    uint64_t size = 0;
};

// Every product of the carving folders (PhotoRec's own files left out), sorted by rel bytes, then size.
// Error: "读目录失败 {folder}: {system error}".
lumivor::Result<std::vector<ProductFile>> collect_products(const std::filesystem::path& session,
                                                           const std::vector<RecoveredDir>& dirs);

// One folder and everything below it (folders that are links are not entered), appended to `out`.
std::optional<std::string> walk_dir_recursive(const std::filesystem::path& session, const std::filesystem::path& dir,
                                              std::vector<ProductFile>& out);

// The rels of `products` that preview-report.json marks as left out by the clean view, in the order of
// `products`, each once; rels of the report that name no product are passed over.
// Errors: "读不到预览报告 {path}：{error}（先用 salvor preview 生成清理视图，才能按 cleaned 导出）", and the
// JSON reader's refusals naming the file.
lumivor::Result<std::vector<std::string>> load_cleaned_view(const std::filesystem::path& report_path,
                                                           const std::vector<ProductFile>& products);

std::vector<ProductFile> drop_cleaned_products(const std::vector<ProductFile>& products,
                                               const std::vector<std::string>& skip);

template <class T>
struct Selected {
    std::vector<T> items;
    uint64_t skipped = 0;  // left out by the clean view
};

// `indexed_mode`: the entries come from index.json, and only those the index can serve are eligible.
ExportResult<Selected<IndexEntry>> select_entries(const std::vector<IndexEntry>& entries, const ExportSelection& sel,
                                                  bool indexed_mode);

ExportResult<Selected<ProductFile>> select_products(const std::vector<ProductFile>& products,
                                                    const ExportSelection& sel, const std::filesystem::path& session);

}  // namespace salvor
