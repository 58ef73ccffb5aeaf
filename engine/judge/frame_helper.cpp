// salvor-frame: the thumbnail of a video, from one picture near its start.
//
//   salvor-frame <video file> <longest side> <quality>     (the file itself open as descriptor 3)
//
// The engine runs this for every carved video it wants a thumbnail of, and hands it the file open, so
// it reads only what the engine could open and opens nothing by name; the name only hints at the kind
// of file, as an extension does. Carved videos are hostile (cut off, glued from pieces, sometimes not
// videos at all), so the decoding happens here, in a process of its own with capped memory and CPU
// time that writes no files, and which the engine kills when it takes too long. An engine that root
// runs for a user starts it as hers, and so the whole thumbnail is made here, the picture library's
// encoding too: root only writes the JPEG out. Standard output carries one line and, on success, the
// thumbnail:
//
//   OK <width> <height> <width> <height>\n<the thumbnail's JPEG bytes>
//   NOITEM <code>\n      no file to read (code: 0x8007xxxx with the system's errno)
//   NOFRAME <code>\n     no picture could be taken from it (code: FFmpeg's error, its 32-bit pattern)
//   FAIL <the engine's error text>\n
//
// The picture is taken at the size the thumbnail will have (longest side as given, never enlarged,
// upright by the stream's display rotation, square pixels), so the scaler only encodes it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/exitcodes.h"
#include "engine/judge/picturecodec.h"
#include "engine/judge/thumbs.h"
#include "platform/elevation.h"
#include "platform/io.h"
#include "platform/process.h"

namespace {

// How far a thumbnail frame lies from the start: a tenth of the length, at most one second in, which
// skips most fade-ins and black first frames.
constexpr double kMaxOffsetSeconds = 1.0;
// Bounds on the work for one frame, whatever the file claims.
constexpr int kMaxPackets = 3000;
constexpr int kMaxFrames = 120;
constexpr int kMaxDimension = 16384;

int answer_error(const char* kind, uint32_t code) {
    std::printf("%s %08X\n", kind, code);
    std::fflush(stdout);
    return lumivor::kExitFailed;
}

int no_frame(int averror) { return answer_error("NOFRAME", uint32_t(averror)); }

// The stream's display rotation in degrees clockwise, one of 0, 90, 180, 270.
int rotation_of(const AVStream* st) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    size_t size = 0;
    const uint8_t* side = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#pragma GCC diagnostic pop
    if (!side || size < 9 * sizeof(int32_t)) return 0;
    const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(side));
    if (std::isnan(ccw)) return 0;
    long cw = std::lround(-ccw);
    cw = ((cw % 360) + 360) % 360;
    const long snapped = ((cw + 45) / 90 % 4) * 90;
    return int(snapped);
}

std::vector<uint8_t> rotate_rgb(const std::vector<uint8_t>& src, int w, int h, int degrees) {
    std::vector<uint8_t> dst(src.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int nx, ny, nw;
            if (degrees == 90) {
                nx = h - 1 - y, ny = x, nw = h;
            } else if (degrees == 180) {
                nx = w - 1 - x, ny = h - 1 - y, nw = w;
            } else {  // 270
                nx = y, ny = w - 1 - x, nw = h;
            }
            std::memcpy(&dst[(size_t(ny) * size_t(nw) + size_t(nx)) * 3], &src[(size_t(y) * size_t(w) + size_t(x)) * 3], 3);
        }
    }
    return dst;
}

// The file as FFmpeg reads it: descriptor 3, from its start.
constexpr int kVideoFd = 3;
constexpr int kIoBufferBytes = 65536;

int read_video(void*, uint8_t* buf, int size) {
    const platform::ReadOutcome r = platform::read_some(kVideoFd, buf, size_t(size));
    if (r.error) return AVERROR(r.error);
    return r.bytes > 0 ? int(r.bytes) : AVERROR_EOF;
}

int64_t seek_video(void*, int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(kVideoFd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(kVideoFd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at >= 0 ? int64_t(at) : AVERROR(errno);
}

struct Resources {
    AVIOContext* io = nullptr;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* kept = nullptr;
    SwsContext* sws = nullptr;
    ~Resources() {
        sws_freeContext(sws);
        av_frame_free(&kept);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// Decodes from where the demuxer stands until a picture at or after `target` (any picture when there
// is no target), keeping the last one decoded; bounded in packets and frames whatever the file holds.
bool grab(Resources& r, int index, int64_t target, int& last_error) {
    bool have = false;
    bool done = false;
    int frames = 0;
    auto drain = [&]() {
        for (;;) {
            const int got = avcodec_receive_frame(r.dec, r.frame);
            if (got < 0) {
                if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) last_error = got;
                return;
            }
            ++frames;
            if (r.frame->width > 0 && r.frame->height > 0 && r.frame->format >= 0) {
                av_frame_unref(r.kept);
                av_frame_move_ref(r.kept, r.frame);
                have = true;
                const int64_t ts = r.kept->best_effort_timestamp;
                if (target == AV_NOPTS_VALUE || ts == AV_NOPTS_VALUE || ts >= target) done = true;
            } else {
                av_frame_unref(r.frame);
            }
            if (frames >= kMaxFrames) done = true;
            if (done) return;
        }
    };
    for (int packets = 0; !done && packets < kMaxPackets; ++packets) {
        const int rc = av_read_frame(r.fmt, r.pkt);
        if (rc < 0) {
            if (rc != AVERROR_EOF) last_error = rc;
            break;
        }
        if (r.pkt->stream_index == index) {
            const int sent = avcodec_send_packet(r.dec, r.pkt);
            if (sent < 0 && sent != AVERROR(EAGAIN)) last_error = sent;
            drain();
        }
        av_packet_unref(r.pkt);
    }
    if (!done) {
        avcodec_send_packet(r.dec, nullptr);
        drain();
    }
    return have;
}

int run(const char* path, uint32_t longest, uint32_t quality) {
    av_log_set_level(AV_LOG_QUIET);
    {
        // Tell "no file to read" apart from "not a video we can read".
        struct stat st {};
        if (::fstat(kVideoFd, &st) != 0) return answer_error("NOITEM", 0x80070000u | (uint32_t(errno) & 0xFFFFu));
        if (!S_ISREG(st.st_mode)) return answer_error("NOITEM", 0x80070000u | uint32_t(EINVAL));
    }

    Resources r;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (buffer) r.io = avio_alloc_context(buffer, kIoBufferBytes, 0, nullptr, read_video, nullptr, seek_video);
    if (!r.io) {
        av_free(buffer);
        return no_frame(AVERROR(ENOMEM));
    }
    r.fmt = avformat_alloc_context();
    if (!r.fmt) return no_frame(AVERROR(ENOMEM));
    r.fmt->pb = r.io;
    r.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* opts = nullptr;
    // Only the file handed over, and only demuxers of real video containers: no playlists or concat
    // lists that would make the demuxer open other files or the network on a carved file's say-so.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist",
                "mov,avi,matroska,mpeg,mpegts,mpegvideo,flv,asf,h264,hevc,m4v,dv,mxf,ogg,rm,nut,ivf,obu,"
                "mjpeg,yuv4mpegpipe,wtv",
                0);
    int rc = avformat_open_input(&r.fmt, path, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return no_frame(rc);
    if ((rc = avformat_find_stream_info(r.fmt, nullptr)) < 0) return no_frame(rc);

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(r.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0) return no_frame(index);
    if (!codec) return no_frame(AVERROR_DECODER_NOT_FOUND);
    AVStream* st = r.fmt->streams[index];
    for (unsigned i = 0; i < r.fmt->nb_streams; ++i)
        if (int(i) != index) r.fmt->streams[i]->discard = AVDISCARD_ALL;

    if (!(r.dec = avcodec_alloc_context3(codec))) return no_frame(AVERROR(ENOMEM));
    if ((rc = avcodec_parameters_to_context(r.dec, st->codecpar)) < 0) return no_frame(rc);
    r.dec->thread_count = 1;  // one frame wanted: threads would only add memory and start-up latency
    if ((rc = avcodec_open2(r.dec, codec, nullptr)) < 0) return no_frame(rc);

    if (!(r.pkt = av_packet_alloc()) || !(r.frame = av_frame_alloc()) || !(r.kept = av_frame_alloc()))
        return no_frame(AVERROR(ENOMEM));

    // The frame to aim for, in the stream's time base.
    int64_t target = AV_NOPTS_VALUE;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (st->time_base.num > 0 && st->time_base.den > 0) {
        double seconds = kMaxOffsetSeconds;
        if (r.fmt->duration > 0) seconds = std::min(seconds, double(r.fmt->duration) / AV_TIME_BASE / 10.0);
        // In double precision: start times and time bases come from the file and may be absurd.
        const double aim = double(start) + seconds * st->time_base.den / st->time_base.num;
        if (seconds > 0 && std::isfinite(aim) && std::fabs(aim) < 4.0e18) target = int64_t(aim);
    }
    int last_error = AVERROR_INVALIDDATA;
    bool have = false;
    if (target != AV_NOPTS_VALUE && avformat_seek_file(r.fmt, index, INT64_MIN, target, target, 0) >= 0)
        have = grab(r, index, target, last_error);
    if (!have) {
        // The seek found no picture (it landed between key frames that never came, or the container
        // cannot seek): the first picture from the start will do.
        avcodec_flush_buffers(r.dec);
        if (av_seek_frame(r.fmt, index, start, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(r.fmt, -1, 0, AVSEEK_FLAG_BYTE);
        have = grab(r, index, AV_NOPTS_VALUE, last_error);
    }
    if (!have) return no_frame(last_error);

    const AVFrame* f = r.kept;
    if (f->width > kMaxDimension || f->height > kMaxDimension) return no_frame(AVERROR_INVALIDDATA);
    // Square pixels first, then the rotation, then the size the thumbnail will have.
    double disp_w = f->width, disp_h = f->height;
    const AVRational sar = f->sample_aspect_ratio.num > 0 ? f->sample_aspect_ratio : st->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        const double ratio = std::clamp(double(sar.num) / sar.den, 0.25, 4.0);
        if (ratio >= 1.0) disp_w *= ratio;
        else disp_h /= ratio;
    }
    const int degrees = rotation_of(st);
    const bool turned = degrees == 90 || degrees == 270;
    const auto up_w = uint32_t(std::max(1.0, std::round(turned ? disp_h : disp_w)));
    const auto up_h = uint32_t(std::max(1.0, std::round(turned ? disp_w : disp_h)));
    const auto [tw, th] = salvor::thumb_target_size(up_w, up_h, longest);
    const int sw = int(turned ? th : tw), sh = int(turned ? tw : th);

    r.sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), sw, sh, AV_PIX_FMT_RGB24,
                           SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (!r.sws) return no_frame(AVERROR(EINVAL));
    const int stride = sw * 3;
    std::vector<uint8_t> rgb(size_t(stride) * size_t(sh) + 64);
    uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (sws_scale(r.sws, f->data, f->linesize, 0, f->height, planes, strides) != sh) return no_frame(AVERROR(EINVAL));
    rgb.resize(size_t(stride) * size_t(sh));
    if (degrees != 0) rgb = rotate_rgb(rgb, sw, sh, degrees);

    return salvor::answer_with_thumbnail(salvor::encode_thumbnail(salvor::Picture{tw, th, 3, std::move(rgb)}, tw, th,
                                                                  longest, quality));
}

}  // namespace

int main(int argc, char** argv) {
    // An engine working for a user starts this as hers (platform/process.h): root here was started
    // some other way, and decodes nothing she could have written.
    if (platform::invoking_user()) {
        std::fputs("salvor-frame: 不以管理员身份解码\n", stderr);
        return lumivor::kExitFailed;
    }
    salvor::load_only_our_picture_modules();
    platform::limit_this_process(salvor::kVideoFrameMemoryLimit, unsigned(salvor::kVideoFrameTimeoutMs / 1000));
    if (argc != 4) {
        std::fputs("usage: salvor-frame <video file> <longest side> <quality>\n", stderr);
        return lumivor::kExitUsage;
    }
    const auto side = lumivor::parse_digits(argv[2], 4096);
    const auto quality = lumivor::parse_digits(argv[3], 100);
    if (!side || *side == 0 || !quality) return lumivor::kExitUsage;
    return run(argv[1], uint32_t(*side), uint32_t(*quality));
}
