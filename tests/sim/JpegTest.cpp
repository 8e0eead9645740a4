// Device JPEG: whole JFIF files for a model whose JPEG form is 01, else headerless 16-line strips, made
// with the job's tables; each decodes (with libjpeg-turbo) to the sheet's pattern.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "tests/sim/JobHost.h"

namespace scansim::test {
namespace {

// Checks the device's JPEG output by decoding it with libjpeg and comparing the result with what
// the window and tables asked for. Each test picks the JPEG form in the model before it builds the
// ScanSim, queues a sheet, sets a window, sends unit tables unless the device's own are under
// test, and reads to the end of the sheet. Whole files go straight to decode. Strips are first
// joined into one file from tablesOnly and hand-written headers.
struct Decoded {
    uint32_t width = 0, height = 0;
    int components = 0;
    std::array<unsigned, 64> luma{};
    unsigned restartInterval = 0;
    Bytes pixels;
};

// base has to stay the first member: the error handler gets a pointer to it and casts that back to
// JumpError to reach jump.
struct JumpError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Returns nullopt on a fatal libjpeg error, so a broken file fails the caller's assertion instead
// of ending the test program.
std::optional<Decoded> decode(const Bytes& file)
{
    jpeg_decompress_struct d{};
    JumpError err{};
    d.err = jpeg_std_error(&err.base);
    // libjpeg requires that error_exit does not return, and its default handler exits the process.
    // The jump lands in the setjmp below with value 1.
    err.base.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JumpError*>(info->err)->jump, 1); };
    // Drops libjpeg's messages. Data that libjpeg merely warns about still decodes, so the pixel
    // comparison has to catch it.
    err.base.output_message = [](j_common_ptr) {};
    Decoded out;
    // Must come before the first libjpeg call that can fail, since the handler jumps here. d
    // starts zeroed, so destroying it also works when creation itself failed.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return std::nullopt;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.components = d.output_components;
    out.restartInterval = d.restart_interval;
    // libjpeg holds quantval in natural row order, not in the zigzag order of the file's table
    // segment, so the values can be compared entry by entry.
    for (int i = 0; i < 64; ++i)
        out.luma[static_cast<std::size_t>(i)] = d.quant_tbl_ptrs[0]->quantval[i];
    out.pixels.resize(std::size_t{out.width} * out.height * static_cast<std::size_t>(out.components));
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + std::size_t{d.output_scanline} * out.width * static_cast<std::size_t>(out.components);
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// The tables-only stream of libjpeg's standard Huffman tables and these quantisation tables (all 1),
// for joining strips into a file.
Bytes tablesOnly(int components)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = 8;
    c.image_height = 8;
    c.input_components = components;
    // The colour space must be set before jpeg_set_defaults, which derives the component setup
    // from it.
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    unsigned ones[64];
    for (unsigned& v : ones)
        v = 1;
    // Scale 100 leaves the ones unchanged. Slot 0 serves luma and slot 1 chroma in libjpeg's
    // default setup.
    jpeg_add_quant_table(&c, 0, ones, 100, FALSE);
    jpeg_add_quant_table(&c, 1, ones, 100, FALSE);
    jpeg_write_tables(&c);
    // The buffer comes from jpeg_mem_dest and belongs to the caller: destroying the compressor
    // does not release it, hence the copy first and the free afterwards.
    Bytes t(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return Bytes(t.begin() + 2, t.end() - 2);  // without SOI and EOI
}

// A gray JPEG window: 32 pixels, 40 lines, transfer form 3 sub-form 4 (06000002h).
Bytes jpegGrayWindow()
{
    Bytes w(96, 0);
    w[0] = 0x12;
    w[1] = 0x34;
    w[2] = 2;
    w[4] = 96;
    be16(w, 23, 300);
    be16(w, 25, 300);
    be32(w, 27, 32);
    be32(w, 31, 40);
    // Bytes per line must agree with the width and the colour code: 32 gray pixels of one byte
    // make 32. The colour test changes this field to 96 together with the code at 39.
    be32(w, 35, 32);
    be32(w, 39, 0x10);
    be16(w, 43, 1);
    w[45] = 3;
    w[46] = 4;
    w[47] = 80;
    return w;
}

Bytes unitTables()
{
    // A 4-byte header and 128 table entries, which is two tables of 64. The length byte 84h is the
    // whole block, 132.
    Bytes block(132, 1);
    block[0] = 0x12;
    block[1] = 0x34;
    block[2] = 1;
    block[3] = 0x84;
    return block;
}

// A quantiser step of 1 leaves little but rounding loss, which is what the tolerance of 8 covers.
// The sizes are asserted first because the loop indexes both buffers by one counter.
void expectNearPattern(const Decoded& d, uint32_t sheet)
{
    const Bytes want = patternOf(sheet, Side::Front, d.height, d.width * static_cast<uint32_t>(d.components));
    ASSERT_EQ(d.pixels.size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::abs(int{d.pixels[i]} - int{want[i]}));
    EXPECT_LE(worst, 8) << "with unit tables the page decodes to the pattern up to rounding";
}

TEST(DeviceJpeg, WholeFilePerPageWhenTheModelSaysSo)
{
    Config config;
    config.model = ScannerModel{};
    config.model->jpegForm = 1;
    ScanSim sim(config);
    sim.queueSheet(Sheet{});
    ASSERT_FALSE(setWindow(sim, jpegGrayWindow()).check());
    ASSERT_FALSE(sendType(sim, 0x008B, unitTables()).check());
    const ImageRead r = readToEnd(sim, 4096);
    // One end proves that a check condition stopped the loop, not the read limit, and makes
    // ends[0] and its sense usable below.
    ASSERT_EQ(r.ends.size(), 1u);
    EXPECT_EQ(r.ends[0].ascq(), 0x8004);
    ASSERT_GE(r.bytes.size(), 4u);
    EXPECT_EQ(hex(Bytes(r.bytes.begin(), r.bytes.begin() + 3)), "ffd8ff");
    EXPECT_EQ(hex(Bytes(r.bytes.end() - 2, r.bytes.end())), "ffd9");
    const Bytes& sense = *r.ends[0].sense;
    // Sense bytes 27 to 30 hold the size big-endian. The lambda writes the received byte count in
    // the same form, so both sides compare as hex text.
    EXPECT_EQ(hex(Bytes(sense.begin() + 27, sense.begin() + 31)), [&] {
        Bytes size(4);
        be32(size, 0, static_cast<uint32_t>(r.bytes.size()));
        return hex(size);
    }()) << "the image size is the file's";
    EXPECT_EQ(hex(Bytes(sense.begin() + 37, sense.begin() + 41)), "06000002");
    const auto d = decode(r.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 32u);
    EXPECT_EQ(d->height, 40u);
    EXPECT_EQ(d->components, 1);
    for (unsigned q : d->luma)
        EXPECT_EQ(q, 1u) << "the host's tables";
    expectNearPattern(*d, 1);
}

TEST(DeviceJpeg, HeaderlessSixteenLineStripsOtherwise)
{
    Config config;
    config.model = ScannerModel{};
    config.model->jpegForm = 0;
    ScanSim sim(config);
    sim.queueSheet(Sheet{});
    ASSERT_FALSE(setWindow(sim, jpegGrayWindow()).check());
    ASSERT_FALSE(sendType(sim, 0x008B, unitTables()).check());
    const ImageRead r = readToEnd(sim, 4096);
    ASSERT_EQ(r.ends.size(), 1u);
    const Bytes& data = r.bytes;
    ASSERT_GE(data.size(), 2u);
    EXPECT_NE(hex(Bytes(data.begin(), data.begin() + 2)), "ffd8") << "no header";
    // 40 lines: strips of 16, 16 and 8 lines, each ending with an EOI.
    std::vector<std::size_t> eois;
    // Searching for FF D9 is enough to find the strip ends, since JPEG coded data follows a
    // literal FF byte with 00.
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD9)
            eois.push_back(i);
    ASSERT_EQ(eois.size(), 3u);
    EXPECT_EQ(eois.back(), data.size() - 2);
    // Restart interval: 2 MCU rows of 8 lines x 4 MCUs of 8 pixels.
    EXPECT_EQ(hex(Bytes(r.ends[0].sense->begin() + 31, r.ends[0].sense->begin() + 33)), "0008");

    // Joined as a host joins them: header, strips with RSTn in place of all but the last EOI.
    Bytes file{0xFF, 0xD8};
    const Bytes tables = tablesOnly(1);
    file.insert(file.end(), tables.begin(), tables.end());
    // Frame header for 8-bit samples, height 0028h = 40, width 0020h = 32 and one component using
    // quantisation table 0. It has to match jpegGrayWindow, since the strips carry no size.
    const Bytes sof{0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x28, 0x00, 0x20, 0x01, 0x01, 0x11, 0x00};
    // A restart interval of 8 MCUs is exactly one full strip, so the decoder expects a marker
    // where each strip but the last ends.
    const Bytes dri{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x08};
    const Bytes sos{0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    file.insert(file.end(), sof.begin(), sof.end());
    file.insert(file.end(), dri.begin(), dri.end());
    file.insert(file.end(), sos.begin(), sos.end());
    std::size_t from = 0;
    for (std::size_t k = 0; k < eois.size(); ++k) {
        // Copies a strip without its EOI and puts the joining marker in its place: D0 after the
        // first strip, D1 after the second, D9 after the last. Restart markers count from 0 to 7
        // and then wrap, so this numbering suits up to nine strips.
        file.insert(file.end(), data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(eois[k]));
        file.push_back(0xFF);
        file.push_back(k + 1 < eois.size() ? static_cast<uint8_t>(0xD0 + k) : 0xD9);
        // Steps over the two EOI bytes to the start of the next strip.
        from = eois[k] + 2;
    }
    const auto d = decode(file);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->restartInterval, 8u);
    expectNearPattern(*d, 1);
}

TEST(DeviceJpeg, DevicesOwnTablesWithoutTheHosts)
{
    Config config;
    config.model = ScannerModel{};
    config.model->jpegForm = 1;
    ScanSim sim(config);
    sim.queueSheet(Sheet{});
    ASSERT_FALSE(setWindow(sim, jpegGrayWindow()).check());
    // No tables were sent before this read, so the file must carry the device's defaults.
    const auto d = decode(readToEnd(sim, 1 << 16).bytes);
    ASSERT_TRUE(d);
    const auto own = JobSettings::defaultJpegTables();
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(d->luma[i], own[i]) << i;
}

TEST(DeviceJpeg, ColourTwoByOneSampling)
{
    Config config;
    config.model = ScannerModel{};
    config.model->jpegForm = 1;
    ScanSim sim(config);
    sim.queueSheet(Sheet{});
    Bytes w = jpegGrayWindow();
    // Three bytes per pixel: 32 x 3 = 96 bytes per line.
    be32(w, 35, 96);
    be32(w, 39, 0x80);
    w[46] = 2;  // 04000004h
    ASSERT_FALSE(setWindow(sim, w).check());
    ASSERT_FALSE(sendType(sim, 0x008B, unitTables()).check());
    const auto d = decode(readToEnd(sim, 1 << 16).bytes);
    ASSERT_TRUE(d);
    // Components and width are checked here, not pixel values: with chroma at half width,
    // neighbouring pixels share it and need not return exactly.
    EXPECT_EQ(d->components, 3);
    EXPECT_EQ(d->width, 32u);
}

}  // namespace
}  // namespace scansim::test
