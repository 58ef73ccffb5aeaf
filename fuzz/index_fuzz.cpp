// The index reader on hostile text: every entry it hands on is one the export may use (its rel and name
// stay inside the session, its texts are valid UTF-8), the sector size is one a device has, and what it
// read is written and read back unchanged, with the same digest.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "engine/base/atomicio.h"
#include "engine/card/index.h"
#include "fuzz/require.h"

namespace {

lumivor::Result<salvor::IndexFile> read(const std::string& text) {
    std::vector<salvor::IndexEntry> entries;
    auto index = salvor::read_index_document(salvor::lines_of_text(text), "index.json",
                                             [&](salvor::IndexEntry&& e) { entries.push_back(std::move(e)); });
    if (index) index->entries = std::move(entries);
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto index = read(text);
    if (!index) {
        fuzz::require(lumivor::valid_utf8(index.error()), "error is not UTF-8");
        return 0;
    }
    fuzz::require(index->sector_size >= 512 && index->sector_size <= 65536 &&
                (index->sector_size & (index->sector_size - 1)) == 0,
            "impossible sector size");
    for (const auto& e : index->entries) {
        fuzz::require(salvor::is_safe_rel(e.rel) && salvor::is_single_component(e.name), "entry leaves the session");
        for (const std::string* t : {&e.rel, &e.name, &e.sha256, &e.kind, &e.detail, &e.status, &e.dup_of})
            fuzz::require(lumivor::valid_utf8(*t), "entry text is not UTF-8");
    }
    const std::string again = salvor::document_text([&](salvor::TextOut& t) { salvor::write_index_text(t, *index); });
    auto back = read(again);
    fuzz::require(back.ok(), "own document refused");
    fuzz::require(back->entries.size() == index->entries.size(), "entry count changed");
    fuzz::require(salvor::index_digest(*back) == salvor::index_digest(*index), "digest changed");
    return 0;
}
