// The readers of the reports a session keeps: preview-report.json, from which the export takes the
// clean view, and PhotoRec's report.xml, from which a resume learns which files were finished. Any text
// gives the rels the report names or a clear error, and a resume position no later than the products.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/export/exportselect.h"
#include "engine/scan/scanresume.h"
#include "fuzz/require.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path session = [] {
        const fs::path s = "/dev/shm/report-fuzz-" + std::to_string(::getpid());
        fs::create_directories(s / "recovered.1");
        for (const char* name : {"f0000100.jpg", "f0000200_a.zip", "f0000300.mp4"}) write(s / "recovered.1" / name, nullptr, 0);
        return s;
    }();
    write(session / "preview-report.json", data, size);
    static const std::vector<salvor::ProductFile> products = {
        {"recovered.1/f0000100.jpg", 0}, {"recovered.1/f0000200_a.zip", 0}, {"recovered.1/f0000300.mp4", 0}};
    const auto skip = salvor::load_cleaned_view(session / "preview-report.json", products);
    if (!skip) {
        fuzz::require(lumivor::valid_utf8(skip.error()), "error is not UTF-8");
    } else {
        for (const auto& rel : *skip)
            fuzz::require(rel.starts_with("recovered.1/f0000"), "a rel no product has");
    }
    write(session / "recovered.1" / "report.xml", data, size);
    const auto limit = salvor::whole_file_limit(session, UINT64_MAX, false);
    if (!limit) {
        fuzz::require(lumivor::valid_utf8(limit.error()), "error is not UTF-8");
    } else if (*limit) {
        fuzz::require(**limit == 100 || **limit == 200 || **limit == 300, "a position no product has");
    }
    return 0;
}
