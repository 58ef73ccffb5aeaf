#pragma once
// What a finished scan leaves behind: the list of carved products, the read-only verdict and
// scan-report.json, plus the console lines of the wrap-up that are built from them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.h"
#include "engine/card/session.h"
#include "engine/card/sha256.h"
#include "engine/scan/scanrun.h"

namespace salvor {

struct Product {
    std::filesystem::path path;
    std::string name;  // file name
    std::string dir;   // name of the carving folder holding it
    std::string kind;  // lower-case extension, "unknown" without one
    uint64_t size = 0;
};

// The product kind of a file name: its extension in ASCII lower case, "unknown" when it has none.
std::string product_kind(std::string_view name);

// Every product in the folders: the plain files one level down, not through a link, PhotoRec's own
// files left out; ordered by path compared component by component as bytes. Unreadable folders and
// entries contribute nothing.
std::vector<Product> collect_products(const std::vector<std::filesystem::path>& dirs);

struct KindTotal {
    std::string kind;
    uint64_t count = 0;
    uint64_t bytes = 0;
};

// Per kind, in ascending byte order of the kind text.
std::vector<KindTotal> kind_totals(const std::vector<Product>& products);

enum class SourceVerdict { Ok, Unverified, Changed };

// Both hashes present and equal: ok; either absent: unverified; both present and different: changed.
SourceVerdict source_verdict(const std::optional<std::string>& before, const std::optional<std::string>& after);
const char* verdict_name(SourceVerdict v);

struct ScanReport {
    std::string started_at;                  // time of writing, lumivor::local_timestamp()
    std::optional<std::string> session_id;   // null in legacy mode
    std::optional<std::string> fingerprint;  // null in legacy mode
    std::string device;
    uint64_t device_bytes = 0;
    std::string engine;
    double elapsed_sec = 0;
    bool resumed = false;
    double total_elapsed_sec = 0;
    std::optional<int> exit_code;
    bool canceled = false;
    bool engine_forced_finish = false;
    double cancel_point_percent = 100.0;
    std::optional<uint64_t> stop_sector;  // where reading stopped, in a scan that stopped early
    bool progress_fallback_used = false;
    uint64_t leftover_engine_processes = 0;
    std::optional<std::string> hash_before;
    std::optional<std::string> hash_after;
    SourceVerdict source_readonly = SourceVerdict::Unverified;
    std::string log_name = "photorec.log";
    std::vector<std::string> recovered_dirs;  // folder names, in list order
    std::vector<Product> files;
    uint64_t total_files = 0;
    uint64_t total_bytes = 0;
    bool cut_short = false;  // PhotoRec stopped partway on its own (see PhotoRecRun::cut_short)
    bool card_gone = false;  // ... because the card went away (PhotoRecRun::card_gone)
    uint64_t unreadable_places = 0;  // places the search could not read and read on past
};

// The hand-written scan-report.json text.
std::string scan_report_json(const ScanReport& r);

// What she is told of `places` places of her card the search could not read and read on past.
std::string unreadable_places_text(uint64_t places);

// "      {kind:<8} {count:>4} 个  {size:>10}" without line end; the kind is padded by characters.
std::string kind_line(const KindTotal& k);

// ---- The wrap-up --------------------------------------------------------------------------------

struct ScanSession {
    std::filesystem::path folder;
    std::string session_id;
    DeviceIdentity identity;  // as recorded in session.json (a resume keeps the recorded one)
    bool organize_flow = true;
};

struct WrapUp {
    std::string device;    // the --device text
    std::string photorec;  // the PhotoRec path
    bool verify = false;
    std::chrono::seconds timeout{3600};
    std::optional<ScanSession> session;  // none in legacy mode
    std::filesystem::path run_folder;
    // The run folder held open (-1: none): the wrap-up reads and writes in it, never through whatever
    // its path may lead to by now.
    int run_folder_fd = -1;
    bool resumed = false;
    std::optional<DeviceDigest> hash_before;
    double earlier_elapsed_sec = 0;
    uint64_t device_bytes = 0;  // of the card identified in this run, 0 in legacy mode
};

// Steps [3/5] to [5/5]: the summary, the hash after the scan and the read-only verdict, the product
// list, the reserve, session.json and scan-report.json. Returns the scan's exit code: 1 when the
// source changed (also in a canceled scan: a card that was written to is never a success) or PhotoRec
// stopped partway on its own, else 0.
int finish_scan(const WrapUp& w, const PhotoRecRun& run);

}  // namespace salvor
