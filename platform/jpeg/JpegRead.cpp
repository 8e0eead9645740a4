// Header read and decode of the platform codec: whole image, or one MCU a call in interrupt mode.
//
// Interrupt mode over libjpeg, which decodes by lines: the first call of an MCU row decodes the whole
// row (mcuHeight lines) into a row buffer and the calls of that row copy one MCU each from it into the
// DIB. libjpeg's entropy decoder is wrapped to count the MCUs it decodes, so a corrupt-data warning is
// tied to the MCU in which it was raised, and the call that delivers that MCU returns kDataError.
// Files with several scans are decoded whole when decoding starts; their warnings go to the first call.
#define JPEG_INTERNALS
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "platform/jpeg/Jpeg.h"
#include "platform/jpeg/JpegError.h"

namespace platform::jpeg {

using detail::ErrorManager;

// Decodes a JPEG in memory through libjpeg: StartHeaders, CheckDib and StartDecode run in that
// order, then lines are read into the DIB. Read picks the path: ReadParams and ReadWhole use a
// Session that ends with the call, while StartInterrupted leaves one in props.session for
// ReadNextUnit, until Init or Free deletes it. libjpeg's client_data, error context and source
// pointer all lead into the Session, so it must stay at one address once StartHeaders has run. The
// callbacks record damage there, and the delivering functions turn it into kDataError.
struct Session {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    jpeg_source_mgr src{};
    // True from a completed create until the destroy, so that either Finish or the destructor
    // destroys the decoder, not both.
    bool created = false;
    // While headers are read, the end of the data is an error; inside the scan it is damaged data.
    bool inHeaders = true;

    // Output set up when decoding started.
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    DibColor color = DibColor::Gray;

    // Interrupt mode.
    int32_t unitWidth = 8;
    int32_t unitHeight = 8;
    int64_t unitsPerRow = 0;
    int64_t totalUnits = 0;
    int64_t nextUnit = 0;          // 0-based index of the MCU the next call delivers
    // -1 matches no MCU row, so the first call always decodes row 0.
    int64_t rowInBuffer = -1;
    std::vector<uint8_t> row;      // one MCU row of decoded lines, packed
    bool finished = false;

    // MCU tracking: MCUs counted from 1 in decoding order; damaged lists the MCUs that raised a warning.
    boolean (*decodeMcu)(j_decompress_ptr, JBLOCKROW*) = nullptr;
    // Stays 0 when decode_mcu is not wrapped, as in whole-image mode or with several scans.
    int64_t mcuCounter = 0;
    std::deque<int64_t> damaged;
    // Covers the whole image for ReadWhole, which needs no MCU positions.
    bool anyDamage = false;

    ~Session()
    {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

namespace {

// Bounds the memory that badly damaged data can make the list take; anyDamage is set even when the
// list is full.
constexpr size_t kMaxDamageEntries = 4096;
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

Session* SessionOf(j_decompress_ptr cinfo) { return static_cast<Session*>(cinfo->client_data); }

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// Called when the bytes run out. The whole JPEG is in memory from the start, so there is nothing
// to refill.
boolean FillInput(j_decompress_ptr cinfo)
{
    Session* s = SessionOf(cinfo);
    if (s->inHeaders) {
        detail::Raise(reinterpret_cast<j_common_ptr>(cinfo), kErrorEof);
    }
    // Inside the scan, a warning and a made-up end marker let libjpeg finish the image with filler
    // data instead of failing, so the MCUs before the cut are kept.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->src.next_input_byte = kFakeEoi;
    s->src.bytes_in_buffer = sizeof kFakeEoi;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count)
{
    Session* s = SessionOf(cinfo);
    if (count <= 0) {
        return;
    }
    if (static_cast<unsigned long>(count) > s->src.bytes_in_buffer) {
        if (s->inHeaders) {
            detail::Raise(reinterpret_cast<j_common_ptr>(cinfo), kErrorEof);
        }
        // A skip past the end empties the buffer, and libjpeg's next read then goes through
        // FillInput, which supplies the end marker.
        s->src.next_input_byte += s->src.bytes_in_buffer;
        s->src.bytes_in_buffer = 0;
        return;
    }
    s->src.next_input_byte += count;
    s->src.bytes_in_buffer -= static_cast<size_t>(count);
}

void OnWarning(void* context, int msgCode)
{
    auto* s = static_cast<Session*>(context);
    if (s->inHeaders || !detail::IsCorruptDataWarning(msgCode)) {
        return;
    }
    s->anyDamage = true;
    if (s->damaged.size() < kMaxDamageEntries) {
        // The counter is raised before an MCU is decoded, so a warning during the fifth MCU
        // records 5. A warning while the counter is still 0 is charged to MCU 1, which the first
        // call delivers.
        s->damaged.push_back(std::max<int64_t>(s->mcuCounter, 1));
    }
}

// Stands in for libjpeg's own decode_mcu and passes the work on. The count must go up first, so
// that a warning raised inside names this MCU.
boolean CountingDecodeMcu(j_decompress_ptr cinfo, JBLOCKROW* data)
{
    Session* s = SessionOf(cinfo);
    ++s->mcuCounter;
    return s->decodeMcu(cinfo, data);
}

J_COLOR_SPACE OutputSpace(DibColor color, int32_t channels)
{
    switch (color) {
    case DibColor::Gray: return JCS_GRAYSCALE;
    case DibColor::RGB: return channels == 4 ? JCS_EXT_RGBX : JCS_EXT_RGB;
    case DibColor::BGR: return channels == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
    case DibColor::XRGB: return JCS_EXT_XRGB;
    }
    return JCS_UNKNOWN;
}

bool DibLayoutValid(DibColor color, int32_t channels)
{
    switch (color) {
    case DibColor::Gray: return channels == 1;
    case DibColor::RGB:
    case DibColor::BGR: return channels == 3 || channels == 4;
    case DibColor::XRGB: return channels == 4;
    }
    return false;
}

// Everything that jumps back on error runs inside these functions, whose frames hold only trivial objects.
int32_t StartHeaders(Session& s, const Properties& props)
{
    // Set before the create call, which clears the rest of the struct but keeps err and
    // client_data.
    s.cinfo.client_data = &s;
    detail::InstallErrorManager(reinterpret_cast<j_common_ptr>(&s.cinfo), s.err);
    s.err.onWarning = OnWarning;
    s.err.context = &s;
    if (setjmp(s.err.jump)) {
        // unread_marker still holds the marker whose segment failed, which lets ErrorCode tell a
        // bad Huffman table from a bad frame header.
        return detail::ErrorCode(s.err, s.cinfo.unread_marker);
    }
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.src.init_source = InitSource;
    s.src.fill_input_buffer = FillInput;
    s.src.skip_input_data = SkipInput;
    s.src.resync_to_restart = jpeg_resync_to_restart;
    s.src.term_source = TermSource;
    s.src.next_input_byte = props.jpegBytes;
    s.src.bytes_in_buffer = props.jpegBufferSize;
    s.cinfo.src = &s.src;
    // TRUE makes a file that holds only tables an error (JERR_NO_IMAGE, returned as kNoImage).
    jpeg_read_header(&s.cinfo, TRUE);
    return kOk;
}

void FillParams(const Session& s, Properties& props)
{
    const jpeg_decompress_struct& c = s.cinfo;
    props.jpegWidth = static_cast<int32_t>(c.image_width);
    props.jpegHeight = static_cast<int32_t>(c.image_height);
    props.jpegChannels = c.num_components;
    switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE: props.jpegColor = JpegColor::Gray; break;
    case JCS_RGB: props.jpegColor = JpegColor::RGB; break;
    case JCS_YCbCr: props.jpegColor = JpegColor::YCbCr; break;
    default: props.jpegColor = JpegColor::Unknown; break;
    }
    props.jpegSubsampling = Subsampling::None;
    int maxH = 1;
    int maxV = 1;
    for (int i = 0; i < c.num_components; ++i) {
        maxH = std::max(maxH, c.comp_info[i].h_samp_factor);
        maxV = std::max(maxV, c.comp_info[i].v_samp_factor);
    }
    if (c.num_components == 3) {
        const jpeg_component_info* ci = c.comp_info;
        // The named subsamplings need both chroma components at 1 x 1; a 2 x 2 luminance with 2 x
        // 1 chroma, for instance, is reported as Other.
        const bool chromaFull = ci[1].h_samp_factor == 1 && ci[1].v_samp_factor == 1 && ci[2].h_samp_factor == 1 &&
                                ci[2].v_samp_factor == 1;
        if (maxH == 1 && maxV == 1) {
            props.jpegSubsampling = Subsampling::None;
        } else if (chromaFull && ci[0].h_samp_factor == 2 && ci[0].v_samp_factor == 2) {
            props.jpegSubsampling = Subsampling::H2V2;
        } else if (chromaFull && ci[0].h_samp_factor == 2 && ci[0].v_samp_factor == 1) {
            props.jpegSubsampling = Subsampling::H2V1;
        } else {
            props.jpegSubsampling = Subsampling::Other;
        }
    }
    // A single-component scan is decoded block by block, whatever its sampling factors say.
    const int32_t mcuWidth = c.num_components == 1 ? DCTSIZE : maxH * DCTSIZE;
    const int32_t mcuHeight = c.num_components == 1 ? DCTSIZE : maxV * DCTSIZE;
    props.mcuWidth = mcuWidth;
    props.mcuHeight = mcuHeight;
    props.mcusPerRow = static_cast<int32_t>((c.image_width + static_cast<JDIMENSION>(mcuWidth) - 1) /
                                            static_cast<JDIMENSION>(mcuWidth));
    props.jfifDetected = c.saw_JFIF_marker ? 1 : 0;
    // Version 1.2 becomes 0x0102.
    props.jfifVersion = static_cast<uint16_t>(c.JFIF_major_version << 8 | c.JFIF_minor_version);
    props.densityUnit = c.density_unit;
    props.xDensity = c.X_density;
    props.yDensity = c.Y_density;
}

int32_t CheckDib(const Properties& props, const Session& s)
{
    if (!props.dibBytes || props.dibPadBytes < 0 || props.dibFirstLine < 0 || props.dibLines < 0) {
        return kInvalidProperties;
    }
    if (!DibLayoutValid(props.dibColor, props.dibChannels)) {
        return kUnsupportedBytesPerPixel;
    }
    // The DIB must describe the full image even when only a strip of it is stored; dibFirstLine
    // and dibLines select the strip.
    if (props.dibWidth != static_cast<int32_t>(s.cinfo.image_width) ||
        props.dibHeight != static_cast<int32_t>(s.cinfo.image_height)) {
        return kInvalidProperties;
    }
    return kOk;
}

int32_t StartDecode(Session& s, const Properties& props, bool countMcus)
{
    // Each function that calls libjpeg sets the jump anew, because a jump to a function that has
    // already returned is undefined.
    if (setjmp(s.err.jump)) {
        return detail::ErrorCode(s.err, 0);
    }
    s.cinfo.out_color_space = OutputSpace(props.dibColor, props.dibChannels);
    s.cinfo.dct_method = JDCT_ISLOW;
    // Fancy upsampling can need lines from the neighbouring MCU rows. Without it, reading the
    // lines of one MCU row does not decode into the next, which keeps the MCU count in step with
    // the row.
    s.cinfo.do_fancy_upsampling = FALSE;
    // Must come before jpeg_start_decompress, which already reads the entropy-coded data of files
    // with several scans.
    s.inHeaders = false;
    jpeg_start_decompress(&s.cinfo);
    if (s.cinfo.output_components != props.dibChannels) {
        return kNotSupported;
    }
    s.width = static_cast<int32_t>(s.cinfo.output_width);
    s.height = static_cast<int32_t>(s.cinfo.output_height);
    s.channels = props.dibChannels;
    s.color = props.dibColor;
    // The entropy decoder exists only after jpeg_start_decompress. In a single-scan file no MCU
    // has been decoded by then, so the count starts at the first one. With several scans the
    // decoding is already over and wrapping would count nothing.
    if (countMcus && !jpeg_has_multiple_scans(&s.cinfo) && s.cinfo.entropy && s.cinfo.entropy->decode_mcu) {
        s.decodeMcu = s.cinfo.entropy->decode_mcu;
        s.cinfo.entropy->decode_mcu = CountingDecodeMcu;
    }
    return kOk;
}

int32_t ReadLines(Session& s, JSAMPARRAY rows, JDIMENSION count)
{
    if (setjmp(s.err.jump)) {
        return detail::ErrorCode(s.err, 0);
    }
    JDIMENSION done = 0;
    // libjpeg may return fewer lines than asked for in one call, so the rest is requested again.
    // Zero lines means no progress and ends the loop with an error.
    while (done < count) {
        JDIMENSION got = jpeg_read_scanlines(&s.cinfo, rows + done, count - done);
        if (got == 0) {
            return kDataError;
        }
        done += got;
    }
    return kOk;
}

// Computed in 64 bits so that large images do not overflow: 10 pixels of 3 channels with 2 pad
// bytes make 32.
int64_t Stride(const Properties& props)
{
    return static_cast<int64_t>(props.dibWidth) * props.dibChannels + props.dibPadBytes;
}

// Line y of the image inside the DIB window, or null when the window does not hold it.
uint8_t* DibLine(const Properties& props, int64_t y)
{
    const int64_t last = props.dibLines > 0 ? static_cast<int64_t>(props.dibFirstLine) + props.dibLines
                                            : static_cast<int64_t>(props.dibHeight);
    if (y < props.dibFirstLine || y >= last || y >= props.dibHeight) {
        return nullptr;
    }
    return props.dibBytes + (y - props.dibFirstLine) * Stride(props);
}

int32_t ReadParams(Properties& props)
{
    Session s;
    int32_t code = StartHeaders(s, props);
    if (code == kOk) {
        FillParams(s, props);
    }
    return code;
}

int32_t ReadWhole(Properties& props)
{
    auto s = std::make_unique<Session>();
    int32_t code = StartHeaders(*s, props);
    if (code == kOk) {
        code = CheckDib(props, *s);
    }
    if (code == kOk) {
        code = StartDecode(*s, props, false);
    }
    if (code != kOk) {
        return code;
    }
    const int64_t last = props.dibLines > 0
                             ? std::min<int64_t>(static_cast<int64_t>(props.dibFirstLine) + props.dibLines, s->height)
                             : s->height;
    std::vector<uint8_t> scratch(static_cast<size_t>(s->width) * static_cast<size_t>(s->channels));
    constexpr int kBatch = 16;
    JSAMPROW rows[kBatch];
    for (int64_t y = 0; y < last;) {
        const int n = static_cast<int>(std::min<int64_t>(kBatch, last - y));
        for (int i = 0; i < n; ++i) {
            uint8_t* line = DibLine(props, y + i);
            rows[i] = line ? line : scratch.data();
        }
        code = ReadLines(*s, rows, static_cast<JDIMENSION>(n));
        if (code != kOk) {
            return code;
        }
        y += n;
    }
    // Damage does not stop the decode: the DIB is filled all the same, and the code tells the
    // caller that some pixels are wrong.
    return s->anyDamage ? kDataError : kOk;
}

int32_t StartInterrupted(Properties& props)
{
    auto s = std::unique_ptr<Session>(new (std::nothrow) Session);
    if (!s) {
        return kMemoryError;
    }
    int32_t code = StartHeaders(*s, props);
    if (code == kOk) {
        code = CheckDib(props, *s);
    }
    if (code == kOk) {
        code = StartDecode(*s, props, true);
    }
    if (code != kOk) {
        return code;
    }
    // FillParams writes the jpeg, jfif and mcu fields, so it works on a copy and the caller's
    // properties stay as they were.
    Properties geometry = props;
    FillParams(*s, geometry);
    s->unitWidth = geometry.mcuWidth;
    s->unitHeight = geometry.mcuHeight;
    s->unitsPerRow = geometry.mcusPerRow;
    // Rounds up to count a partly filled last row: 20 lines in MCUs of 16 make (20 + 15) / 16 = 2
    // rows.
    s->totalUnits = s->unitsPerRow * ((static_cast<int64_t>(s->height) + s->unitHeight - 1) / s->unitHeight);
    try {
        s->row.resize(static_cast<size_t>(s->width) * static_cast<size_t>(s->channels) *
                      static_cast<size_t>(s->unitHeight));
    } catch (const std::bad_alloc&) {
        return kMemoryError;
    }
    // Ownership passes to props only after every step has worked; on the earlier returns the
    // unique_ptr deletes the Session and props.session stays null.
    props.session = s.release();
    return kOk;
}

int32_t DecodeRow(Session& s, int64_t rowIndex)
{
    const int64_t first = rowIndex * s.unitHeight;
    // The last MCU row may hold fewer image lines than unitHeight.
    const int lines = static_cast<int>(std::min<int64_t>(s.unitHeight, s.height - first));
    const size_t stride = static_cast<size_t>(s.width) * static_cast<size_t>(s.channels);
    // Large enough for any MCU row, since JPEG sampling factors go up to 4.
    JSAMPROW rows[4 * DCTSIZE];
    for (int i = 0; i < lines; ++i) {
        rows[i] = s.row.data() + static_cast<size_t>(i) * stride;
    }
    const int32_t code = ReadLines(s, rows, static_cast<JDIMENSION>(lines));
    if (code == kOk) {
        // Set only on success, so the buffer is never taken for a row that was not fully read.
        s.rowInBuffer = rowIndex;
    }
    return code;
}

// Frees the decoder and the row buffer early but keeps the Session, whose finished flag makes
// later calls return kOk. Clearing created stops the destructor from destroying the decoder again.
void Finish(Session& s)
{
    s.finished = true;
    if (s.created) {
        jpeg_destroy_decompress(&s.cinfo);
        s.created = false;
    }
    s.row = {};
}

int32_t ReadNextUnit(Properties& props)
{
    Session& s = *props.session;
    if (s.finished) {
        return kOk;
    }
    // The row buffer was laid out for the size and pixel format given at the start, so these may
    // not change between calls. A refused call leaves nextUnit alone and can be repeated with
    // correct values.
    if (props.dibColor != s.color || props.dibChannels != s.channels || props.dibWidth != s.width ||
        props.dibHeight != s.height || !props.dibBytes || props.dibPadBytes < 0) {
        return kInvalidProperties;
    }
    const int64_t unit = s.nextUnit;
    // MCUs are delivered left to right and top to bottom, so a new row is decoded once every
    // unitsPerRow calls.
    const int64_t rowIndex = unit / s.unitsPerRow;
    if (rowIndex != s.rowInBuffer) {
        const int32_t code = DecodeRow(s, rowIndex);
        if (code != kOk) {
            Finish(s);
            return code;
        }
    }
    // In a 20 x 20 image with 16 x 16 MCUs, unit 3 is in row 1 at x0 = 16 and y0 = 16, and only 4
    // x 4 pixels of it belong to the image.
    const int64_t x0 = (unit % s.unitsPerRow) * s.unitWidth;
    const int64_t w = std::min<int64_t>(s.unitWidth, s.width - x0);
    const int64_t y0 = rowIndex * s.unitHeight;
    const int64_t lines = std::min<int64_t>(s.unitHeight, s.height - y0);
    const size_t rowStride = static_cast<size_t>(s.width) * static_cast<size_t>(s.channels);
    for (int64_t ly = 0; ly < lines; ++ly) {
        // Lines outside the DIB window are skipped, yet the MCU still counts as delivered.
        if (uint8_t* line = DibLine(props, y0 + ly)) {
            std::memcpy(line + x0 * s.channels, s.row.data() + static_cast<size_t>(ly) * rowStride + x0 * s.channels,
                        static_cast<size_t>(w * s.channels));
        }
    }
    s.nextUnit = unit + 1;
    bool damaged = false;
    // nextUnit has already moved on, so it equals the 1-based number of the MCU just copied: after
    // unit 4 it is 5, which matches an entry of 5. One MCU can have several entries, so all of
    // them are removed.
    while (!s.damaged.empty() && s.damaged.front() <= s.nextUnit) {
        s.damaged.pop_front();
        damaged = true;
    }
    // Damage in the last MCU still returns kDataError; the kOk that marks the end then comes from
    // the next call.
    if (s.nextUnit >= s.totalUnits) {
        Finish(s);
        return damaged ? kDataError : kOk;
    }
    return damaged ? kDataError : kInterrupted;
}

}  // namespace

int32_t Init(Properties* props)
{
    if (!props) {
        return kInvalidProperties;
    }
    // Deletes whatever session points to, which is why the properties must be cleared before their
    // first Init.
    delete props->session;
    props->session = nullptr;
    return kOk;
}

int32_t Free(Properties* props)
{
    if (!props) {
        return kInvalidProperties;
    }
    delete props->session;
    // Set to null so that a second Free or a later Init does not delete the Session again.
    props->session = nullptr;
    return kOk;
}

int32_t Read(Properties* props, ReadMode mode)
{
    if (!props || !props->jpegBytes || props->jpegBufferSize == 0) {
        return kInvalidProperties;
    }
    if (mode == ReadMode::Params) {
        return ReadParams(*props);
    }
    if (!props->interrupt) {
        return ReadWhole(*props);
    }
    // The first interrupt-mode call both starts the decode and delivers MCU 0. If the start fails,
    // no Session is kept and the next call starts afresh.
    if (!props->session) {
        const int32_t code = StartInterrupted(*props);
        if (code != kOk) {
            return code;
        }
    }
    return ReadNextUnit(*props);
}

}  // namespace platform::jpeg
