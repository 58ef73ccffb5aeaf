#pragma once
// One recovery export: the picked names go to `salvor export` through a list file; its line protocol
// becomes "export-progress" events and, once it has ended, the outcome. The running export is recorded
// for the quit path, which ends it hard and removes the file it was writing.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runner/enginerun.h"

namespace shell {

struct ExportRun {
    std::string dest_dir;      // the destination folder, from the start
    std::string current_file;  // the name being written in the destination; empty between files
    pid_t pid = 0;  // 0: no export running
    std::shared_ptr<EngineRun> run;
};

struct ExportRecord {
    std::mutex mutex;
    ExportRun run;
};

// Reads the export line protocol into events and the outcome's counts.
class ExportLines {
public:
    ExportLines(std::string dest, ExportRecord& record, EngineEventSink emit);
    void line(std::string_view text);
    // The outcome without "code" and "stderr"; "kind" and "message" only for a refusal before copying.
    nlohmann::json outcome() const;

private:
    void emit(nlohmann::json payload) const;
    void record_current(const std::string& name);

    std::string dest_;
    ExportRecord& record_;
    EngineEventSink emit_;
    uint64_t total_ = 0, rows_ = 0, ok_ = 0, failed_count_ = 0, bytes_ = 0;
    nlohmann::json failed_ = nlohmann::json::array();
    nlohmann::json details_ = nlohmann::json::array();
    std::string name_, rel_;
    uint64_t size_ = 0;
    std::string actual_dest_, manifest_;
    // The ✓ rows that are copies the scan left, not read back from the card: {"name", "rel"} each.
    nlohmann::json copied_ = nlohmann::json::array();
    // The ✓ rows written under another name than their own, taken in the folder: {"name", "rel"} each.
    nlohmann::json renamed_ = nlohmann::json::array();
    // A refusal before the first file: its class ("card", "target", "other") and message.
    std::string refusal_kind_, refusal_message_;
};

// The export itself; blocks until the engine has ended. A refusal or a failure to start is an error text.
lumivor::Result<nlohmann::json> run_export(const std::string& engine, const std::string& session, const std::string& dest,
                                           const std::vector<std::string>& names, ExportRecord& record,
                                           EngineRegistry& registry, const EngineEventSink& emit);

// Ends a running export at once (quit): its tree is ended, waited for a moment, and the temporary file
// of the file it was writing removed.
void stop_export(ExportRecord& record);

// Removes what an ended export left of the file it was writing: the engine's temporary file of that
// name (a file takes its own name only once its read-back matched), looked up in the destination
// folder itself, and only when it is a regular file (never through a link). A name that is not one
// plain component is never looked at.
void remove_partial_export_file(const ExportRun& copy);

}  // namespace shell
