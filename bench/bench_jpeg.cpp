// JPEG codec throughput on an A4 300 dpi colour page at quality 80, 4:2:0, in pixels per second.
// The reference is libjpeg-turbo called directly with the own encoder's quantisation tables at that
// quality and the same sampling, so both encoders write streams of about the same size; every decoder
// reads the reference's stream. Every benchmark reports jpeg_bytes (the stream written or read).
#include <cstdio>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "bench/JpegTestPage.h"
#include "lld/jpeg/Interface.h"
#include "lld/jpeg/JPGEncoder.h"
#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpegLib.h"
#include "lld/jpeg/Public.h"

namespace {

constexpr int kQuality = 80;

struct BenchError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void BenchErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<BenchError*>(cinfo->err)->jump, 1);
}

// The own encoder's luminance and chrominance tables at the benchmark's quality, in natural order.
struct QuantTables {
    unsigned int table[2][64];
};

const QuantTables& OwnQuantTables()
{
    static const QuantTables tables = [] {
        QuantTables t{};
        JPGQuantTable own[2]{};
        JPGQuantTable* pointers[2] = {&own[0], &own[1]};
        if (jpgInitBaselineDCTQuantTb(pointers, kQuality) == JPGMsg_Ok) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    t.table[c][i] = own[c].byQuant[i];
        }
        return t;
    }();
    return tables;
}

// Encodes the page with the own encoder's tables and sampling: baseline, standard Huffman tables,
// islow DCT, JFIF density.
bool LibjpegEncode(const bench::TestPage& page, std::vector<uint8_t>& out)
{
    const QuantTables& tables = OwnQuantTables();
    if (tables.table[0][0] == 0)
        return false;
    jpeg_compress_struct cinfo{};
    BenchError err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = BenchErrorExit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(page.width);
    cinfo.image_height = static_cast<JDIMENSION>(page.height);
    cinfo.input_components = page.channels;
    cinfo.in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    // Scale 100 keeps the tables as they are; Y uses slot 0, Cb and Cr slot 1.
    jpeg_add_quant_table(&cinfo, 0, tables.table[0], 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, tables.table[1], 100, TRUE);
    cinfo.optimize_coding = FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = 1;
    cinfo.X_density = 300;
    cinfo.Y_density = 300;
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(page.width) * page.channels;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(page.pixels.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    return true;
}

// Decodes as the platform codec does: islow IDCT, fancy upsampling off, RGB out.
bool LibjpegDecode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& pixels)
{
    jpeg_decompress_struct cinfo{};
    BenchError err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = BenchErrorExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    pixels.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels.data() + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

int64_t PagePixels(const bench::TestPage& page) { return static_cast<int64_t>(page.width) * page.height; }

using EncodeFunction = bool (*)(const bench::TestPage&, std::vector<uint8_t>&);
using DecodeFunction = bool (*)(const std::vector<uint8_t>&, std::vector<uint8_t>&);

// Encodes the page once per iteration.
void RunEncode(benchmark::State& state, EncodeFunction encode, const char* failure)
{
    const bench::TestPage& page = bench::A4ColourPage();
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        if (!encode(page, jpeg)) {
            state.SkipWithError(failure);
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}

// Decodes the reference's JFIF of the page once per iteration, so every decoder reads the same stream.
void RunDecode(benchmark::State& state, DecodeFunction decode, const char* failure)
{
    const bench::TestPage& page = bench::A4ColourPage();
    std::vector<uint8_t> jpeg;
    if (!LibjpegEncode(page, jpeg)) {
        state.SkipWithError("libjpeg encode failed");
        return;
    }
    std::vector<uint8_t> pixels;
    for (auto _ : state) {
        if (!decode(jpeg, pixels)) {
            state.SkipWithError(failure);
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}

void BM_LibjpegEncode(benchmark::State& state) { RunEncode(state, LibjpegEncode, "libjpeg encode failed"); }
BENCHMARK(BM_LibjpegEncode)->Unit(benchmark::kMillisecond);

void BM_LibjpegDecode(benchmark::State& state) { RunDecode(state, LibjpegDecode, "libjpeg decode failed"); }
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);

// The own codec on the same page: 4:2:0 (sampling code 48), codec quality 80, strips of 128 lines as
// the crop conversions use them, into and out of one page buffer.
constexpr int kOwnStrip = 128;

bool OwnEncode(const bench::TestPage& page, std::vector<uint8_t>& out)
{
    int32_t id = 0;
    if (LWJPGJpegEncoder(&id, 0, 48, kQuality, 24, 1, page.width, page.height, 300, 300) != JPGMsg_Ok) {
        return false;
    }
    const int stride = page.width * page.channels;
    uint32_t size = 0;
    for (int y = 0; y < page.height; y += kOwnStrip) {
        if (LWJPGWriteStrip(&id, page.pixels.data() + static_cast<size_t>(y) * stride, y, kOwnStrip, stride, &size) !=
            JPGMsg_Ok) {
            return false;
        }
    }
    out.resize(size);
    return LWJPGReadJFIF(&id, out.data(), size) == JPGMsg_Ok;
}

bool OwnDecode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& pixels)
{
    int32_t id = 0, bits = 0, width = 0, height = 0;
    if (LWJPGWriteJFIF(&id, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, &bits, &width, &height, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != JPGMsg_Ok) {
        return false;
    }
    const int stride = width * 3;
    pixels.resize(static_cast<size_t>(stride) * height);
    for (int y = 0; y < height; y += kOwnStrip) {
        if (LWJPGJpegDecoderStrip(&id, pixels.data() + static_cast<size_t>(y) * stride, 24, 1, y, kOwnStrip, stride) !=
            JPGMsg_Ok) {
            LWJPGResetJpeg(&id);
            return false;
        }
    }
    return true;
}

void BM_OwnEncode(benchmark::State& state) { RunEncode(state, OwnEncode, "own encode failed"); }
BENCHMARK(BM_OwnEncode)->Unit(benchmark::kMillisecond);

void BM_OwnDecode(benchmark::State& state) { RunDecode(state, OwnDecode, "own decode failed"); }
BENCHMARK(BM_OwnDecode)->Unit(benchmark::kMillisecond);

// The library's entry points on the platform path, on the same page. The quality code closest to the
// reference's 80 is level 11 (platform quality 78), with selector 3 for 4:2:0.
constexpr uint8_t kBridgeQuality = 0x3B;

Ni PageNi(const bench::TestPage& page)
{
    Ni ni{};
    ni.InImage.ScanType = 1;
    ni.InImage.ScanMode = JPG_MODE_COLOR24;
    ni.InImage.BitsPerPixel = 24;
    ni.InImage.SamplePerPixel = 3;
    ni.InImage.Pixel = page.width;
    ni.InImage.Line = page.height;
    ni.InImage.BytesPerLine = page.width * page.channels;
    ni.InImage.XRes = 300;
    ni.InImage.YRes = 300;
    ni.OutImage.Color.Compression = JPG_COMPRESSION_JPEG;
    ni.OutImage.Color.JPEGQuality = kBridgeQuality;
    return ni;
}

void BM_BridgeEncode(benchmark::State& state)
{
    if (!jpgIsRunIntelJpeg()) {
        state.SkipWithError("the platform path is off");
        return;
    }
    const bench::TestPage& page = bench::A4ColourPage();
    uint32_t size = 0;
    for (auto _ : state) {
        Ni ni = PageNi(page);
        uint8_t* jfif = nullptr;
        int32_t status = 0;
        if (JpegEncoder(page.pixels.data(), &jfif, &ni, &size, &status) != JPG_OK) {
            state.SkipWithError("JpegEncoder failed");
            break;
        }
        benchmark::DoNotOptimize(jfif);
        FreeMemory(jfif);
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
    state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BridgeEncode)->Unit(benchmark::kMillisecond);

// Decodes the reference's JFIF of the page whole, into RGB lines, as BM_LibjpegDecode does.
void BM_BridgeDecode(benchmark::State& state)
{
    const bench::TestPage& page = bench::A4ColourPage();
    std::vector<uint8_t> jpeg;
    if (!LibjpegEncode(page, jpeg) || !jpgIsRunIntelJpeg()) {
        state.SkipWithError("no reference JFIF or the platform path is off");
        return;
    }
    for (auto _ : state) {
        Ni ni{};
        ni.OutImage.OutMode = JPG_MODE_COLOR24;
        uint8_t* pixels = nullptr;
        uint32_t size = static_cast<uint32_t>(jpeg.size());
        int32_t status = 0;
        if (JpegDecoder(jpeg.data(), &pixels, &ni, &size, &status) != JPG_OK) {
            state.SkipWithError("JpegDecoder failed");
            break;
        }
        benchmark::DoNotOptimize(pixels);
        FreeMemory(pixels);
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_BridgeDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
