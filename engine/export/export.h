#pragma once
// `salvor export`: chosen files of a session copied to a destination folder and each one proven by
// SHA-256. An organized session (index.json) is read again from the card at the recorded addresses; a
// session without an index is copied from its carved files. Files are written in batches; every written
// file is flushed with its batch, dropped from the page cache and read back from the destination before
// it counts as exported.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/args.h"
#include "base/result.h"
#include "engine/card/index.h"
#include "engine/card/scannedcard.h"
#include "engine/card/winio.h"
#include "engine/destination/destination.h"
#include "engine/destination/exportlines.h"
#include "engine/export/exportmanifest.h"
#include "engine/export/exportselect.h"

namespace salvor {

// Block size of every copy loop; also the largest read of the card.
inline constexpr uint64_t kExportBlock = 4ull << 20;

// The indexed export: every selected entry read from `card`, the session's card as checked and opened
// (or, for an entry whose carved copy the index keeps, from that copy), written, flushed, checked against
// its recorded digest and read back.
ExportResult<ExportSummary> export_files_indexed(const std::filesystem::path& session, ScannedCard card,
                                                 const IndexFile& index, const ExportSelection& selection,
                                                 const std::string& dest);

// The export of a session: the gate, then the indexed export when index.json is a regular file, else
// the copy mode from the carved files.
ExportResult<ExportSummary> export_session(const std::filesystem::path& session, const ExportSelection& selection,
                                           const std::string& dest);

// Why reading a file's bytes from the card stopped before `end` (its last byte plus one), when the read
// said `error` (empty: the card simply gave fewer bytes). Every address was checked against the card's
// length at the open, so a card that is shorter now went away: a reader reports no length once its card
// is out. That card is "读不到源设备", the words the desktop page offers the plug-back dialog for.
std::string card_read_failure(const DeviceHandle& card, uint64_t end, const std::string& error);

// The one-line JSON verdict of a dry run (without its line end).
std::string dry_run_success_line(uint64_t files, uint64_t bytes, uint64_t skipped, const DestinationInfo& info,
                                 const std::optional<uint32_t>& source_disk, bool card_ok);
std::string dry_run_failure_line(const ExportError& e);

int cmd_export(const Args& args);

}  // namespace salvor
