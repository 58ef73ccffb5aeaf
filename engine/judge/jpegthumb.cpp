#include "engine/judge/jpegthumb.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace salvor {

namespace fs = std::filesystem;

namespace {

// libjpeg reports an error by a call that must not return: it jumps back to the setjmp of the call
// that drives the library. A warning (corrupt or missing data the decoder would paper over) fails the
// picture as well, and at once: past the end of a file, libjpeg goes on with two bytes at a time, so
// a marker claiming 64 KiB there costs thousands of reads before its warnings end.
struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf back;
};

void jump_back(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->back, 1); }

void jump_on_warning(j_common_ptr cinfo, int level) {
    if (level < 0) jump_back(cinfo);
}

void use(ErrorJump& err, jpeg_common_struct* cinfo) {
    cinfo->err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jump_back;
    err.mgr.emit_message = jump_on_warning;
}

uint32_t read_u16(const uint8_t* p, bool big) { return big ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0]; }

uint32_t read_u32(const uint8_t* p, bool big) {
    return big ? read_u16(p, true) << 16 | read_u16(p + 2, true) : read_u16(p + 2, false) << 16 | read_u16(p, false);
}

// Whether the picture is shown as stored: no EXIF block, or one whose first IFD has no orientation or
// orientation 1. A block that cannot be read says nothing certain, so it does not count as upright.
bool upright(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 ||
            std::string_view(reinterpret_cast<const char*>(m->data), 6) != std::string_view("Exif\0\0", 6))
            continue;
        const uint8_t* tiff = m->data + 6;
        const size_t len = m->data_length - 6;
        if (len < 8) return false;
        const bool big = tiff[0] == 'M';
        if (!(tiff[0] == 'I' && tiff[1] == 'I') && !(big && tiff[1] == 'M')) return false;
        const uint32_t ifd = read_u32(tiff + 4, big);
        if (ifd > len || len - ifd < 2) return false;
        const uint32_t entries = read_u16(tiff + ifd, big);
        if ((len - ifd - 2) / 12 < entries) return false;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = tiff + ifd + 2 + 12 * i;
            if (read_u16(e, big) == 0x0112) return read_u16(e + 2, big) == 3 && read_u16(e + 8, big) == 1;
        }
    }
    return true;
}

enum class Decoded { ok, broken, not_taken };

// Brings decoded rows, one at a time, to the thumbnail's size, so no decoded picture is ever held
// whole: each thumbnail pixel is the mean of the box of source pixels it covers. The source is at
// least as large as the thumbnail both ways, so every source row and column falls in exactly one box.
class BoxShrinker {
public:
    BoxShrinker(uint32_t width, uint32_t height, uint32_t bands, uint32_t tw, uint32_t th)
        : height_(height), bands_(bands), tw_(tw), th_(th), row_(size_t(width) * bands), x0_(tw + 1),
          sums_(size_t(tw) * bands), out_(size_t(tw) * th * bands) {
        for (uint32_t x = 0; x <= tw; ++x) x0_[x] = uint32_t(uint64_t(x) * width / tw);
    }

    uint8_t* row() { return row_.data(); }

    // Adds the row just decoded into row().
    void take_row() {
        for (uint32_t x = 0; x < tw_; ++x) {
            const uint8_t* p = row_.data() + size_t(x0_[x]) * bands_;
            uint64_t* sum = sums_.data() + size_t(x) * bands_;
            for (uint32_t sx = x0_[x]; sx < x0_[x + 1]; ++sx)
                for (uint32_t b = 0; b < bands_; ++b) sum[b] += *p++;
        }
        ++rows_;
        if (rows_ < uint32_t(uint64_t(y_ + 1) * height_ / th_)) return;
        const uint64_t box_rows = rows_ - uint32_t(uint64_t(y_) * height_ / th_);
        uint8_t* q = out_.data() + size_t(y_) * tw_ * bands_;
        for (uint32_t x = 0; x < tw_; ++x) {
            const uint64_t n = box_rows * (x0_[x + 1] - x0_[x]);
            for (uint32_t b = 0; b < bands_; ++b) {
                uint64_t& sum = sums_[size_t(x) * bands_ + b];
                *q++ = uint8_t((sum + n / 2) / n);
                sum = 0;
            }
        }
        ++y_;
    }

    const std::vector<uint8_t>& thumbnail() const { return out_; }

private:
    uint32_t height_, bands_, tw_, th_;
    uint32_t rows_ = 0, y_ = 0;
    std::vector<uint8_t> row_;
    std::vector<uint32_t> x0_;
    std::vector<uint64_t> sums_;
    std::vector<uint8_t> out_;
};

struct Header {
    uint32_t width = 0, height = 0;  // the picture's own size
    uint32_t bands = 0;
};

// Decodes `f` shrunk by a power of two towards the thumbnail of `longest_side`, into `shrinker`, which
// it makes once the decoded size is known. No object with a destructor lives in this frame, across which
// libjpeg's errors jump.
Decoded decode(std::FILE* f, uint32_t longest_side, Header& header, std::optional<BoxShrinker>& shrinker) {
    jpeg_decompress_struct cinfo;
    ErrorJump err;
    use(err, reinterpret_cast<jpeg_common_struct*>(&cinfo));
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::broken;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1;
    const bool colour = (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) &&
                        cinfo.num_components == 3;
    const uint64_t w = cinfo.image_width, h = cinfo.image_height;
    if (w == 0 || h == 0) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::broken;
    }
    if (cinfo.progressive_mode || (!grey && !colour) || !upright(cinfo) || w * h > kMaxPicturePixels) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::not_taken;
    }
    const auto [tw, th] = thumb_target_size(uint32_t(w), uint32_t(h), longest_side);
    // Like the full path, a block shrink leaves at least a factor of two for the final resize, which
    // keeps the thumbnail from looking sharpened.
    const double shrink = std::min(double(w) / tw, double(h) / th);
    cinfo.scale_num = 1;
    cinfo.scale_denom = shrink >= 16 ? 8 : shrink >= 8 ? 4 : shrink >= 4 ? 2 : 1;
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width < tw || cinfo.output_height < th) {
        jpeg_destroy_decompress(&cinfo);
        return Decoded::not_taken;
    }
    header.width = uint32_t(w);
    header.height = uint32_t(h);
    header.bands = uint32_t(cinfo.output_components);
    shrinker.emplace(cinfo.output_width, cinfo.output_height, header.bands, tw, th);
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = shrinker->row();
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
        shrinker->take_row();
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return Decoded::ok;
}

// The thumbnail's JPEG bytes in `jpeg` (malloc'd by libjpeg); false when libjpeg failed. As in
// decode, nothing with a destructor lives in this frame.
bool encode(const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t bands, int quality, unsigned char*& jpeg,
            unsigned long& len) {
    jpeg_compress_struct cinfo;
    ErrorJump err;
    use(err, reinterpret_cast<jpeg_common_struct*>(&cinfo));
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &jpeg, &len);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = int(bands);
    cinfo.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < h) {
        JSAMPROW row = const_cast<uint8_t*>(pixels) + size_t(cinfo.next_scanline) * w * bands;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::optional<lumivor::Result<EncodedThumb>> jpeg_thumbnail(const fs::path& source, uint32_t longest_side, uint32_t quality) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(source.c_str(), "rb"), std::fclose);
    if (!f) return std::nullopt;
    Header header;
    std::optional<BoxShrinker> shrinker;
    switch (decode(f.get(), longest_side, header, shrinker)) {
        case Decoded::not_taken: return std::nullopt;
        case Decoded::broken: return lumivor::fail("系统解码器打不开这张图（Status=1）");
        case Decoded::ok: break;
    }
    f.reset();
    const auto [tw, th] = thumb_target_size(header.width, header.height, longest_side);
    unsigned char* jpeg = nullptr;
    unsigned long len = 0;
    const int q = quality == 0 ? 1 : quality > 100 ? 100 : int(quality);
    const bool made = encode(shrinker->thumbnail().data(), tw, th, header.bands, q, jpeg, len);
    std::unique_ptr<unsigned char, void (*)(void*)> hold(jpeg, std::free);
    if (!made) return lumivor::fail(fmt::format("{}（Status=1）", kThumbWriteFailed));
    return EncodedThumb{ThumbInfo{header.width, header.height, tw, th},
                        std::string(reinterpret_cast<const char*>(jpeg), len)};
}

}  // namespace salvor
