#pragma once
// What a user reads for a system error: Chinese words for the errors people meet (a full disk, a
// read-only or pulled card, no permission, a read error, a name taken, a missing file), the system's
// own text for the rest, and always the number, "(os error N)", for the log and for whoever reads the
// problem log. A full disk or an exhausted quota says "空间不足", the words the desktop page looks for to
// offer a save location with more room. Engine and shell alike take their texts here.
#include <string>
#include <system_error>

namespace lumivor {

std::string error_text(int err);
std::string error_text(const std::error_code& ec);

// error_text for a file read back from a folder someone else may write into, where the refusals of a
// careful open have their own words: a link (ELOOP), a FIFO, device or socket (EINVAL), a file too large
// for its kind (EFBIG).
std::string file_error_text(const std::error_code& ec);

}  // namespace lumivor
