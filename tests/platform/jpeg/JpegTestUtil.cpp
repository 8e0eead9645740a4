// Images, encodes and reference decodes shared by the platform JPEG codec tests.
#include "tests/platform/jpeg/JpegTestUtil.h"

#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

namespace jpegtest {
namespace {

// Builds test images, encodes them through the platform codec or straight through libjpeg, and
// decodes them with libjpeg as the reference. Each helper that calls libjpeg installs an Error
// whose Exit callback jumps back to the helper's setjmp, which destroys the libjpeg object and
// returns false. The public functions turn that false into std::runtime_error, so no exception
// passes through libjpeg's frames. The manager pub must stay the first member, because Exit casts
// libjpeg's pointer to it back to Error.
struct Error {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg requires error_exit not to return. The value 1 makes setjmp return a second time as
// non-zero, which selects the cleanup branch.
void Exit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Error*>(cinfo->err)->jump, 1); }

// Reference decode body; frames under the jump hold only trivial objects.
bool DecodeInto(const std::vector<uint8_t>& jpeg, int channels, uint8_t* out, size_t outSize)
{
    // Zeroed so that the destroy call after an early error finds a null memory manager and does
    // nothing.
    jpeg_decompress_struct cinfo{};
    Error err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    // Must come before the first libjpeg call that can fail, otherwise Exit would jump to an unset
    // buffer.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    // Fancy upsampling blends neighbouring chroma samples. Switched off, each sample is simply
    // repeated, so a pixel does not depend on the MCU beside it.
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(channels);
    // The output size is final only after jpeg_start_decompress. A 24 x 16 RGB image has a stride
    // of 72 and needs exactly 1152 bytes; any other outSize is refused before a row is written.
    if (stride * cinfo.output_height != outSize) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + cinfo.output_scanline * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Stops after the header, so the object is destroyed without starting a decode. width and height
// are written only on success.
bool HeaderSize(const std::vector<uint8_t>& jpeg, int& width, int& height)
{
    jpeg_decompress_struct cinfo{};
    Error err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    width = static_cast<int>(cinfo.image_width);
    height = static_cast<int>(cinfo.image_height);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The buffer comes from libjpeg's memory destination and belongs to the caller, who must free it
// even when this returns false.
bool EncodeRestarts(const std::vector<uint8_t>& pixels, int width, int height, int channels, unsigned char** buffer,
                    unsigned long* size)
{
    jpeg_compress_struct cinfo{};
    Error err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = channels;
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
    // Needs in_color_space set beforehand, and resets restart_interval to 0, so the interval has
    // to be assigned after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Counted in MCUs. A marker goes before each MCU but the first, so 16 MCUs give 15 markers.
    cinfo.restart_interval = 1;
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(pixels.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

// The first channel rises from left to right, the second from top to bottom, and the third falls
// along the diagonal. Gray uses the first alone, so its rows are all equal.
std::vector<uint8_t> Gradient(int width, int height, int channels)
{
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = p.data() + (static_cast<size_t>(y) * width + x) * channels;
            // For a 24 x 16 image the last pixel gets 40 + 23 * 160 / 23 = 200, 60 + 140 = 200 and
            // 200 - 38 * 100 / 40 = 105. The checks for 1 avoid a division by zero in images one
            // pixel wide or high.
            const int v[3] = {40 + x * 160 / (width > 1 ? width - 1 : 1), 60 + y * 140 / (height > 1 ? height - 1 : 1),
                              200 - (x + y) * 100 / (width + height)};
            if (channels == 1) {
                px[0] = static_cast<uint8_t>(v[0]);
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                px[c] = static_cast<uint8_t>(v[c]);
            }
            if (channels == 4) {
                px[3] = 0x5A;
            }
        }
    }
    return p;
}

// Does not check the result itself: the codec's return code goes back in code, and bytes is empty
// unless that is kOk.
Encoded Encode(const std::vector<uint8_t>& pixels, int width, int height, int channels,
               platform::jpeg::DibColor dibColor, platform::jpeg::JpegColor jpegColor,
               platform::jpeg::Subsampling sampling, int quality)
{
    using namespace platform::jpeg;
    Encoded result;
    // The 4096 extra bytes leave room for headers, which can outweigh the pixels of a tiny image.
    result.bytes.resize(static_cast<size_t>(width) * height * channels + 4096);
    Properties props{};
    Init(&props);
    props.dibBytes = const_cast<uint8_t*>(pixels.data());
    props.dibWidth = width;
    props.dibHeight = height;
    props.dibChannels = channels;
    props.dibColor = dibColor;
    props.jpegBytes = result.bytes.data();
    props.jpegBufferSize = static_cast<uint32_t>(result.bytes.size());
    props.jpegWidth = width;
    props.jpegHeight = height;
    props.jpegChannels = jpegColor == JpegColor::Gray ? 1 : channels;
    props.jpegColor = jpegColor;
    props.jpegSubsampling = sampling;
    props.quality = quality;
    props.jfifDetected = 1;
    props.jfifVersion = 0x0101;
    props.densityUnit = 1;
    props.xDensity = 300;
    props.yDensity = 300;
    result.code = Write(&props);
    // Cuts the oversized buffer down to the length the codec reported.
    result.bytes.resize(result.code == kOk ? props.jpegLength : 0);
    Free(&props);
    return result;
}

// The returned properties point into jpeg and out without owning them, so both vectors must
// outlive the decode and must not be resized meanwhile.
platform::jpeg::Properties DecodeProps(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out, int width,
                                       int height, int channels, platform::jpeg::DibColor color)
{
    using namespace platform::jpeg;
    // The fill byte lets a test tell pixels not yet written from decoded ones; it has to match the
    // sentinel used by the interrupt tests.
    out.assign(static_cast<size_t>(width) * height * channels, 0xAB);
    Properties props{};
    Init(&props);
    props.jpegBytes = const_cast<uint8_t*>(jpeg.data());
    props.jpegBufferSize = static_cast<uint32_t>(jpeg.size());
    props.dibBytes = out.data();
    props.dibWidth = width;
    props.dibHeight = height;
    props.dibChannels = channels;
    props.dibColor = color;
    return props;
}

std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t>& jpeg, int channels)
{
    int width = 0;
    int height = 0;
    if (!HeaderSize(jpeg, width, height)) {
        throw std::runtime_error("reference header read failed");
    }
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * channels);
    if (!DecodeInto(jpeg, channels, out.data(), out.size())) {
        throw std::runtime_error("reference decode failed");
    }
    return out;
}

std::vector<uint8_t> EncodeWithRestarts(const std::vector<uint8_t>& pixels, int width, int height, int channels)
{
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = EncodeRestarts(pixels, width, height, channels, &buffer, &size);
    std::vector<uint8_t> out;
    if (ok) {
        out.assign(buffer, buffer + size);
    }
    // Runs before the throw, so a failed encode does not leak. Freeing a null buffer is harmless.
    std::free(buffer);
    if (!ok) {
        throw std::runtime_error("reference encode failed");
    }
    return out;
}

long RestartMarkerOffset(const std::vector<uint8_t>& jpeg, int n)
{
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        // n is counted down only when a marker matches, because && stops earlier otherwise. With n
        // = 2 the first two markers lower it to 0 and the third is returned. Restart markers cycle
        // through D0 to D7, hence the range; inside scan data a literal FF is followed by 00 and
        // cannot match.
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7 && n-- == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size()) {
        // One more than two bytes can ever differ, so a length mismatch fails any tolerance a test
        // may set.
        return 256;
    }
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        worst = d > worst ? d : worst;
    }
    return worst;
}

}  // namespace jpegtest
