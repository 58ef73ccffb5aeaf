#pragma once
// The picture library's part of the thumbnails, built as a module of its own (salvor-pictures.so) that
// salvor loads on its first picture. The library maps about a hundred libraries and binds tens of
// thousands of symbols when it is loaded, which cost every salvor command more CPU than most of them
// spend on their own work; with the module, only a command that makes a thumbnail pays it.
//
// Salvor and its module are built together, so the table passes C++ types as they are.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/judge/thumbs.h"

namespace salvor {

// The status numbers in the error texts follow the picture-library status codes the texts were first
// written for, so that a number means the same kind of failure wherever it shows.
inline constexpr int kGenericError = 1;
inline constexpr int kInvalidParameter = 2;
inline constexpr int kOutOfMemory = 3;
inline constexpr int kSystemError = 7;
inline constexpr int kFileNotFound = 10;
inline constexpr int kAccessDenied = 12;
inline constexpr int kUnknownImageFormat = 13;

// The decoders a camera's pictures need; thumbs.cpp chooses one by the file's own signature.
enum class PictureLoader { jpeg, png, gif, webp, tiff, heif };

// A thumbnail made in memory: what it reports, and its JPEG bytes for the caller to write.
struct EncodedThumb {
    ThumbInfo info;
    std::string jpeg;
};

struct PictureCodec {
    // The library's one-time start: nothing on success, otherwise the error text every later request
    // fails with. Called once, before anything else in the table.
    std::optional<std::string> (*start)();
    // Decodes `source` with `loader` and makes its thumbnail. With `side_by_side`, other threads may
    // decode at the same time (see the decode lock in picturecodec.cpp).
    lumivor::Result<EncodedThumb> (*thumbnail)(const std::filesystem::path& source, PictureLoader loader,
                                               uint32_t longest_side, uint32_t quality, bool side_by_side);
    // The scaler of encode_thumbnail.
    lumivor::Result<EncodedThumb> (*encode)(const Picture& picture, uint32_t width, uint32_t height, uint32_t longest_side,
                                            uint32_t quality);
};

// The module's one exported symbol, a function of this type.
inline constexpr char kPictureCodecEntry[] = "salvor_picture_codec";
using PictureCodecEntry = const PictureCodec* (*)();

}  // namespace salvor
