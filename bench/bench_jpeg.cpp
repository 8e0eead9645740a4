// JPEG codec throughput on an A4 300 dpi colour page at quality 80, 4:2:0, in pixels per second.
// The reference is libjpeg-turbo called directly with the platform codec's settings.
#include <cstdio>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "bench/JpegTestPage.h"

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

// Encodes the page as the platform codec does: baseline, standard Huffman tables, islow DCT, JFIF density.
bool LibjpegEncode(const bench::TestPage& page, std::vector<uint8_t>& out)
{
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
    jpeg_set_quality(&cinfo, kQuality, TRUE);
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

void BM_LibjpegEncode(benchmark::State& state)
{
    const bench::TestPage& page = bench::A4ColourPage();
    std::vector<uint8_t> jpeg;
    for (auto _ : state) {
        if (!LibjpegEncode(page, jpeg)) {
            state.SkipWithError("libjpeg encode failed");
            break;
        }
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_LibjpegEncode)->Unit(benchmark::kMillisecond);

void BM_LibjpegDecode(benchmark::State& state)
{
    const bench::TestPage& page = bench::A4ColourPage();
    std::vector<uint8_t> jpeg;
    if (!LibjpegEncode(page, jpeg)) {
        state.SkipWithError("libjpeg encode failed");
        return;
    }
    std::vector<uint8_t> pixels;
    for (auto _ : state) {
        if (!LibjpegDecode(jpeg, pixels)) {
            state.SkipWithError("libjpeg decode failed");
            break;
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * PagePixels(page));
}
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
