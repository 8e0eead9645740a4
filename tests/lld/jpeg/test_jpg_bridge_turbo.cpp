// libjpeg-turbo called directly with the platform codec's settings, as the reference of the bridge's
// tests, and the smoothing the bridge applies to decoded colour, written out plainly.
#include "tests/lld/jpeg/test_jpg_bridge_turbo.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>

namespace bridgetest {
namespace {

// libjpeg knows the pub member alone, and the callbacks cast its address back to Errors, so pub
// must stay the first member.
struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings;
};

// libjpeg expects error_exit not to return, and its default ends the process. The jump goes to the
// setjmp in RunDecode or Encode, so libjpeg calls that can fail must come after that setjmp.
void ErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }

void Message(j_common_ptr cinfo, int level)
{
    // Negative levels are warnings about damaged data; trace messages have levels of 0 and up and
    // are dropped.
    if (level < 0) {
        ++reinterpret_cast<Errors*>(cinfo->err)->warnings;
    }
}

void Install(j_common_ptr cinfo, Errors& err)
{
    // jpeg_std_error fills in the whole table, so the two replacements have to follow it.
    cinfo->err = jpeg_std_error(&err.pub);
    err.pub.error_exit = ErrorExit;
    err.pub.emit_message = Message;
    err.warnings = 0;
}

// Runs a decode; false on error. The frame holds only trivial objects across the jump.
bool RunDecode(jpeg_decompress_struct& cinfo, Errors& err, const std::vector<uint8_t>& jpeg,
               std::vector<uint8_t>& out, int* width, int* height, int* channels)
{
    // Returns 0 at first and 1 when ErrorExit jumps back. The output vector and cinfo belong to
    // the caller, which cleans up on both paths.
    if (setjmp(err.jump)) {
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    // Plain replication of chroma. Fancy upsampling would blend chroma rows across chunk borders,
    // and a joined JFIF would no longer match its chunks decoded one by one.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    // The output dimensions are valid once jpeg_start_decompress has run.
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    out.assign(stride * cinfo.output_height, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    *width = static_cast<int>(cinfo.output_width);
    *height = static_cast<int>(cinfo.output_height);
    *channels = cinfo.output_components;
    return true;
}

}  // namespace

std::vector<uint8_t> Encode(const uint8_t* pixels, int width, int height, size_t stride, const EncodeSettings& s)
{
    jpeg_compress_struct cinfo{};
    Errors err{};
    Install(reinterpret_cast<j_common_ptr>(&cinfo), err);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // On any libjpeg error the caller gets an empty vector.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = s.inChannels;
    cinfo.in_color_space = s.inChannels == 1 ? JCS_GRAYSCALE : s.inChannels == 4 ? JCS_EXT_RGBX : JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, s.inChannels == 1 ? JCS_GRAYSCALE : s.rgbJpeg ? JCS_RGB : JCS_YCbCr);
    // For YCbCr, jpeg_set_colorspace sets luma to 2x2, so the factors are reset after it and the
    // wanted ones applied to component 0. A luma factor of 2 next to chroma factors of 1 halves
    // the chroma.
    for (int i = 0; i < cinfo.num_components; ++i) {
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    if (cinfo.num_components == 3) {
        cinfo.comp_info[0].h_samp_factor = s.hFactor;
        cinfo.comp_info[0].v_samp_factor = s.vFactor;
    }
    jpeg_set_quality(&cinfo, s.quality, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = 0;
    cinfo.dct_method = JDCT_ISLOW;
    // JFIF covers gray and YCbCr, so a JPEG stored as RGB goes without the header. This must
    // follow jpeg_set_colorspace, which sets the flag itself.
    cinfo.write_JFIF_header = s.rgbJpeg ? FALSE : TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 1;
    cinfo.density_unit = 1;
    cinfo.X_density = static_cast<UINT16>(s.xDensity);
    cinfo.Y_density = static_cast<UINT16>(s.yDensity);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // buffer and size are final after jpeg_finish_compress. The memory was allocated by libjpeg's
    // memory destination and is not released by jpeg_destroy_compress, hence the free.
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& jpeg, int* width, int* height, int* channels)
{
    jpeg_decompress_struct cinfo{};
    Errors err{};
    Install(reinterpret_cast<j_common_ptr>(&cinfo), err);
    std::vector<uint8_t> out;
    const bool ok = RunDecode(cinfo, err, jpeg, out, width, height, channels);
    jpeg_destroy_decompress(&cinfo);
    if (!ok) {
        // Drops a partly filled picture, so an empty result means failure. The width, height and
        // channel outputs are then left as they were.
        out.clear();
    }
    return out;
}

bool DecodesCleanly(const std::vector<uint8_t>& jpeg)
{
    jpeg_decompress_struct cinfo{};
    Errors err{};
    Install(reinterpret_cast<j_common_ptr>(&cinfo), err);
    std::vector<uint8_t> out;
    int w = 0, h = 0, c = 0;
    const bool ok = RunDecode(cinfo, err, jpeg, out, &w, &h, &c);
    jpeg_destroy_decompress(&cinfo);
    // libjpeg fills in for truncated or damaged data and just warns, so a completed decode is not
    // proof enough.
    return ok && err.warnings == 0;
}

void Compensate(uint8_t* rgb, int width, int height, size_t stride, int bytesPerPixel)
{
    for (int y = 0; y <= height - 3; ++y) {
        int ref;
        if (y % 8 == 3) {
            ref = y - 1;
        } else if (y % 8 == 4) {
            ref = y + 1 < height ? y + 1 : height - 1;
        } else {
            continue;
        }
        for (int x = 0; x < width; ++x) {
            uint8_t* p = rgb + y * stride + static_cast<size_t>(x) * bytesPerPixel;
            const uint8_t* r = rgb + ref * stride + static_cast<size_t>(x) * bytesPerPixel;
            // One channel above 112 is enough to leave the pixel alone.
            if (p[0] > 112 || p[1] > 112 || p[2] > 112) {
                continue;
            }
            int d[3];
            int sum = 0;
            int largest = 0;
            for (int c = 0; c < 3; ++c) {
                d[c] = std::abs(p[c] - r[c]);
                sum += d[c];
                largest = d[c] > largest ? d[c] : largest;
            }
            // Nearly equal pixels take the reference value: (40, 41, 42) against (42, 41, 40)
            // differs by 2 at most and is replaced.
            if (largest <= 2) {
                for (int c = 0; c < 3; ++c) {
                    p[c] = r[c];
                }
            } else if (largest <= 4 && sum <= 8) {
                // Slightly larger differences are averaged, rounding up: (40, 40, 40) against (44,
                // 43, 40) has largest 4 and sum 7 and becomes (42, 42, 40). Differences of 4, 4
                // and 1 add up to 9 and change nothing.
                for (int c = 0; c < 3; ++c) {
                    p[c] = static_cast<uint8_t>((p[c] + r[c] + 1) / 2);
                }
            }
        }
    }
}

std::vector<uint8_t> Picture(int width, int height, int bytesPerPixel, unsigned seed)
{
    // A fixed seed repeats the same picture within one build. The standard does not fix the
    // distribution's sequence, so other standard libraries may give other pixels.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The left third is dark and nearly flat, where the smoothing applies.
            const bool dark = x < width / 3;
            for (int c = 0; c < bytesPerPixel; ++c) {
                // Dark values stay between 37 and 50 with the noise included, well below the 112
                // limit of Compensate. Elsewhere a ramp wraps at 256: x = 30 of 60, y = 10, c = 1
                // gives 127 + 60 = 187.
                int v = dark ? 40 + (y / 7) % 5 + c : (x * 255 / width + y * (c + 1) * 3) % 256;
                v += noise(rng);
                out[(static_cast<size_t>(y) * width + x) * bytesPerPixel + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return out;
}

}  // namespace bridgetest
