#pragma once
// Thumbnails of plain camera JPEGs with libjpeg alone, for the live preview during a scan. Loading the
// picture library costs a scan more CPU than everything else the engine does at a thousand files; a
// camera card's pictures are nearly all baseline JPEGs, which need none of it.
//
// Only what this path takes exactly as the full path would is taken: a baseline JPEG in YCbCr, RGB or
// grey, upright (no EXIF orientation other than 1), within kMaxPicturePixels. Anything else is left to
// the full path. A decoder warning or error is a failed decode, as there.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/judge/picturecodec.h"

namespace salvor {

// The thumbnail of `source` (a plain file that starts like a JPEG) in memory, a failure text when it is a broken JPEG, or nothing when this
// path does not take the file.
std::optional<lumivor::Result<EncodedThumb>> jpeg_thumbnail(const std::filesystem::path& source, uint32_t longest_side,
                                                            uint32_t quality);

}  // namespace salvor
