// The platform JPEG codec under the codec library's bridge: header read, whole-image and MCU-wise
// decode, whole-image encode into a growing memory buffer, over the libjpeg API of libjpeg-turbo.
#pragma once

#include <cstdint>
#include <type_traits>

namespace platform::jpeg {

// Return codes of every operation: 0 and positive are success, negative are errors.
enum Code : int32_t {
    kOk = 0,
    kInterrupted = 1,               // interrupt mode: one MCU decoded, more follow
    kRegionDone = 2,
    kException = -1,                // the image exceeds the codec's 65500-pixel/line limit
    kInvalidEncoder = -2,
    kUnsupportedSubsampling = -3,
    kUnsupportedBytesPerPixel = -4,
    kMemoryError = -5,
    kBadHuffmanTable = -6,
    kBadQuantizationTable = -7,
    kInvalidProperties = -8,
    kErrorCloseFile = -9,
    kInvalidFileName = -10,
    kErrorEof = -11,                // the data ends inside the headers
    kNotSupported = -12,
    kNotJpeg = -13,
    kErrorComp = -14,               // component or scan header damaged
    kErrorSof = -15,                // frame header damaged
    kErrorDnl = -16,
    kNoHuffmanTable = -17,
    kNoQuantizationTable = -18,
    kNoFrame = -19,
    kMultipleFrames = -20,
    kDataError = -21,               // damaged entropy-coded data (the MCUs before it stand)
    kNoImage = -22,
    kFileError = -23,
    kInternalError = -24,
    kBadRstMarker = -25,
    kThumbnailTooSmall = -26,
    kThumbnailWrongColor = -27,
    kOutputBufferTooSmall = -28,
    kUnsupportedFrame = -29,
};

// Layout of a DIB pixel. With 4 channels the fourth byte is ignored when encoding and set to 0xFF when
// decoding: RGB is R,G,B,X, BGR is B,G,R,X, XRGB is X,R,G,B (XRGB needs 4 channels).
enum class DibColor : int32_t { Gray, RGB, BGR, XRGB };

// Colour space of the JPEG data. RGB is stored untransformed (with an Adobe marker), so it reads back as RGB.
enum class JpegColor : int32_t { Unknown, Gray, RGB, YCbCr };

// Chroma subsampling of a colour JPEG: none, luminance 2 x 2 (4:2:0), luminance 2 x 1 (4:2:2).
enum class Subsampling : int32_t { None, H2V2, H2V1, Other };

enum class ReadMode : int32_t {
    Params,  // read the JPEG's parameters into the jpeg* and jfif* fields
    Image,   // decode into the DIB: all at once, or one MCU a call in interrupt mode
};

struct Session;

// One operation's properties. Clear it (value-initialise or zero-fill), then Init; Free releases what an
// interrupted decode keeps. Used by one thread at a time.
struct Properties {
    // DIB side: the raw pixels, top line first, stride = width x channels + pad bytes.
    uint8_t* dibBytes;          // points at image line dibFirstLine
    int32_t dibWidth;
    int32_t dibHeight;
    int32_t dibPadBytes;
    int32_t dibChannels;        // 1, 3 or 4
    DibColor dibColor;
    // Decoding writes only image lines dibFirstLine .. dibFirstLine + dibLines - 1 (dibLines 0: to the end),
    // so a strip buffer can stand for the whole image.
    int32_t dibFirstLine;
    int32_t dibLines;

    // JPEG side. Reading: the data is jpegBytes[0 .. jpegBufferSize). Writing: the output buffer and its
    // capacity; the length written comes back in jpegLength.
    uint8_t* jpegBytes;
    uint32_t jpegBufferSize;
    uint32_t jpegLength;
    int32_t jpegWidth;
    int32_t jpegHeight;
    int32_t jpegChannels;       // writing: 1, or 3 (4 is taken as 3: the fourth DIB byte is dropped)
    JpegColor jpegColor;
    Subsampling jpegSubsampling;
    int32_t quality;            // 1..100

    // JFIF APP0 (written when jfifDetected is set; read back by Params).
    int32_t jfifDetected;
    uint16_t jfifVersion;       // major << 8 | minor
    uint8_t densityUnit;        // 0 none, 1 dots per inch, 2 dots per cm
    uint16_t xDensity;
    uint16_t yDensity;

    // MCU geometry of the JPEG, reported by Params: the unit of interrupt mode.
    int32_t mcuWidth;
    int32_t mcuHeight;
    int32_t mcusPerRow;

    // Interrupt mode of ReadMode::Image: each call decodes one MCU into the DIB and returns kInterrupted,
    // the last MCU of the image returns kOk (so do later calls, until Free); damaged data is reported as
    // kDataError by the call that delivers the damaged MCU. The JPEG data must stay in place meanwhile.
    int32_t interrupt;

    // When set, a full output buffer is replaced by a larger one from allocate (data copied, the old one
    // given to release); jpegBytes must then come from allocate. Unset: a full buffer is
    // kOutputBufferTooSmall.
    void* (*allocate)(uint32_t size);
    int32_t (*release)(void* p);

    Session* session;           // owned: the decoder state kept between interrupt-mode calls
};
static_assert(std::is_trivially_copyable_v<Properties>);

// Prepares cleared properties. Returns kOk, or kInvalidProperties for null.
int32_t Init(Properties* props);
// Releases the kept decoder state; the properties can be used again after Init.
int32_t Free(Properties* props);
int32_t Read(Properties* props, ReadMode mode);
// Encodes the whole DIB into jpegBytes (baseline, standard Huffman tables, no restart interval).
int32_t Write(Properties* props);

}  // namespace platform::jpeg
