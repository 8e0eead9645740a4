// libjpeg-turbo as the reference of the own codec's tests, called directly through its libjpeg API.
#include "tests/lld/jpeg/test_jpg_decoder_turbo.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <jpeglib.h>

namespace jpgtest {
namespace {

// pub must stay the first member: libjpeg keeps only a pointer to the jpeg_error_mgr, and
// ErrorExit casts that pointer back to the whole struct to reach jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo)
{
    // libjpeg requires that error_exit does not return, and the default one ends the process. The
    // jump lands in the setjmp of the function that called the library, so that setjmp has to be
    // armed before its first libjpeg call.
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Takes the place of the handler for warnings and trace messages. The default one also counts
// warnings, so with this one a stream that libjpeg merely warns about still ends as a success.
void Silent(j_common_ptr, int) {}

void InitErrors(ErrorManager* err)
{
    // jpeg_std_error fills in the whole handler table, so the two replacements have to come after
    // it.
    jpeg_std_error(&err->pub);
    err->pub.error_exit = ErrorExit;
    err->pub.emit_message = Silent;
}

}  // namespace

std::vector<uint8_t> TurboEncode(const std::vector<uint8_t>& pixels, int width, int height,
                                 const TurboEncodeOptions& options)
{
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    InitErrors(&err);
    cinfo.err = &err.pub;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> result;
    // Armed before jpeg_create_compress because creation can fail too. cinfo starts zeroed, which
    // lets jpeg_destroy_compress run on an object that was not created yet.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&cinfo);
    // With a null buffer and size 0 the library allocates the output with malloc and enlarges it
    // as needed. The caller owns it and releases it with free.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = options.components;
    cinfo.in_color_space = options.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first. They also reset the tables and
    // sampling factors (luminance 2 x 2 for colour), so quality, factors and restart interval
    // follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    if (options.components == 3) {
        cinfo.comp_info[0].h_samp_factor = options.hFactor;
        cinfo.comp_info[0].v_samp_factor = options.vFactor;
        for (int c = 1; c < 3; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
        }
    }
    cinfo.restart_interval = static_cast<unsigned int>(options.restartInterval);
    if (options.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * options.components;
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // out and size are final only after jpeg_finish_compress; the bytes are copied before the
    // buffer is freed.
    result.assign(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return result;
}

// Takes the coefficients straight from entropy decoding, with no dequantising and no inverse DCT,
// so a comparison can be exact. On false, out may be partly filled.
bool TurboReadCoefficients(const std::vector<uint8_t>& jpeg, TurboCoefficients* out)
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    InitErrors(&err);
    cinfo.err = &err.pub;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    out->components = cinfo.num_components;
    int hmax = 1, vmax = 1;
    for (int c = 0; c < cinfo.num_components; ++c) {
        hmax = std::max(hmax, cinfo.comp_info[c].h_samp_factor);
        vmax = std::max(vmax, cinfo.comp_info[c].v_samp_factor);
    }
    // Rounded up to whole MCUs: width 50 with hmax 2 gives (50 + 15) / 16 = 4 MCUs, so 8 luminance
    // blocks per line.
    const int mcusPerRow = static_cast<int>((cinfo.image_width + 8 * hmax - 1) / (8 * hmax));
    const int mcuRows = static_cast<int>((cinfo.image_height + 8 * vmax - 1) / (8 * vmax));
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        // A single component is coded one block per MCU over its own block grid.
        const int h = cinfo.num_components == 1 ? 1 : comp.h_samp_factor;
        const int v = cinfo.num_components == 1 ? 1 : comp.v_samp_factor;
        out->hFactor[c] = h;
        out->vFactor[c] = v;
        const int wb = cinfo.num_components == 1 ? static_cast<int>(comp.width_in_blocks) : mcusPerRow * h;
        const int hb = cinfo.num_components == 1 ? static_cast<int>(comp.height_in_blocks) : mcuRows * v;
        out->widthInBlocks[c] = wb;
        out->heightInBlocks[c] = hb;
        out->blocks[c].assign(static_cast<size_t>(wb) * hb * 64, 0);
        for (int by = 0; by < hb; ++by) {
            // Maps one block row for reading (FALSE), which rows[0] then points to. The arrays
            // belong to cinfo, so the values are copied out before it is destroyed.
            JBLOCKARRAY rows = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                                 static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < wb; ++bx) {
                for (int i = 0; i < 64; ++i) {
                    out->blocks[c][(static_cast<size_t>(by) * wb + bx) * 64 + i] = rows[0][bx][i];
                }
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::vector<uint8_t> TurboDecodeRaw(const std::vector<uint8_t>& jpeg, int* width, int* height, int* components)
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    InitErrors(&err);
    cinfo.err = &err.pub;
    std::vector<uint8_t> pixels;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return {};
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header sets the defaults and jpeg_start_decompress fixes the choice, so the
    // overrides belong between the two.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_start_decompress(&cinfo);
    *width = static_cast<int>(cinfo.output_width);
    *height = static_cast<int>(cinfo.output_height);
    *components = cinfo.output_components;
    const size_t stride = static_cast<size_t>(*width) * *components;
    pixels.resize(stride * *height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

std::vector<uint8_t> TestImage(int width, int height, int bytesPerPixel, unsigned seed, int noise)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < bytesPerPixel; ++c) {
                // The slopes differ per channel, so swapped channels show. The wrap at 256 adds
                // hard edges to the gradient.
                int v = (x * (3 + c) + y * (5 - c)) % 256;
                // Inverts one in four of the 13 x 11 tiles, shifted by the channel: the tile at
                // the origin is inverted for channel 0 but not for channel 1.
                if (((x / 13) + (y / 11) + c) % 4 == 0) {
                    v = 255 - v;
                }
                if (x % 37 == 5) {
                    v = c * 80;
                }
                v += noise ? jitter(rng) : 0;
                pixels[(static_cast<size_t>(y) * width + x) * bytesPerPixel + c] =
                    static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
        }
    }
    return pixels;
}

// Fixed point with 7 fraction bits: 179 / 128 is about 1.398. The shift rounds down, not to zero:
// y 128 with cr 127 gives -179 >> 7 = -2, so red is 126. Green adds both products before its
// single shift.
void ConvertPixel(int y, int cb, int cr, uint8_t rgb[3])
{
    cb -= 128;
    cr -= 128;
    const int r = y + ((179 * cr) >> 7);
    const int g = y + ((-43 * cb - 90 * cr) >> 7);
    const int b = y + ((227 * cb) >> 7);
    rgb[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
    rgb[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
    rgb[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
}

}  // namespace jpgtest
