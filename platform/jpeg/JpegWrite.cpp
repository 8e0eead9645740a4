// Whole-image encode of the platform codec into memory, with a destination that grows through the
// caller's allocator. Baseline with the standard Huffman tables and no restart interval, so that
// separately encoded strips can be joined into one JFIF.
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/jpeg/Jpeg.h"
#include "platform/jpeg/JpegError.h"

namespace platform::jpeg {
namespace {

using detail::ErrorManager;

// Validates the caller's properties, then compresses an uncompressed bitmap to JPEG in the buffer
// those properties point at. Write runs Check, puts an Encoder on the heap and hands it to Encode,
// which drives libjpeg under a setjmp. The destination callbacks get back to the Encoder through
// client_data and work directly on jpegBytes and jpegBufferSize, so both may have changed when
// Write returns. The final length is set only when libjpeg finishes the file.
constexpr uint32_t kMinGrowth = 4u << 20;

// Lives on the heap in Write, outside the frame that longjmp returns to, so its destructor
// releases libjpeg's memory on success and on error alike.
struct Encoder {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    jpeg_destination_mgr dest{};
    Properties* props = nullptr;
    // Set once jpeg_create_compress has returned; until then there is nothing to destroy.
    bool created = false;

    ~Encoder()
    {
        if (created) {
            jpeg_destroy_compress(&cinfo);
        }
    }
};

Encoder* EncoderOf(j_compress_ptr cinfo) { return static_cast<Encoder*>(cinfo->client_data); }

void InitDestination(j_compress_ptr cinfo)
{
    Encoder* e = EncoderOf(cinfo);
    e->dest.next_output_byte = e->props->jpegBytes;
    e->dest.free_in_buffer = e->props->jpegBufferSize;
}

// libjpeg calls this when the whole buffer is full.
boolean EmptyOutput(j_compress_ptr cinfo)
{
    Encoder* e = EncoderOf(cinfo);
    Properties& p = *e->props;
    const uint64_t used = p.jpegBufferSize;
    // Grows by half, but by at least 4 MiB: a 1 MiB buffer becomes 5 MiB, a 16 MiB one 24 MiB. The
    // sum is done in 64 bits and capped because the size field is 32 bits wide; at the cap grown
    // equals used and the encode ends below.
    const uint64_t grown = std::min<uint64_t>(used + std::max<uint64_t>(used / 2, kMinGrowth), UINT32_MAX);
    // Without both callbacks the buffer has a fixed size. libjpeg calls this as soon as the last
    // free byte is used, so a fixed buffer must be at least one byte larger than the finished
    // file.
    if (!p.allocate || !p.release || grown <= used) {
        detail::Raise(reinterpret_cast<j_common_ptr>(cinfo), kOutputBufferTooSmall);
    }
    auto* bigger = static_cast<uint8_t*>(p.allocate(static_cast<uint32_t>(grown)));
    if (!bigger) {
        detail::Raise(reinterpret_cast<j_common_ptr>(cinfo), kMemoryError);
    }
    // The old block is released only after its contents are copied, so a failed allocation above
    // leaves jpegBytes valid and still the caller's.
    std::memcpy(bigger, p.jpegBytes, static_cast<size_t>(used));
    p.release(p.jpegBytes);
    p.jpegBytes = bigger;
    p.jpegBufferSize = static_cast<uint32_t>(grown);
    e->dest.next_output_byte = bigger + used;
    e->dest.free_in_buffer = static_cast<size_t>(grown - used);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo)
{
    Encoder* e = EncoderOf(cinfo);
    // free_in_buffer counts the unused tail of the current buffer, so the subtraction also holds
    // after any number of growths.
    e->props->jpegLength = static_cast<uint32_t>(e->props->jpegBufferSize - e->dest.free_in_buffer);
}

J_COLOR_SPACE InputSpace(DibColor color, int32_t channels)
{
    switch (color) {
    case DibColor::Gray: return JCS_GRAYSCALE;
    // With four channels the X formats make libjpeg skip the fourth byte of each pixel; it is not
    // treated as alpha.
    case DibColor::RGB: return channels == 4 ? JCS_EXT_RGBX : JCS_EXT_RGB;
    case DibColor::BGR: return channels == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
    case DibColor::XRGB: return JCS_EXT_XRGB;
    }
    return JCS_UNKNOWN;
}

// Rejects what Encode could not handle before any libjpeg state exists. No scaling is done, so the
// JPEG size must equal the bitmap size.
int32_t Check(const Properties& p)
{
    if (!p.dibBytes || !p.jpegBytes || p.jpegBufferSize == 0 || p.dibWidth < 1 || p.dibHeight < 1 ||
        p.dibPadBytes < 0 || p.quality < 1 || p.quality > 100) {
        return kInvalidProperties;
    }
    if (p.jpegWidth != p.dibWidth || p.jpegHeight != p.dibHeight) {
        return kInvalidProperties;
    }
    const bool layout = (p.dibColor == DibColor::Gray && p.dibChannels == 1) ||
                        ((p.dibColor == DibColor::RGB || p.dibColor == DibColor::BGR) &&
                         (p.dibChannels == 3 || p.dibChannels == 4)) ||
                        (p.dibColor == DibColor::XRGB && p.dibChannels == 4);
    if (!layout) {
        return kUnsupportedBytesPerPixel;
    }
    const bool gray = p.jpegColor == JpegColor::Gray && p.jpegChannels == 1;
    const bool colour = (p.jpegColor == JpegColor::RGB || p.jpegColor == JpegColor::YCbCr) &&
                        (p.jpegChannels == 3 || p.jpegChannels == 4);
    if (!gray && !colour) {
        return kInvalidProperties;
    }
    // Gray passes with any subsampling, since its single component is written at 1x1 anyway.
    if (colour && p.jpegSubsampling == Subsampling::Other) {
        return kUnsupportedSubsampling;
    }
    return kOk;
}

// Must run after jpeg_set_colorspace, which sets num_components and overwrites the factors.
// Raising the first component to 2x2 or 2x1 leaves the other two at half resolution; any other
// mode keeps all at 1x1.
void SetSampling(jpeg_compress_struct& c, Subsampling sampling)
{
    for (int i = 0; i < c.num_components; ++i) {
        c.comp_info[i].h_samp_factor = 1;
        c.comp_info[i].v_samp_factor = 1;
    }
    if (c.num_components == 3) {
        if (sampling == Subsampling::H2V2) {
            c.comp_info[0].h_samp_factor = 2;
            c.comp_info[0].v_samp_factor = 2;
        } else if (sampling == Subsampling::H2V1) {
            c.comp_info[0].h_samp_factor = 2;
        }
    }
}

// Runs under the error manager's jump: its frame holds only trivial objects.
int32_t Encode(Encoder& e)
{
    Properties& p = *e.props;
    // A libjpeg error jumps back here with a nonzero result, from any call below or from the
    // callbacks.
    if (setjmp(e.err.jump)) {
        return detail::ErrorCode(e.err, 0);
    }
    // This clears the struct except for err and client_data, so those two are set before it and
    // everything else after it.
    jpeg_create_compress(&e.cinfo);
    e.created = true;
    e.dest.init_destination = InitDestination;
    e.dest.empty_output_buffer = EmptyOutput;
    e.dest.term_destination = TermDestination;
    e.cinfo.dest = &e.dest;

    e.cinfo.image_width = static_cast<JDIMENSION>(p.dibWidth);
    e.cinfo.image_height = static_cast<JDIMENSION>(p.dibHeight);
    e.cinfo.input_components = p.dibChannels;
    e.cinfo.in_color_space = InputSpace(p.dibColor, p.dibChannels);
    // Needs in_color_space, and resets the settings that follow, so it has to come before them.
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_colorspace(&e.cinfo, p.jpegColor == JpegColor::Gray  ? JCS_GRAYSCALE
                                  : p.jpegColor == JpegColor::RGB ? JCS_RGB
                                                                  : JCS_YCbCr);
    SetSampling(e.cinfo, p.jpegSubsampling);
    // TRUE limits the quantisation entries to 255, which baseline requires even at low quality.
    jpeg_set_quality(&e.cinfo, p.quality, TRUE);
    e.cinfo.optimize_coding = FALSE;
    e.cinfo.restart_interval = 0;
    e.cinfo.restart_in_rows = 0;
    e.cinfo.dct_method = JDCT_ISLOW;
    // JFIF implies YCbCr to every reader, so untransformed RGB carries only its Adobe marker.
    e.cinfo.write_JFIF_header = (p.jfifDetected && p.jpegColor != JpegColor::RGB) ? TRUE : FALSE;
    // The high byte is the major version: 0x0102 gives 1 and 2. Zero keeps the library's default.
    if (p.jfifVersion != 0) {
        e.cinfo.JFIF_major_version = static_cast<UINT8>(p.jfifVersion >> 8);
        e.cinfo.JFIF_minor_version = static_cast<UINT8>(p.jfifVersion & 0xFF);
    }
    e.cinfo.density_unit = p.densityUnit;
    e.cinfo.X_density = p.xDensity;
    e.cinfo.Y_density = p.yDensity;

    jpeg_start_compress(&e.cinfo, TRUE);
    // Bytes from one row to the next: 101 pixels of 3 channels with 1 pad byte give 304. It is 64
    // bits wide so that row offsets in large images do not overflow.
    const int64_t stride = static_cast<int64_t>(p.dibWidth) * p.dibChannels + p.dibPadBytes;
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    // jpeg_write_scanlines advances next_scanline. A height of 50 goes in as batches of 16, 16, 16
    // and 2.
    while (e.cinfo.next_scanline < e.cinfo.image_height) {
        const JDIMENSION y = e.cinfo.next_scanline;
        const int n = static_cast<int>(std::min<JDIMENSION>(kBatch, e.cinfo.image_height - y));
        for (int i = 0; i < n; ++i) {
            rows[i] = p.dibBytes + (static_cast<int64_t>(y) + i) * stride;
        }
        jpeg_write_scanlines(&e.cinfo, rows, static_cast<JDIMENSION>(n));
    }
    // Flushes the remaining data, which may still grow the buffer, and then calls TermDestination
    // to set jpegLength.
    jpeg_finish_compress(&e.cinfo);
    return kOk;
}

}  // namespace

int32_t Write(Properties* props)
{
    if (!props) {
        return kInvalidProperties;
    }
    const int32_t check = Check(*props);
    if (check != kOk) {
        return check;
    }
    auto e = std::unique_ptr<Encoder>(new (std::nothrow) Encoder);
    if (!e) {
        return kMemoryError;
    }
    e->props = props;
    e->cinfo.client_data = e.get();
    // Has to be in place before Encode, because jpeg_create_compress can already raise an error.
    detail::InstallErrorManager(reinterpret_cast<j_common_ptr>(&e->cinfo), e->err);
    props->jpegLength = 0;
    const int32_t code = Encode(*e);
    if (code != kOk) {
        props->jpegLength = 0;
    }
    return code;
}

}  // namespace platform::jpeg
