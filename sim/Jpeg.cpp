// Device JPEG with libjpeg-turbo: whole JFIF files, or the entropy-coded data of 16-line strips cut
// at the restart markers of one encode whose restart interval is a strip.
#include "sim/Jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace scansim::detail {

namespace {

// Compresses a page in memory and, for strips, cuts the finished file apart again. Both public
// functions run the same encoder and turn its false result into an exception. The strip path asks
// for one restart marker per 16 lines, skips the header segments and rewrites the markers, so the
// restart interval and the strip height have to agree. Errors inside libjpeg jump back into the
// encoder through the jump buffer kept beside the error manager.
struct ErrorManager {
    // Has to stay the first member: libjpeg hands back a pointer to it, which onError casts to the
    // whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void onError(j_common_ptr info)
{
    // libjpeg requires error_exit not to return, so control goes back to the setjmp in encode,
    // which then returns false.
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void silent(j_common_ptr) {}

// Runs the encoder; false when libjpeg reported an error.
bool encode(const JpegPage& page, unsigned restartRows, std::vector<uint8_t>& out)
{
    jpeg_compress_struct c{};
    ErrorManager err{};
    c.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.output_message = silent;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_compress(&c);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = page.width;
    c.image_height = page.height;
    c.input_components = page.components;
    c.in_color_space = page.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space set above and overwrite the other parameters,
    // so density, tables and sampling have to follow this call.
    jpeg_set_defaults(&c);
    c.density_unit = 1;
    c.X_density = page.xRes;
    c.Y_density = page.yRes;
    c.optimize_coding = FALSE;
    if (page.tables != nullptr) {
        unsigned luma[64], chroma[64];
        for (int i = 0; i < 64; ++i) {
            luma[i] = std::max<unsigned>(1, (*page.tables)[static_cast<std::size_t>(i)]);
            chroma[i] = std::max<unsigned>(1, (*page.tables)[static_cast<std::size_t>(64 + i)]);
        }
        // Scale 100 takes the entries unchanged. They come from bytes, so they stay within the 255
        // that baseline allows without forcing it.
        jpeg_add_quant_table(&c, 0, luma, 100, FALSE);
        jpeg_add_quant_table(&c, 1, chroma, 100, FALSE);
    }
    if (page.components == 3) {
        static constexpr int kH[] = {1, 2, 1, 2};
        static constexpr int kV[] = {1, 1, 2, 2};
        // A sampling value outside 0 to 3 falls back to 1x1, and mcuLines and mcuWidth likewise
        // answer 8 for it.
        const int s = page.sampling >= 0 && page.sampling <= 3 ? page.sampling : 0;
        c.comp_info[0].h_samp_factor = kH[s];
        c.comp_info[0].v_samp_factor = kV[s];
        for (int i = 1; i < 3; ++i)
            c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    // Counted in MCU rows, not lines; 0 writes no restart markers, as encodeJpegFile wants.
    c.restart_in_rows = static_cast<int>(restartRows);
    jpeg_start_compress(&c, TRUE);
    const std::size_t stride = std::size_t{page.width} * static_cast<std::size_t>(page.components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(page.pixels + stride * c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    out.assign(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return true;
}

unsigned mcuLines(const JpegPage& page)
{
    return page.components == 3 && (page.sampling == 2 || page.sampling == 3) ? 16 : 8;
}

unsigned mcuWidth(const JpegPage& page)
{
    return page.components == 3 && (page.sampling == 1 || page.sampling == 3) ? 16 : 8;
}

}  // namespace

std::vector<uint8_t> encodeJpegFile(const JpegPage& page)
{
    std::vector<uint8_t> out;
    if (page.width == 0 || page.height == 0 || !encode(page, 0, out))
        throw std::runtime_error("scansim: the page cannot be compressed");
    return out;
}

std::vector<uint8_t> encodeJpegStrips(const JpegPage& page, uint16_t& restartInterval)
{
    const unsigned rowsPerStrip = kJpegStripLines / mcuLines(page);
    std::vector<uint8_t> file;
    if (page.width == 0 || page.height == 0 || !encode(page, rowsPerStrip, file))
        throw std::runtime_error("scansim: the page cannot be compressed");
    // A partly filled MCU at the right edge counts as a whole one. At width 2550, 2x2 sampling
    // gives 1 row of 160 MCUs, so 160; 1x1 gives 2 rows of 319, so 638.
    const uint64_t interval = uint64_t{rowsPerStrip} * ((page.width + mcuWidth(page) - 1) / mcuWidth(page));
    restartInterval = static_cast<uint16_t>(std::min<uint64_t>(interval, 0xFFFF));

    // The entropy-coded data starts after the SOS segment.
    std::size_t at = 2;
    while (at + 4 <= file.size()) {
        if (file[at] != 0xFF)
            throw std::runtime_error("scansim: unexpected JPEG layout");
        const uint8_t marker = file[at + 1];
        const std::size_t length = (std::size_t{file[at + 2]} << 8) | file[at + 3];
        // The segment length includes its own two bytes but not the marker's. After SOS this
        // leaves the position on the first entropy-coded byte.
        at += 2 + length;
        if (marker == 0xDA)
            break;
    }
    std::vector<uint8_t> strips;
    strips.reserve(file.size());
    for (std::size_t i = at; i < file.size(); ++i) {
        if (file[i] == 0xFF && i + 1 < file.size()) {
            const uint8_t m = file[i + 1];
            // RST0 to RST7 end the strips before the last, and the file's own EOI ends the last
            // one. A stuffed FF 00 pair matches neither and is copied as it stands.
            if ((m >= 0xD0 && m <= 0xD7) || m == 0xD9) {
                strips.push_back(0xFF);
                strips.push_back(0xD9);
                ++i;
                continue;
            }
        }
        strips.push_back(file[i]);
    }
    return strips;
}

}  // namespace scansim::detail
