// Files of the JFIF writer decoded by libjpeg-turbo: headerless strips joined with restart markers
// and complete strip files, in gray and every colour sampling, against each strip decoded alone.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "lld/engine/TLJFIFWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// mgr has to stay the first member: libjpeg hands back a pointer to the jpeg_error_mgr it was
// given, and TrapError casts that pointer to the whole struct to reach jump.
struct ErrorTrap {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void TrapError(j_common_ptr info)
{
    // The default error_exit of libjpeg ends the process, and a replacement must not return to the
    // library. The jump lands at the setjmp in Encode or Decode, so a refused file fails one test
    // instead of stopping the run.
    std::longjmp(reinterpret_cast<ErrorTrap*>(info->err)->jump, 1);
}

// Installed by Decode as emit_message, so warnings about damaged data are dropped; such damage
// shows up as pixels that differ from the expected ones.
void Quiet(j_common_ptr, int) {}

// How the device's strip files mark their colour: JFIF (YCbCr), Adobe with transform 1 (YCbCr), or
// Adobe with transform 0 (RGB samples).
enum class Marking { Jfif, AdobeYcc, AdobeRgb };

// The two factors belong to the first component; the others stay at 1 x 1. restartInterval counts
// MCUs, and 0 means no restart markers.
struct Encoding {
    int components = 1;
    int hFactor = 1;
    int vFactor = 1;
    int restartInterval = 0;
    Marking marking = Marking::Jfif;
};

// Both tables are in natural order, as libjpeg keeps them in quantval, which fits a writer whose
// nZigzagTables is left at 0.
struct Encoded {
    Bytes file;
    uint8_t luma[64];
    uint8_t chroma[64];
};

// Encodes rows of 1 or 3 bytes a pixel at quality 50: the Annex K tables and Huffman tables.
Encoded Encode(const uint8_t* pixels, int width, int height, const Encoding& e)
{
    Encoded out{};
    jpeg_compress_struct cinfo{};
    ErrorTrap trap{};
    cinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = TrapError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Set before the first call that can fail. cinfo was zeroed above, so destroying it is
    // harmless even if jpeg_create_compress itself gave up.
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        ADD_FAILURE() << "libjpeg-turbo could not encode";
        return out;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = e.components;
    cinfo.in_color_space = e.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Has to follow jpeg_set_defaults, which loads a quality of its own. TRUE limits the steps to
    // 255, so the casts to a byte below lose nothing.
    jpeg_set_quality(&cinfo, 50, TRUE);
    if (e.marking == Marking::AdobeRgb) {
        // Stores the samples unconverted, and libjpeg then writes the Adobe marker and leaves out
        // the JFIF header by itself. For colour input jpeg_set_defaults has already chosen YCbCr,
        // so the other branch just swaps the markers.
        jpeg_set_colorspace(&cinfo, JCS_RGB);
    } else if (e.marking == Marking::AdobeYcc) {
        cinfo.write_JFIF_header = FALSE;
        cinfo.write_Adobe_marker = TRUE;
    }
    // Comes after the choice of colour space, because that choice resets the sampling factors.
    cinfo.comp_info[0].h_samp_factor = e.hFactor;
    cinfo.comp_info[0].v_samp_factor = e.vFactor;
    cinfo.restart_interval = static_cast<unsigned int>(e.restartInterval);
    for (int i = 0; i < 64; ++i) {
        out.luma[i] = static_cast<uint8_t>(cinfo.quant_tbl_ptrs[0]->quantval[i]);
        // jpeg_set_quality fills table 1 for gray input too, so this copy needs no check of the
        // component count.
        out.chroma[i] = static_cast<uint8_t>(cinfo.quant_tbl_ptrs[1]->quantval[i]);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const int stride = width * e.components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Given a null buffer, libjpeg allocates one with malloc; pointer and size are final once
    // jpeg_finish_compress has run. The bytes are copied out before the free.
    out.file.assign(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Decodes block by block (no fancy upsampling, exact DCT), so that a strip decodes alone exactly as
// inside the page. Gray stays gray, colour comes out as RGB. Empty when libjpeg-turbo refuses it.
Bytes Decode(const uint8_t* data, size_t size, int* width = nullptr, int* height = nullptr)
{
    jpeg_decompress_struct dinfo{};
    ErrorTrap trap{};
    dinfo.err = jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = TrapError;
    trap.mgr.emit_message = Quiet;
    Bytes out;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&dinfo);
        return {};
    }
    jpeg_create_decompress(&dinfo);
    jpeg_mem_src(&dinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&dinfo, TRUE);
    // Set after jpeg_read_header, which fills in the defaults. Fancy upsampling would blend chroma
    // rows across a strip border, where a strip decoded alone has no neighbour.
    dinfo.do_fancy_upsampling = FALSE;
    dinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&dinfo);
    const size_t stride = static_cast<size_t>(dinfo.output_width) * dinfo.output_components;
    // The output size is settled by jpeg_start_decompress, so the rows cannot be allocated
    // earlier.
    out.resize(stride * dinfo.output_height);
    while (dinfo.output_scanline < dinfo.output_height) {
        JSAMPROW row = out.data() + stride * dinfo.output_scanline;
        jpeg_read_scanlines(&dinfo, &row, 1);
    }
    if (width) {
        *width = static_cast<int>(dinfo.output_width);
    }
    if (height) {
        *height = static_cast<int>(dinfo.output_height);
    }
    jpeg_finish_decompress(&dinfo);
    jpeg_destroy_decompress(&dinfo);
    return out;
}

Bytes Decode(const Bytes& file, int* width = nullptr, int* height = nullptr)
{
    return Decode(file.data(), file.size(), width, height);
}

// A page of smooth ramps and texture, 1 or 3 bytes a pixel.
Bytes Page(int width, int height, int components)
{
    Bytes p(static_cast<size_t>(width) * height * components);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                // The slopes differ by component, so swapped channels show, and the sum wraps at
                // 256, which adds hard edges. For x = 39, y = 47, c = 0: 195 + 141 + (790 % 23) *
                // 3 = 360, stored as 104.
                const int v = x * (5 + c) + y * (3 + 2 * c) + ((x * 7 + y * 11 + c * 13) % 23) * 3;
                p[(static_cast<size_t>(y) * width + x) * components + c] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

// The entropy-coded data of a complete file: behind its SOS segment, up to its EOI.
Bytes EntropyData(const Bytes& file)
{
    // Starts behind the two SOI bytes. A segment's length counts its own two bytes but not the
    // marker, so the step is 2 + length: a gray SOS of length 8 takes 10 bytes.
    size_t pos = 2;
    while (pos + 4 <= file.size()) {
        const size_t length = static_cast<size_t>(file[pos + 2]) << 8 | file[pos + 3];
        const bool scan = file[pos + 1] == 0xDA;
        pos += 2 + length;
        if (scan) {
            return Bytes(file.begin() + static_cast<long>(pos), file.end() - 2);
        }
    }
    ADD_FAILURE() << "no scan in the strip file";
    return {};
}

struct Strips {
    std::vector<Encoded> files;
    Bytes expected;  // every strip decoded alone, one after the other
};

Strips EncodeStrips(const Bytes& page, int width, int stripLines, int count, const Encoding& e)
{
    Strips s;
    const size_t stripBytes = static_cast<size_t>(width) * stripLines * e.components;
    for (int i = 0; i < count; ++i) {
        s.files.push_back(Encode(page.data() + stripBytes * i, width, stripLines, e));
        // The reference is the strip's own decoding, not the source page, so the loss of JPEG
        // coding does not enter the comparison.
        const Bytes lines = Decode(s.files.back().file);
        s.expected.insert(s.expected.end(), lines.begin(), lines.end());
    }
    return s;
}

struct Writer : TLJFIFContext {
    // The base starts zeroed, as an empty context. Copying is deleted because two owners would
    // both free the same buffer.
    Writer() : TLJFIFContext{} {}
    ~Writer() { TLJFIFFree(this); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Bytes File() const { return Bytes(pJFIF, pJFIF + nJFIFSize); }
};

int32_t Put(TLJFIFContext& c, const Bytes& data)
{
    return TLJFIFWrite(&c, data.data(), static_cast<int32_t>(data.size()), 0);
}

TEST(JfifWriterTurbo, HeaderlessStripsDecodeAsThePage)
{
    struct Case {
        const char* what;
        int components, hFactor, vFactor, sampling, width, stripLines, strips;
    };
    // The sampling code must agree with the two factors: 1 is 2 x 1, 2 is 1 x 2, 3 is 2 x 2. Each
    // strip is a whole number of MCU rows high. At width 44 the last of three 16-pixel MCUs is
    // partly padding.
    const Case cases[] = {
        {"gray", 1, 1, 1, 0, 40, 16, 3},
        {"gray, ten strips: the marker number wraps", 1, 1, 1, 0, 24, 8, 10},
        {"colour 1x1", 3, 1, 1, 0, 40, 16, 3},
        {"colour 2x1", 3, 2, 1, 1, 40, 16, 3},
        {"colour 1x2", 3, 1, 2, 2, 40, 16, 3},
        {"colour 2x2, width not a whole MCU", 3, 2, 2, 3, 44, 32, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Encoding e;
        e.components = k.components;
        e.hFactor = k.hFactor;
        e.vFactor = k.vFactor;
        const int height = k.stripLines * k.strips;
        const Bytes page = Page(k.width, height, k.components);
        const Strips strips = EncodeStrips(page, k.width, k.stripLines, k.strips, e);
        Writer w;
        w.nBitPerPixel = 8 * k.components;
        w.nWidth = k.width;
        w.nHeight = height;
        w.nHeightStrip = k.stripLines;
        w.nResolutionX = w.nResolutionY = 300;
        w.nSampling = k.sampling;
        w.nDRI = -1;
        // Every strip is encoded at the same quality, so the tables of the first serve for the
        // page. strips is declared before w and outlives it.
        w.pLumaTable = strips.files[0].luma;
        w.pChromaTable = strips.files[0].chroma;
        for (const Encoded& f : strips.files) {
            // Without SOI and segments the writer has to build the header from the fields set
            // above. Each strip was coded with its DC prediction starting at zero, which the
            // restart marker between strips reproduces for the decoder.
            ASSERT_EQ(Put(w, EntropyData(f.file)), 1);
        }
        ASSERT_EQ(TLJFIFWrite(&w, nullptr, 0, 1), 1);
        // These stay 0 if the decoder refuses the file, so the size checks fail even where both
        // pixel vectors are empty.
        int width = 0, decodedHeight = 0;
        const Bytes decoded = Decode(w.File(), &width, &decodedHeight);
        EXPECT_EQ(width, k.width);
        EXPECT_EQ(decodedHeight, height);
        EXPECT_TRUE(decoded == strips.expected) << "the joined page differs from its strips";
    }
}

TEST(JfifWriterTurbo, CompleteStripFilesDecodeAsThePage)
{
    struct Case {
        const char* what;
        Encoding e;
        int width, stripLines, strips;
    };
    // In the case with its own interval, 48 x 8 pixels at 2 x 1 are 3 MCUs, so one strip is
    // exactly one interval and holds no marker inside.
    const Case cases[] = {
        {"gray", {1, 1, 1, 0, Marking::Jfif}, 40, 16, 3},
        {"colour 2x2", {3, 2, 2, 0, Marking::Jfif}, 48, 16, 4},
        {"colour 2x1 with the device's own restart interval", {3, 2, 1, 3, Marking::Jfif}, 48, 8, 3},
        {"Adobe YCbCr strips", {3, 1, 1, 0, Marking::AdobeYcc}, 32, 16, 2},
        {"Adobe RGB strips", {3, 1, 1, 0, Marking::AdobeRgb}, 32, 16, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes page = Page(k.width, k.stripLines * k.strips, k.e.components);
        const Strips strips = EncodeStrips(page, k.width, k.stripLines, k.strips, k.e);
        Writer w;
        // Width, height and bit depth are left at 0, since the writer takes them from the first
        // file's frame header.
        w.nDRI = -1;
        for (const Encoded& f : strips.files) {
            ASSERT_EQ(Put(w, f.file), 1);
        }
        EXPECT_EQ(w.nHeight, k.stripLines * k.strips);
        ASSERT_EQ(TLJFIFWrite(&w, nullptr, 0, 1), 1);
        int width = 0, height = 0;
        const Bytes decoded = Decode(w.File(), &width, &height);
        EXPECT_EQ(width, k.width);
        EXPECT_EQ(height, k.stripLines * k.strips);
        EXPECT_TRUE(decoded == strips.expected) << "the joined page differs from its strips";
    }
}

TEST(JfifWriterTurbo, WholeFileDecodesWhileCollectedAndOnceFinished)
{
    const Marking markings[] = {Marking::Jfif, Marking::AdobeYcc, Marking::AdobeRgb};
    for (Marking m : markings) {
        SCOPED_TRACE(static_cast<int>(m));
        Encoding e;
        e.components = 3;
        e.hFactor = 2;
        // 40 lines are two and a half MCU rows at 2 x 2. That is accepted here because nDRI stays
        // 0 and no interval has to be computed.
        e.vFactor = m == Marking::Jfif ? 2 : 1;
        e.marking = m;
        const Bytes page = Page(56, 40, 3);
        const Encoded file = Encode(page.data(), 56, 40, e);
        const Bytes expected = Decode(file.file);
        // Without this check two refused decodings would both be empty and compare as equal.
        ASSERT_FALSE(expected.empty());
        Writer w;
        ASSERT_EQ(Put(w, file.file), 1);
        // Behind the head room the collected data is a JPEG file of its own.
        EXPECT_TRUE(Decode(w.pJFIF + kTLJFIFHeadRoom, static_cast<size_t>(w.nJFIFSize - kTLJFIFHeadRoom)) ==
                    expected);
        ASSERT_EQ(TLJFIFWrite(&w, nullptr, 0, 1), 1);
        EXPECT_EQ(w.nHeight, 40);
        EXPECT_TRUE(Decode(w.File()) == expected) << "the finished file decodes otherwise than the device's";
    }
}

}  // namespace
