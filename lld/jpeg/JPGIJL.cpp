// Bridge of the codec library to the platform JPEG codec: whole-image encode, whole-image and strip
// decode, the crop conversions over it, the map of its codes and the smoothing of its decoded output.
#include "lld/jpeg/JPGIJL.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGInfoSettings.h"
#include "lld/jpeg/JPGJpeg.h"

namespace pj = platform::jpeg;

namespace {

constexpr int64_t kMiB = 1 << 20;
// Highest id accepted. Ids 0 to 64 are valid, hence the 65 entries of the slot table.
constexpr int32_t kMaxIds = 64;
// Lines of one encoded chunk of JPEG output, and of one decoded strip of JPEG input.
constexpr int32_t kChunkLines = 128;
// Largest restart interval: the MCUs of one joined chunk.
constexpr int64_t kMaxRestartInterval = 65535;

// The four platform entry points the bridge calls, and the test seam in front of them.
struct EntryPoints {
    int32_t (*ijlInit)(pj::Properties*);
    int32_t (*ijlFree)(pj::Properties*);
    int32_t (*ijlRead)(pj::Properties*, pj::ReadMode);
    int32_t (*ijlWrite)(pj::Properties*);
};
constexpr EntryPoints kPlatform{pj::Init, pj::Free, pj::Read, pj::Write};

// Read before each platform call, possibly on several threads, so it is atomic; null means that no
// hook is set.
std::atomic<JpgIJLFault> g_fault{nullptr};

// Returns 0 when there is no hook or the hook declines; any other value stands in for the
// platform's code.
int32_t Injected(JpgIJLCall call, const pj::Properties* props)
{
    JpgIJLFault hook = g_fault.load(std::memory_order_acquire);
    return hook ? hook(call, props) : 0;
}

int32_t ijlInit(pj::Properties* props)
{
    // An injected code skips the platform call altogether, so the properties stay as the caller
    // left them.
    if (int32_t code = Injected(JpgIJLCall::Init, props)) {
        return code;
    }
    return kPlatform.ijlInit(props);
}

int32_t ijlFree(pj::Properties* props)
{
    // Unlike the other wrappers, this one calls the platform even when a code is injected. The
    // decoder's or encoder's resources are released and the injected code only replaces the return
    // value.
    const int32_t injected = Injected(JpgIJLCall::Free, props);
    const int32_t code = kPlatform.ijlFree(props);
    return injected ? injected : code;
}

int32_t ijlRead(pj::Properties* props, pj::ReadMode mode)
{
    if (int32_t code = Injected(JpgIJLCall::Read, props)) {
        return code;
    }
    return kPlatform.ijlRead(props, mode);
}

int32_t ijlWrite(pj::Properties* props)
{
    if (int32_t code = Injected(JpgIJLCall::Write, props)) {
        return code;
    }
    return kPlatform.ijlWrite(props);
}

// Lets a caller store the status and return the result in one expression. The pointer may be null,
// so the function can be used even where a missing pStatus is the error being reported.
int32_t Fail(int32_t* pStatus, int32_t result, int32_t status)
{
    if (pStatus) {
        *pStatus = status;
    }
    return result;
}

// Sizes are computed in 64 bits and checked here before they are cast to uint32_t. Zero, negative
// and too large values are refused, so the cast cannot wrap to a small allocation.
bool FitsAllocation(int64_t size) { return size > 0 && size <= static_cast<int64_t>(UINT32_MAX) - 4096; }

// Decoder state kept per id between strip calls. The owner thread takes its slot out of the table for
// the length of a call, so a reset of every id never meets a slot in use.
struct DecoderSlot {
    pj::Properties* props;   // from the global-memory allocator
    uint8_t* jfif;           // copy of the JFIF the interrupted decoder reads
    int32_t nextLine;        // first line of the next strip
};

std::mutex g_slotMutex;
// Indexed directly by id. An entry with null props is empty.
DecoderSlot g_slots[kMaxIds + 1];  // guarded by g_slotMutex

// Moves the slot to the caller, who must end with PutSlot or ReleaseSlot. An id out of range or
// without a kept decoder yields a slot of null pointers, so callers test props.
DecoderSlot TakeSlot(int32_t id)
{
    DecoderSlot slot{};
    if (id < 0 || id > kMaxIds) {
        return slot;
    }
    std::lock_guard lock(g_slotMutex);
    slot = g_slots[id];
    // Emptied under the same lock as the read; otherwise two threads could both come to own, and
    // later free, the same decoder.
    g_slots[id] = DecoderSlot{};
    return slot;
}

void ReleaseSlot(DecoderSlot& slot)
{
    if (slot.props) {
        // The platform has to let go of its state before the memory holding the properties is
        // freed.
        ijlFree(slot.props);
        FreeGlobalMemory(slot.props);
    }
    FreeGlobalMemory(slot.jfif);
    // Cleared so that a second release of the same variable finds no props and no buffer.
    slot = DecoderSlot{};
}

// Gives ownership of the slot to the table. The id is used as an index without a check, so it must
// lie in 0..64; jpgDecoderIJL passes one that jpgAssign accepted or under which TakeSlot found a
// decoder.
void PutSlot(int32_t id, DecoderSlot slot)
{
    // Whatever started the bridge, a reset of the id must reach what is kept here.
    jpgSetBridgeReset(jpgResetJpegIJL);
    DecoderSlot old{};
    {
        std::lock_guard lock(g_slotMutex);
        old = g_slots[id];
        g_slots[id] = slot;
    }
    // A decoder that was still stored under the id is released after the lock is gone, so the
    // mutex is not held during platform calls.
    ReleaseSlot(old);
}

// Quality codes: bits 0..3 the level, bits 4..6 the sampling selector. The platform takes every selector.
int32_t SelectorOf(int32_t code) { return (code >> 4) & 7; }

// Selectors 0 and 2 both halve the chrominance horizontally, 3 halves it both ways, and the others
// (1 and 4 to 7) keep it at full resolution.
pj::Subsampling SubsamplingOf(int32_t code)
{
    switch (SelectorOf(code)) {
    case 0:
    case 2: return pj::Subsampling::H2V1;
    case 3: return pj::Subsampling::H2V2;
    default: return pj::Subsampling::None;
    }
}

// Maps levels 0..15 to 20..100 with integer division: level 7 gives 20 + 560 / 15 = 57. The mask
// keeps the result in that range for any code, negative ones included.
int32_t EncoderQuality(int32_t code) { return 20 + 80 * (code & 15) / 15; }
// The crop conversions use a different curve, in steps of 5 from 25 to 100: level 7 gives 60 here,
// against 57 in EncoderQuality.
int32_t CropQuality(int32_t code) { return 25 + 5 * (code & 15); }

// The JFIF assembler's code for the luminance factors of a platform subsampling.
int32_t AssemblerSampling(pj::Subsampling s)
{
    // These values must not be mixed up with quality codes. Read as a quality code, 16 would carry
    // selector 1, which SubsamplingOf turns into no subsampling, while here it stands for H2V1.
    switch (s) {
    case pj::Subsampling::H2V1: return 16;
    case pj::Subsampling::H2V2: return 48;
    default: return 0;
    }
}

// Only H2V2 makes an MCU 16 lines high. Gray images ignore the subsampling and have MCUs of 8 x 8.
int32_t McuHeight(bool gray, pj::Subsampling s) { return !gray && s == pj::Subsampling::H2V2 ? 16 : 8; }
int32_t McuWidth(bool gray, pj::Subsampling s) { return !gray && s != pj::Subsampling::None ? 16 : 8; }

// How the platform reads raw pixels of a bit depth and channel sequence; false when no layout keeps the
// three colour bytes inside the pixel.
bool DibLayout(int32_t bits, int32_t seq, pj::DibColor* color, int32_t* channels)
{
    // A gray pixel has no channel order, so the sequence is ignored and any value is accepted.
    if (bits == 8) {
        *color = pj::DibColor::Gray;
        *channels = 1;
        return true;
    }
    if (bits == 24) {
        *channels = 3;
        // Sequences 0 to 2 are read as RGB and 3 and 4 as BGR. Sequence 5 is refused for 3-byte
        // pixels; only 4-byte pixels have a layout for it.
        switch (seq) {
        case 0:
        case 1:
        case 2: *color = pj::DibColor::RGB; return true;
        case 3:
        case 4: *color = pj::DibColor::BGR; return true;
        default: return false;
        }
    }
    if (bits == 32) {
        *channels = 4;
        switch (seq) {
        case 0:
        case 1:
        case 2: *color = pj::DibColor::RGB; return true;
        case 3:
        case 4: *color = pj::DibColor::BGR; return true;
        case 5: *color = pj::DibColor::XRGB; return true;
        default: return false;
        }
    }
    return false;
}

// Byte positions of R, G, B for a pixel size and sequence; false unless all three lie inside the pixel.
bool ColourPositions(int32_t bytesPerPixel, int32_t seq, int32_t pos[4])
{
    if (jpgGetRGBChannelSequence(pos, bytesPerPixel, seq) != JPGMsg_Ok) {
        return false;
    }
    // The positions are later used as plain indexes into a pixel, so one at or beyond the pixel
    // size would reach into the neighbouring pixel. One-byte pixels pass without this test,
    // because gray lines are copied whole and their positions are not used.
    return bytesPerPixel == 1 || (pos[0] < bytesPerPixel && pos[1] < bytesPerPixel && pos[2] < bytesPerPixel);
}

// Returns 0 when no resolution in dots per inch can be derived: without a JFIF header, or when the
// density unit is neither inch nor centimetre.
int32_t DensityToDpi(const pj::Properties& p, uint16_t density)
{
    if (!p.jfifDetected) {
        return 0;
    }
    if (p.densityUnit == 1) {
        return density;
    }
    if (p.densityUnit == 2) {
        // Dots per centimetre times 2.54, rounded to nearest: 118 gives (29972 + 50) / 100 = 300.
        return (density * 254 + 50) / 100;
    }
    return 0;
}

// The JFIF density fields have 16 bits. Clamping turns 70000 into 65535, where a bare cast would
// wrap to 4464, and negative values into 0.
uint16_t DensityOf(int32_t resolution) { return static_cast<uint16_t>(std::clamp(resolution, 0, 65535)); }

// Moves decoded R, G, B pixels to the output layout, from the last pixel back so that 4-byte pixels
// can be built in the same buffer. Only the colour bytes are written.
void SpreadPixels(uint8_t* line, int32_t width, int32_t outBytes, const int32_t pos[4])
{
    // Going backwards keeps unread sources intact. With 4-byte output, pixel 1 is written within
    // bytes 4..7, while pixel 2 is still to be read from bytes 6..8; a forward loop would destroy
    // it.
    for (int32_t x = width - 1; x >= 0; --x) {
        const uint8_t* s = line + static_cast<ptrdiff_t>(x) * 3;
        // All three bytes are read before the first write, because source and target of a pixel
        // can overlap; pixel 0 always starts at the same address in both layouts.
        const uint8_t r = s[0], g = s[1], b = s[2];
        uint8_t* d = line + static_cast<ptrdiff_t>(x) * outBytes;
        d[pos[0]] = r;
        d[pos[1]] = g;
        d[pos[2]] = b;
    }
}

// Copies or reorders one line of raw pixels between layouts.
void ConvertLine(const uint8_t* src, int32_t inBytes, const int32_t inPos[4], uint8_t* dst, int32_t outBytes,
                 const int32_t outPos[4], int32_t width, bool sameLayout)
{
    // The copy takes the pixel whole, a fourth byte included, whereas the loop below writes only
    // the three colour bytes. Gray lines must come with sameLayout set, which PrepareRaw ensures.
    // The two lines must not overlap.
    if (sameLayout) {
        std::memcpy(dst, src, static_cast<size_t>(width) * static_cast<size_t>(outBytes));
        return;
    }
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* s = src + static_cast<ptrdiff_t>(x) * inBytes;
        uint8_t* d = dst + static_cast<ptrdiff_t>(x) * outBytes;
        d[outPos[0]] = s[inPos[0]];
        d[outPos[1]] = s[inPos[1]];
        d[outPos[2]] = s[inPos[2]];
    }
}

// Decodes the calls of one strip in interrupt mode: one MCU a call. Damaged data after the first MCU
// of the image is tolerated (status -1007) and the strip is still decoded to its end, so that every
// line is written and the next strip begins at its own MCU.
int32_t DecodeStripCalls(pj::Properties& props, int32_t firstLine, int32_t lines, int32_t* pStatus)
{
    // Rounds up to whole MCU rows: 20 lines with MCUs 16 high need 2 rows. With 50 MCUs per row, a
    // full strip of 128 such lines takes 8 * 50 = 400 calls. The max only guards the division
    // against a zero height.
    const int64_t rows = (static_cast<int64_t>(lines) + props.mcuHeight - 1) / std::max(props.mcuHeight, 1);
    const int64_t calls = rows * props.mcusPerRow;
    props.interrupt = 1;
    for (int64_t i = 0; i < calls; ++i) {
        const int32_t code = ijlRead(&props, pj::ReadMode::Image);
        const bool last = i + 1 == calls;
        // The normal answer while the image still has MCUs to come.
        if (code == pj::kInterrupted) {
            continue;
        }
        if (code == pj::kOk || code == pj::kRegionDone) {
            // The platform reports the end of the image or region. If calls were still due, the
            // data stopped early; the strip then counts as decoded, and only the status tells of
            // the damage.
            if (!last) {
                JPG_LOG(1, "[%s:%d] %s Jpeg data interrupted: IJLMsg=%d\n", code);
                *pStatus = JPG_STATUS_BAD_VALUE;
            }
            return JPG_OK;
        }
        // A data error on the very first MCU of the image is not tolerated and falls through to
        // the failure below. At any later MCU the loop goes on, so the remaining calls of the
        // strip are still made.
        if (code == pj::kDataError && !(firstLine == 0 && i == 0)) {
            JPG_LOG(1, "[%s:%d] %s Jpeg data interrupted: IJLMsg=%d\n", code);
            *pStatus = JPG_STATUS_BAD_VALUE;
            continue;
        }
        // Any other code ends the strip at once, and the caller gets the mapped result and status.
        int32_t status = 0;
        const int32_t result = jpgIJLMsgToResult(code, &status);
        JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
        *pStatus = status;
        return result;
    }
    // Reached when the last call was itself interrupted or met damaged data, which is the usual
    // end of a strip with more lines of the image after it.
    return JPG_OK;
}

// Lines of a JPEG page, decoded by the platform in strips of 128 lines from its first line into a
// window of two strips; the lines asked for must not go back.
class StripDecoder {
public:
    StripDecoder() = default;
    // The object owns the open platform decoder and the window; a copy would release both a second
    // time.
    StripDecoder(const StripDecoder&) = delete;
    StripDecoder& operator=(const StripDecoder&) = delete;
    ~StripDecoder()
    {
        // Only a successful Init is paired with a Free, so an object that was never opened makes
        // no platform call here.
        if (open_) {
            ijlFree(&props_);
        }
        FreeGlobalMemory(window_);
    }

    // Reads the header only and sets up tightly packed output for the strips. The JFIF is not
    // copied, so its bytes must stay valid for as long as Get is called. It has to succeed before
    // the accessors, AllocateWindow or Get are used.
    int32_t Open(const uint8_t* jfif, uint32_t size, int32_t* pStatus)
    {
        props_ = pj::Properties{};
        int32_t code = ijlInit(&props_);
        open_ = code >= 0;
        if (code >= 0) {
            props_.jpegBytes = const_cast<uint8_t*>(jfif);
            props_.jpegBufferSize = size;
            code = ijlRead(&props_, pj::ReadMode::Params);
        }
        if (code < 0) {
            int32_t status = 0;
            const int32_t result = jpgIJLMsgToResult(code, &status);
            JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
            return Fail(pStatus, result, status);
        }
        if (props_.jpegChannels != 1 && props_.jpegChannels != 3) {
            JPG_LOG(1, "[%s:%d] %s Error!!Not supported mode: pJpeg->JPGChannels=%d\n", props_.jpegChannels);
            return Fail(pStatus, JPG_ERR_FAILED, JPG_STATUS_FAILED);
        }
        // The MCU height and the MCUs per row set the number of decoding calls for a strip; with
        // zero in either, DecodeStripCalls would have nothing sensible to count.
        if (props_.jpegWidth < 1 || props_.jpegHeight < 1 || props_.mcuHeight < 1 || props_.mcusPerRow < 1) {
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
        }
        channels_ = props_.jpegChannels;
        stride_ = static_cast<int64_t>(props_.jpegWidth) * channels_;
        props_.dibWidth = props_.jpegWidth;
        props_.dibHeight = props_.jpegHeight;
        props_.dibChannels = channels_;
        // Colour always comes out as 3-byte R, G, B without padding, which is why JPGIJLJpegCrop
        // sets input sequence 1 for a colour JPEG.
        props_.dibColor = channels_ == 1 ? pj::DibColor::Gray : pj::DibColor::RGB;
        props_.dibPadBytes = 0;
        return JPG_OK;
    }

    int32_t Width() const { return props_.jpegWidth; }
    int32_t Height() const { return props_.jpegHeight; }
    int32_t Channels() const { return channels_; }
    int64_t Stride() const { return stride_; }
    int32_t XResolution() const { return DensityToDpi(props_, props_.xDensity); }
    int32_t YResolution() const { return DensityToDpi(props_, props_.yDensity); }

    // Needs the stride that Open computes. The window has 2 * 128 + 16 = 272 lines; for 1000 RGB
    // pixels that is 3000 * 272 = 816000 bytes.
    int32_t AllocateWindow(int32_t* pStatus)
    {
        // Get keeps fewer than 128 old lines when it adds a strip of at most 128, so the window
        // cannot overflow as long as count is at most 128.
        const int64_t size = stride_ * (2 * kChunkLines + 16);
        window_ = FitsAllocation(size) ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(size))) : nullptr;
        if (!window_) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", JPGMsg_NoMemory,
                    static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)));
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        return JPG_OK;
    }

    // Makes lines first .. first + count - 1 (count at most 128) available at *pLines.
    int32_t Get(int32_t first, int32_t count, const uint8_t** pLines, int32_t* pStatus)
    {
        const int32_t end = first + count;
        while (heldStart_ + held_ < end) {
            // Nothing held is wanted any more. The platform decodes in order only, so skipped
            // lines are still decoded strip by strip: with first = 300, strips 0..127 and 128..255
            // pass through the window and are discarded.
            if (heldStart_ + held_ <= first) {
                heldStart_ += held_;
                held_ = 0;
            } else if (heldStart_ < first) {
                const int32_t drop = first - heldStart_;
                // memmove rather than memcpy, because the old and new places can overlap.
                std::memmove(window_, window_ + drop * stride_, static_cast<size_t>((held_ - drop) * stride_));
                held_ -= drop;
                heldStart_ = first;
            }
            // Dropping lines does not change this sum, so each strip begins at a multiple of 128
            // and thus on an MCU row.
            const int32_t next = heldStart_ + held_;
            const int32_t lines = std::min(kChunkLines, Height() - next);
            // The request goes beyond the last line of the page.
            if (lines < 1) {
                return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
            }
            uint8_t* at = window_ + held_ * stride_;
            props_.dibBytes = at;
            props_.dibFirstLine = next;
            props_.dibLines = lines;
            const int32_t result = DecodeStripCalls(props_, next, lines, pStatus);
            if (result < 0) {
                return result;
            }
            if (props_.jpegColor == pj::JpegColor::YCbCr) {
                // The smoothing reports into a local status, so a success there does not wipe out
                // damage that DecodeStripCalls noted in *pStatus. It runs once per strip, before
                // the lines count as held.
                int32_t status = 0;
                jpgCompensateIJLOutput(at, static_cast<int32_t>(props_.jpegSubsampling), at, 24, Width(), lines,
                                       static_cast<int32_t>(stride_), static_cast<int32_t>(stride_), &status);
            }
            held_ += lines;
        }
        *pLines = window_ + static_cast<int64_t>(first - heldStart_) * stride_;
        return JPG_OK;
    }

private:
    // Carries the platform's decoding position from one strip to the next.
    pj::Properties props_{};
    bool open_ = false;
    int32_t channels_ = 0;
    int64_t stride_ = 0;
    uint8_t* window_ = nullptr;
    int32_t heldStart_ = 0;  // page line of the window's first line
    int32_t held_ = 0;       // lines in the window
};

// JPEG output of the crop conversions: each chunk of lines encoded by the platform on its own and
// joined by the JFIF assembler into one JFIF whose restart interval is one chunk.
class ChunkEncoder {
public:
    ChunkEncoder() = default;
    // Both buffers are owned here, so a copy would free them twice.
    ChunkEncoder(const ChunkEncoder&) = delete;
    ChunkEncoder& operator=(const ChunkEncoder&) = delete;
    ~ChunkEncoder()
    {
        // The two buffers come from different allocators: chunk_ from jpgAllocateRetry, freed with
        // FreeGlobalMemory, and out_ from jpgAllocateRetryExt, freed with FreeMemory. The pairs
        // must not be swapped.
        FreeGlobalMemory(chunk_);
        FreeMemory(out_);
    }

    // Lines of one chunk: 128, or fewer when a chunk of 128 lines would exceed the largest restart
    // interval; a multiple of 16 so that every chunk ends on an MCU row.
    static int32_t ChunkLines(int32_t width, bool gray, pj::Subsampling s)
    {
        // Widest case: 65535 pixels without subsampling are 8192 MCUs per row, and 65535 / 8192 =
        // 7 rows fit, or 56 lines. Rounded down to a multiple of 16 that is 48 lines, or 49152
        // MCUs. For usual widths the limit of 128 lines decides.
        const int64_t perRow = (width + McuWidth(gray, s) - 1) / McuWidth(gray, s);
        const int64_t rows = kMaxRestartInterval / std::max<int64_t>(perRow, 1);
        const int64_t lines = std::min<int64_t>(kChunkLines, rows * McuHeight(gray, s));
        return static_cast<int32_t>(std::max<int64_t>(lines / 16 * 16, 16));
    }

    // Call once, before any Add, with the height of the whole output. After a failure the
    // destructor releases whatever had been allocated.
    int32_t Start(int32_t inBits, int32_t inSeq, int32_t width, int32_t height, int32_t xres, int32_t yres,
                  int32_t qualityCode, int32_t* pStatus)
    {
        if (!DibLayout(inBits, inSeq, &dibColor_, &dibChannels_)) {
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
        }
        // A JPEG frame header stores the width in 16 bits.
        if (width > 65535) {
            return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
        gray_ = inBits == 8;
        sampling_ = gray_ ? pj::Subsampling::None : SubsamplingOf(qualityCode);
        quality_ = CropQuality(qualityCode);
        width_ = width;
        xres_ = xres;
        yres_ = yres;
        chunkLines_ = ChunkLines(width, gray_, sampling_);
        const int32_t outBytes = gray_ ? 1 : 3;
        // Only a first guess, since Add enlarges the buffer on demand. Quality 60 gives a factor
        // of 8, so 1000 RGB pixels by 2000 lines make 3000 * 2000 + 1 MiB = 7048576 bytes, inside
        // the 4 to 8 MiB limits.
        const int64_t estimate =
            std::clamp<int64_t>((quality_ / 30 + 6) * int64_t{width} * outBytes / 8 * height + kMiB, 4 * kMiB, 8 * kMiB);
        // Room for 128 raw lines plus 32 bytes each, and at least 1 MiB. A width of 4000 in RGB
        // gives 12032 * 128 + 1024 = 1541120 bytes.
        const int64_t chunkSize = std::max<int64_t>((int64_t{width} * outBytes + 32) * kChunkLines, kMiB) + 1024;
        if (!FitsAllocation(chunkSize)) {
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        chunk_ = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(chunkSize)));
        out_ = static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(estimate)));
        if (!chunk_ || !out_) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", JPGMsg_NoMemory,
                    static_cast<uint32_t>(estimate + chunkSize));
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        chunkCapacity_ = static_cast<uint32_t>(chunkSize);
        outCapacity_ = estimate;
        jfif_ = JPGJFIF{};
        jfif_.pJFIF = out_;
        jfif_.lCapacity = static_cast<int32_t>(outCapacity_);
        jfif_.lBitsPerPixel = gray_ ? 8 : 24;
        jfif_.lWidth = width;
        jfif_.lHeight = height;
        // An image lower than one chunk has its own height as strip height.
        jfif_.lStripHeight = std::min(chunkLines_, height);
        jfif_.lXResolution = xres;
        jfif_.lYResolution = yres;
        jfif_.lSampling = gray_ ? 0 : AssemblerSampling(sampling_);
        // One chunk needs no restart interval and gets 0; an image of 300 lines in chunks of 128
        // is joined from three and gets -1.
        jfif_.lRestartInterval = height <= chunkLines_ ? 0 : -1;
        return JPG_OK;
    }

    int32_t ChunkHeight() const { return chunkLines_; }

    // Encodes one chunk as a complete JPEG of its own and appends it to the joined JFIF. Chunks
    // must come from top to bottom, and each but the last must have ChunkHeight lines, as
    // SecondPass delivers them; the restart interval counts on equal chunks.
    int32_t Add(const uint8_t* lines, int64_t stride, int32_t count, int32_t* pStatus)
    {
        pj::Properties p{};
        int32_t code = ijlInit(&p);
        if (code >= 0) {
            p.dibBytes = const_cast<uint8_t*>(lines);
            p.dibWidth = width_;
            p.dibHeight = count;
            p.dibChannels = dibChannels_;
            p.dibColor = dibColor_;
            // Bytes between the end of one line's pixels and the next line: 1001 RGB pixels with a
            // stride of 3004 leave 1.
            p.dibPadBytes = static_cast<int32_t>(stride - int64_t{width_} * dibChannels_);
            p.jpegWidth = width_;
            p.jpegHeight = count;
            p.jpegChannels = gray_ ? 1 : 3;
            p.jpegColor = gray_ ? pj::JpegColor::Gray : pj::JpegColor::YCbCr;
            p.jpegSubsampling = sampling_;
            p.quality = quality_;
            p.jfifDetected = 1;
            p.jfifVersion = 0x0101;
            p.densityUnit = 1;
            p.xDensity = DensityOf(xres_);
            p.yDensity = DensityOf(yres_);
            p.jpegBytes = chunk_;
            p.jpegBufferSize = chunkCapacity_;
            // The platform may replace the buffer with a larger one, so it gets the same allocator
            // pair that chunk_ was made with.
            p.allocate = jpgAllocateRetry;
            p.release = FreeGlobalMemory;
            code = ijlWrite(&p);
            // Taken back before the code is looked at, failure included. The old address may be
            // gone by now, and the destructor and the next Add must use the current buffer.
            chunk_ = p.jpegBytes;
            chunkCapacity_ = p.jpegBufferSize;
            const int32_t freed = ijlFree(&p);
            // An error of the write takes precedence; the result of Free counts only when the
            // write succeeded.
            if (code >= 0) {
                code = freed;
            }
        }
        if (code < 0) {
            int32_t status = 0;
            const int32_t result = jpgIJLMsgToResult(code, &status);
            JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
            return Fail(pStatus, result, status);
        }
        const int64_t length = p.jpegLength;
        // Reserves at least 1024 bytes even while the JFIF is still empty, then the chunk's full
        // length and 2 bytes more.
        const int64_t needed = std::max<int64_t>(jfif_.lSize, 1024) + length + 2;
        if (needed > outCapacity_) {
            // Grows to at least 4 MiB beyond what is needed, so that not every chunk leads to
            // another copy.
            const int64_t grown = std::max(outCapacity_ + 4 * kMiB, needed + 4 * kMiB);
            // The assembler keeps its capacity in an int32_t, so a larger buffer could not be
            // described to it.
            if (grown > INT32_MAX) {
                return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
            }
            auto* bigger = static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(grown)));
            if (!bigger) {
                JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", JPGMsg_NoMemory,
                        static_cast<uint32_t>(grown));
                return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
            }
            // Only the bytes written so far are copied. The old buffer may be freed only after
            // that, and jfif_.pJFIF must follow out_, since the assembler writes through it.
            std::memcpy(bigger, out_, static_cast<size_t>(jfif_.lSize));
            FreeMemory(out_);
            out_ = bigger;
            outCapacity_ = grown;
            jfif_.pJFIF = out_;
            jfif_.lCapacity = static_cast<int32_t>(grown);
        }
        // A last argument of 0 appends a chunk; Finish passes 1 to complete the file.
        const int32_t msg = jpgJFIFWrite(chunk_, &jfif_, static_cast<int32_t>(length), 0);
        if (msg != JPGMsg_Ok) {
            JPG_LOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", msg);
            return Fail(pStatus, JPG_ERR_FAILED, JPG_STATUS_FAILED);
        }
        return JPG_OK;
    }

    // Writes the header and hands the JFIF out.
    int32_t Finish(uint8_t** pDes, uint32_t* pSize, int32_t* pStatus)
    {
        const int32_t msg = jpgJFIFWrite(nullptr, &jfif_, 0, 1);
        if (msg != JPGMsg_Ok || jfif_.lSize <= 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Failed: nMsg=%d\n", msg);
            return Fail(pStatus, JPG_ERR_FAILED, JPG_STATUS_FAILED);
        }
        *pSize = static_cast<uint32_t>(jfif_.lSize);
        *pDes = out_;
        // The buffer now belongs to the caller, who releases it with FreeMemory. Without this
        // reset the destructor would free it as well.
        out_ = nullptr;
        jpgJFIFFree(&jfif_);
        return JPG_OK;
    }

private:
    pj::DibColor dibColor_ = pj::DibColor::Gray;
    int32_t dibChannels_ = 1;
    bool gray_ = true;
    pj::Subsampling sampling_ = pj::Subsampling::None;
    int32_t quality_ = 0;
    int32_t width_ = 0;
    int32_t xres_ = 0;
    int32_t yres_ = 0;
    int32_t chunkLines_ = kChunkLines;
    uint8_t* chunk_ = nullptr;
    uint32_t chunkCapacity_ = 0;
    uint8_t* out_ = nullptr;     // handed out by Finish
    int64_t outCapacity_ = 0;
    JPGJFIF jfif_{};
};

// Source of page lines for the second pass: raw lines read in place, or decoded JPEG.
struct LineSource {
    const uint8_t* raw = nullptr;
    int64_t rawStride = 0;
    StripDecoder* jpeg = nullptr;

    // Lines from a JPEG stay valid only until the next call, which may move the window; raw lines
    // stay valid as long as the source buffer. Raw requests are not checked against the height
    // here, so the caller must keep them inside the image.
    int32_t Get(int32_t first, int32_t count, const uint8_t** pLines, int64_t* pStride, int32_t* pStatus) const
    {
        if (jpeg) {
            *pStride = jpeg->Stride();
            return jpeg->Get(first, count, pLines, pStatus);
        }
        *pLines = raw + first * rawStride;
        *pStride = rawStride;
        return JPG_OK;
    }
};

// Raw output layout of the conversions.
struct RawTarget {
    // Not owned: there is no destructor, so the conversions free it themselves on failure or hand
    // it to the caller.
    uint8_t* data = nullptr;
    int64_t bytesPerLine = 0;
    int32_t inBytes = 1;
    int32_t outBytes = 1;
    int32_t inPos[4] = {};
    int32_t outPos[4] = {};
    bool sameLayout = true;
};

// The second pass: lines first .. first + lines - 1 of the source go out in chunks, to raw lines or JPEG.
int32_t SecondPass(const LineSource& source, int32_t first, int32_t lines, int32_t width, RawTarget* raw,
                   ChunkEncoder* jpeg, int32_t* pStatus)
{
    // Either jpeg or raw must be set; raw is not looked at when jpeg is given. With a step of 128,
    // 300 lines go out as 128, 128 and 44, so only the last chunk can be short.
    const int32_t step = jpeg ? jpeg->ChunkHeight() : kChunkLines;
    for (int32_t done = 0; done < lines;) {
        const int32_t count = std::min(step, lines - done);
        const uint8_t* in = nullptr;
        int64_t stride = 0;
        // On an error the output stays partly filled, and the caller discards it. A success can
        // still leave a status that reports damaged JPEG data.
        int32_t result = source.Get(first + done, count, &in, &stride, pStatus);
        if (result < 0) {
            return result;
        }
        if (jpeg) {
            result = jpeg->Add(in, stride, count, pStatus);
            if (result < 0) {
                return result;
            }
        } else {
            for (int32_t y = 0; y < count; ++y) {
                // Source lines count from the current chunk, target lines from the start of the
                // output.
                ConvertLine(in + y * stride, raw->inBytes, raw->inPos, raw->data + (done + y) * raw->bytesPerLine,
                            raw->outBytes, raw->outPos, width, raw->sameLayout);
            }
        }
        done += count;
    }
    return JPG_OK;
}

// Output layout of the whole-page conversion for a requested sequence.
bool CropOutputLayout(int32_t inBytes, int32_t requested, int32_t* outBytes, int32_t* outSeq)
{
    // Gray input stays gray whatever sequence was requested.
    if (inBytes == 1) {
        *outBytes = 1;
        *outSeq = 0;
        return true;
    }
    // Sequence 0 keeps the input's pixel size; 1 and 3 give 3-byte pixels, 2, 4 and 5 give 4-byte
    // pixels. An unknown sequence is refused.
    switch (requested) {
    case 0: *outBytes = inBytes; break;
    case 1:
    case 3: *outBytes = 3; break;
    case 2:
    case 4:
    case 5: *outBytes = 4; break;
    default: return false;
    }
    *outSeq = requested;
    return true;
}

// Resolves both channel orders once, so that ConvertLine only has to index. Returns false before
// any line is touched if either layout is impossible.
bool PrepareRaw(RawTarget& raw, int32_t inBytes, int32_t inSeq, int32_t outBytes, int32_t outSeq)
{
    raw.inBytes = inBytes;
    raw.outBytes = outBytes;
    if (!ColourPositions(inBytes, inSeq, raw.inPos) || !ColourPositions(outBytes, outSeq, raw.outPos)) {
        return false;
    }
    // What counts is where the colour bytes lie, not the sequence numbers: two different sequences
    // with equal positions and pixel sizes are still copied whole.
    raw.sameLayout = outBytes == 1 || (inBytes == outBytes && raw.inPos[0] == raw.outPos[0] &&
                                       raw.inPos[1] == raw.outPos[1] && raw.inPos[2] == raw.outPos[2]);
    return true;
}

}  // namespace

int32_t jpgInitializeIJL()
{
    JPG_LOG(6, "[%s:%d] %s In\n");
    // The codec ids' resets reach the decoders kept here.
    jpgSetBridgeReset(jpgResetJpegIJL);
    JPG_LOG(6, "[%s:%d] %s MSGOut: %d\n", 0);
    JPG_LOG(6, "[%s:%d] %s Out\n");
    return 0;
}

// Decoders kept between strip calls are not touched here; jpgResetJpegIJL with -1 releases them.
void jpgReleaseIJL()
{
    JPG_LOG(6, "[%s:%d] %s In\n");
    JPG_LOG(6, "[%s:%d] %s MSGOut: %d\n", 0);
    JPG_LOG(6, "[%s:%d] %s Out\n");
}

void jpgResetJpegIJL(int32_t nImageId)
{
    JPG_LOG(7, "[%s:%d] %s In: nImageId=%d\n", nImageId);
    // -1 stands for all ids. The slots are taken one at a time, so the lock is not held while a
    // decoder is being freed, and a decoder that a running call has taken out is not seen.
    if (nImageId == -1) {
        for (int32_t id = 0; id <= kMaxIds; ++id) {
            DecoderSlot slot = TakeSlot(id);
            ReleaseSlot(slot);
        }
        return;
    }
    // An id out of range yields an empty slot, so no decoder is released.
    DecoderSlot slot = TakeSlot(nImageId);
    ReleaseSlot(slot);
}

int32_t jpgIJLMsgToResult(int32_t nIJLMsg, int32_t* pStatus)
{
    int32_t result;
    int32_t status;
    // Codes 0 to 2 count as success, and any code without a case becomes a general failure. An
    // output buffer that is too small (-28) is the one case reported as JPG_ERR_MEMORY; -5 keeps
    // the general error and differs from it by its status alone.
    switch (nIJLMsg) {
    case 0:
    case 1:
    case 2: result = JPG_OK; status = JPG_STATUS_NONE; break;
    case -1: result = JPG_ERR_IJL_EXCEPTION; status = JPG_STATUS_FAILED; break;
    case -3:
    case -4:
    case -12: result = JPG_ERR_UNSUPPORTED; status = JPG_STATUS_UNSUPPORTED; break;
    case -5: result = JPG_ERR_FAILED; status = JPG_STATUS_IJL_MEMORY; break;
    case -6:
    case -7:
    case -8:
    case -11:
    case -13:
    case -14:
    case -21:
    case -22:
    case -29: result = JPG_ERR_BAD_VALUE; status = JPG_STATUS_BAD_VALUE; break;
    case -28: result = JPG_ERR_MEMORY; status = JPG_STATUS_OUTPUT_TOO_SMALL; break;
    default: result = JPG_ERR_FAILED; status = JPG_STATUS_FAILED; break;
    }
    if (pStatus) {
        *pStatus = status;
    }
    return result;
}

// The value of *pJFIF on entry selects the mode. Null asks for a new buffer, which the caller then
// owns and frees with FreeMemory; the address of pImage asks for the JFIF to overwrite the pixels.
// The image is encoded in one platform call in both modes.
int32_t jpgEncoderIJL(int32_t lQuality, uint8_t** pJFIF, uint8_t* pImage, int32_t lBitsPerPixel, int32_t lChannelSeq,
                      int32_t lWidth, int32_t lHeight, int32_t lBytesPerLine, int32_t lXResolution,
                      int32_t lYResolution, uint32_t* pulJFIFSize, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: lQuality=%d, lBitsPerPixel=%d, lChannelSeq=%d, lWidth=%d, lHeight=%d\n", lQuality,
            lBitsPerPixel, lChannelSeq, lWidth, lHeight);
    if (!pulJFIFSize || !pStatus || !pImage || !pJFIF) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    *pulJFIFSize = 0;
    const int32_t quality = EncoderQuality(lQuality);
    // No JFIF holds more than 65535 lines or pixels; the platform's own, lower limit is its exception.
    if (lWidth < 1 || lHeight < 1 || lWidth > 65535 || lHeight > 65535 ||
        int64_t{lBytesPerLine} < int64_t{lBitsPerPixel} * lWidth / 8 || quality < 1 || quality > 100) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lWidth=%d, lHeight=%d, lBytesPerLine=%d\n", lWidth, lHeight,
                lBytesPerLine);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
    }
    const bool inPlace = *pJFIF == pImage;
    // Any other address is refused, so a buffer the caller still holds is neither overwritten nor
    // lost.
    if (*pJFIF && !inPlace) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal output buffer: *pJFIF=%p\n", static_cast<void*>(*pJFIF));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    pj::DibColor dibColor = pj::DibColor::Gray;
    int32_t channels = 1;
    // Narrower than DibLayout for 32 bits, where sequence 0 is refused. For 24 bits sequence 5
    // passes this test, but DibLayout then rejects it, so both end as a bad value.
    const bool seqValid = lBitsPerPixel == 8 || (lBitsPerPixel == 24 && lChannelSeq >= 0 && lChannelSeq <= 5) ||
                          (lBitsPerPixel == 32 && lChannelSeq >= 1 && lChannelSeq <= 5);
    if (!seqValid || !DibLayout(lBitsPerPixel, lChannelSeq, &dibColor, &channels)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: lChannelSeq=%d\n", lChannelSeq);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }

    pj::Properties p{};
    int32_t code = ijlInit(&p);
    int32_t result = JPG_OK;
    int32_t status = JPG_STATUS_NONE;
    uint8_t* buffer = nullptr;
    if (code < 0) {
        result = jpgIJLMsgToResult(code, &status);
        JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
    } else {
        const int32_t bytesPerPixel = lBitsPerPixel / 8;
        p.dibBytes = pImage;
        p.dibWidth = lWidth;
        p.dibHeight = lHeight;
        p.dibChannels = channels;
        p.dibColor = dibColor;
        p.dibPadBytes = static_cast<int32_t>(lBytesPerLine - int64_t{channels} * lWidth);
        p.jpegWidth = lWidth;
        p.jpegHeight = lHeight;
        p.quality = quality;
        p.jfifDetected = 1;
        p.jfifVersion = 0x0101;
        p.densityUnit = 1;
        p.xDensity = DensityOf(lXResolution);
        p.yDensity = DensityOf(lYResolution);
        if (channels == 1) {
            p.jpegChannels = 1;
            p.jpegColor = pj::JpegColor::Gray;
            p.jpegSubsampling = pj::Subsampling::None;
        } else {
            p.jpegChannels = 3;
            // 24-bit pixels with sequence 0 are stored as RGB, without conversion to YCbCr; the
            // other colour inputs are converted.
            p.jpegColor = lBitsPerPixel == 24 && lChannelSeq == 0 ? pj::JpegColor::RGB : pj::JpegColor::YCbCr;
            p.jpegSubsampling = SubsamplingOf(lQuality);
        }
        // The estimate only sizes the first buffer; the platform grows it as the data needs.
        const int64_t estimate = std::clamp<int64_t>(
            (int64_t{lHeight} + 63) * ((int64_t{lWidth} + 15) * (quality / 30 + 6) * bytesPerPixel / 8) + kMiB,
            4 * kMiB, 8 * kMiB);
        // A buffer that goes to the caller needs the allocator whose counterpart is FreeMemory;
        // the temporary one for in-place output comes from global memory. Growing and the release
        // at the end follow the same choice.
        const bool handedOut = !inPlace;
        buffer = static_cast<uint8_t*>(handedOut ? jpgAllocateRetryExt(static_cast<uint32_t>(estimate))
                                                 : jpgAllocateRetry(static_cast<uint32_t>(estimate)));
        if (!buffer) {
            JPG_LOG(1, "[%s:%d] %s Error!!MSGOut: %d, Allocate size: %u\n", JPG_ERR_MEMORY,
                    static_cast<uint32_t>(estimate));
            result = JPG_ERR_MEMORY;
            status = JPG_STATUS_ALLOC_FAILED;
        } else {
            p.jpegBytes = buffer;
            p.jpegBufferSize = static_cast<uint32_t>(estimate);
            p.allocate = handedOut ? jpgAllocateRetryExt : jpgAllocateRetry;
            p.release = handedOut ? FreeMemory : FreeGlobalMemory;
            code = ijlWrite(&p);
            // The platform may have moved the data to a larger buffer, so the pointer is read back
            // before the code is tested.
            buffer = p.jpegBytes;
            if (code < 0) {
                result = jpgIJLMsgToResult(code, &status);
                JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
            } else if (p.jpegLength == 0 || p.jpegLength > INT32_MAX) {
                JPG_LOG(1, "[%s:%d] %s Error!!Wrong JFIF size=%d\n", static_cast<int32_t>(p.jpegLength));
                result = JPG_ERR_GENERAL;
                status = JPG_STATUS_BAD_VALUE;
            } else if (inPlace) {
                // In place, the JFIF has only the room of the image itself: 100 lines of 300 bytes
                // hold at most 30000 bytes.
                if (int64_t{p.jpegLength} > int64_t{lHeight} * lBytesPerLine) {
                    JPG_LOG(1, "[%s:%d] %s Error!!Wrong JFIF size=%d\n", static_cast<int32_t>(p.jpegLength));
                    result = JPG_ERR_MEMORY;
                    status = JPG_STATUS_OUTPUT_TOO_SMALL;
                } else {
                    // The encoder reads pImage while it writes, so the JFIF is built in a separate
                    // buffer and copied over only when it is complete.
                    std::memcpy(pImage, buffer, p.jpegLength);
                    *pulJFIFSize = p.jpegLength;
                }
            } else {
                *pJFIF = buffer;
                // Handed over, so the common release at the end must not free it.
                buffer = nullptr;
                *pulJFIFSize = p.jpegLength;
            }
        }
        const int32_t freed = ijlFree(&p);
        // A failing Free turns a success into an error, but does not hide an earlier one.
        if (result == JPG_OK && freed < 0) {
            result = jpgIJLMsgToResult(freed, &status);
        }
    }
    if (result != JPG_OK) {
        *pulJFIFSize = 0;
        // A buffer already handed out is taken back here, which happens when only the final Free
        // failed. In place, *pJFIF is the caller's own image and must not be freed.
        if (!inPlace && *pJFIF) {
            FreeMemory(*pJFIF);
            *pJFIF = nullptr;
        }
    }
    if (inPlace) {
        FreeGlobalMemory(buffer);
    } else {
        FreeMemory(buffer);
    }
    *pStatus = status;
    JPG_LOG(2, "[%s:%d] %s Out: ulJFIFSize=%u, Msg=%d, Status=%d\n", *pulJFIFSize, result, status);
    return result;
}

// A call with lPosY 0 and a JFIF opens a new decoder; other calls continue the one kept under
// *pbyId. With a null pImage nothing is decoded: the call reports the sizes and keeps the decoder
// for later. Strips must follow each other from top to bottom, and the decoder is released after
// the last line or on any error.
int32_t jpgDecoderIJL(uint32_t ulJFIFSize, uint8_t* pbyId, const uint8_t* pJFIF, uint8_t** pImage,
                      int32_t lBytesPerLine, int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq,
                      int32_t* plBitsPerPixel, int32_t* plWidth, int32_t* plHeight, int32_t* plBytesPerLine,
                      int32_t* plXResolution, int32_t* plYResolution, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: ulJFIFSize=%u, lPosY=%d, lStripLines=%d, lRGBChannelSeq=%d\n", ulJFIFSize, lPosY,
            lStripLines, lRGBChannelSeq);
    if (!pStatus || !pbyId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    if (lPosY < 0 || lStripLines < 0 || lRGBChannelSeq < 0 || lRGBChannelSeq > 5) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    const bool haveJFIF = pJFIF && ulJFIFSize > 0;
    // Without a strip height or data this can be neither a new image nor the first strip of one
    // opened earlier.
    if (lPosY == 0 && lStripLines == 0 && !haveJFIF) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    // The function allocates the output itself, so the pointer has to arrive as null.
    if (pImage && *pImage) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal output buffer: *pImage=%p\n", static_cast<void*>(*pImage));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }

    int32_t result = JPG_OK;
    int32_t status = JPG_STATUS_NONE;
    DecoderSlot slot{};
    bool keep = false;         // the slot goes back into the table at the end
    uint8_t* allocated = nullptr;
    int32_t outBits = 0, width = 0, height = 0, bytesPerLine = 0, xres = 0, yres = 0;

    if (lPosY == 0 && haveJFIF) {
        // Resets the id first, so that a new image does not start from strip state of an earlier
        // one.
        jpgReset(pbyId, 0);
        result = jpgGetJFIFImageInfo(ulJFIFSize, pJFIF, &outBits, &width, &height, &xres, &yres, nullptr, nullptr,
                                     nullptr, &status);
        if (result == JPG_OK) {
            // Allocated rather than local, because the properties may have to outlive this call in
            // the slot table.
            slot.props = static_cast<pj::Properties*>(AllocateGlobalMemory(sizeof(pj::Properties)));
            if (!slot.props) {
                JPG_LOG(1, "[%s:%d] %s Error!!Low memory, size=%d\n", static_cast<int32_t>(sizeof(pj::Properties)));
                result = JPG_ERR_MEMORY;
                status = JPG_STATUS_ALLOC_FAILED;
            } else {
                *slot.props = pj::Properties{};
                const int32_t code = ijlInit(slot.props);
                if (code < 0) {
                    result = jpgIJLMsgToResult(code, &status);
                    JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
                }
            }
        }
        if (result == JPG_OK) {
            // A strip height that covers the whole image counts as a whole decode, as zero does.
            const bool stripMode = lStripLines > 0 && lStripLines < height;
            // Later calls read on from the JFIF, but the caller need only keep it for this one. A
            // whole decode finishes here and can read the caller's bytes directly.
            const bool copy = !pImage || stripMode;
            if (copy) {
                slot.jfif = static_cast<uint8_t*>(jpgAllocateRetry(ulJFIFSize));
                if (!slot.jfif) {
                    JPG_LOG(1, "[%s:%d] %s Error!!Low memory, size=%d\n", static_cast<int32_t>(ulJFIFSize));
                    result = JPG_ERR_MEMORY;
                    status = JPG_STATUS_ALLOC_FAILED;
                } else {
                    std::memcpy(slot.jfif, pJFIF, ulJFIFSize);
                }
            }
            if (result == JPG_OK) {
                slot.props->jpegBytes = copy ? slot.jfif : const_cast<uint8_t*>(pJFIF);
                slot.props->jpegBufferSize = ulJFIFSize;
                const int32_t code = ijlRead(slot.props, pj::ReadMode::Params);
                if (code < 0) {
                    result = jpgIJLMsgToResult(code, &status);
                    JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status, code);
                } else if (slot.props->jpegChannels != 1 && slot.props->jpegChannels != 3) {
                    JPG_LOG(1, "[%s:%d] %s Error!!Not supported mode: pJpeg->JPGChannels=%d\n",
                            slot.props->jpegChannels);
                    result = JPG_ERR_FAILED;
                    status = JPG_STATUS_FAILED;
                }
            }
            if (result == JPG_OK) {
                pj::Properties& p = *slot.props;
                p.dibChannels = p.jpegChannels;
                p.dibColor = p.jpegChannels == 1 ? pj::DibColor::Gray : pj::DibColor::RGB;
                p.dibWidth = p.jpegWidth;
                p.dibHeight = p.jpegHeight;
                // Only a decoder that will be continued needs an id, so a whole decode leaves the
                // id table alone.
                if (stripMode || !pImage) {
                    result = jpgAssign(pbyId, &status);
                    keep = result == JPG_OK;
                }
            }
        }
    } else {
        // From here to the end of the call the slot belongs to this function; a reset of the id in
        // the meantime does not reach it.
        slot = TakeSlot(*pbyId);
        if (!slot.props) {
            JPG_LOG(1, "[%s:%d] %s Error!!Failure.\n");
            result = JPG_ERR_FAILED;
            status = JPG_STATUS_NULL_POINTER;
        } else {
            keep = true;
        }
    }

    bool finished = false;
    if (result == JPG_OK) {
        pj::Properties& p = *slot.props;
        width = p.jpegWidth;
        height = p.jpegHeight;
        xres = DensityToDpi(p, p.xDensity);
        yres = DensityToDpi(p, p.yDensity);
        const bool gray = p.jpegChannels == 1;
        const bool wide = lRGBChannelSeq == 2 || lRGBChannelSeq == 4 || lRGBChannelSeq == 5;
        // Sequences 2, 4 and 5 have 4-byte pixels. The depth describes the output; the platform
        // itself delivers 1 or 3 bytes a pixel.
        outBits = gray ? 8 : (wide ? 32 : 24);
        const int64_t minimum = (int64_t{width} * outBits + 7) / 8;
        bytesPerLine = static_cast<int32_t>(minimum);
        // Zero means lines without padding. A width of 1001 in 24 bits needs 3003 bytes, so
        // anything from 1 to 3002 is refused.
        if (lBytesPerLine != 0 && lBytesPerLine < minimum) {
            JPG_LOG(1, "[%s:%d] %s Error!!Wrong bytes per line: lBytesPerLine=%d\n", lBytesPerLine);
            result = JPG_ERR_BAD_VALUE;
            status = JPG_STATUS_BAD_VALUE;
        } else if (lBytesPerLine > minimum) {
            bytesPerLine = lBytesPerLine;
        }
        // Based on the decoded channels, not on the output depth. For 100 pixels in 32 bits the
        // stride is 400, the platform writes 300 bytes and skips 100, and SpreadPixels widens the
        // line later within its 400 bytes.
        p.dibPadBytes = static_cast<int32_t>(bytesPerLine - int64_t{p.dibChannels} * width);

        // Without an output pointer, or at a position past the last line, nothing is decoded; the
        // call still succeeds and a kept decoder stays available.
        if (result == JPG_OK && pImage && lPosY < height) {
            const bool strip = lStripLines > 0 && lStripLines < height;
            int32_t lines = height;
            if (strip) {
                lines = std::min(lStripLines, height - lPosY);
                // Every strip but the last must be whole MCU rows, and MCUs can be 16 lines high.
                // For 100 lines in strips of 48, the calls at 0 and 48 pass, and the one at 96
                // decodes the last 4.
                if (lPosY + lStripLines < height && lStripLines % 16 != 0) {
                    result = JPG_ERR_BAD_VALUE;
                }
            } else if (lPosY != 0) {
                result = JPG_ERR_BAD_VALUE;
            }
            // The platform cannot go back or skip, so a strip has to start exactly where the one
            // before it ended.
            if (result == JPG_OK && lPosY != slot.nextLine) {
                result = JPG_ERR_BAD_VALUE;
            }
            if (result != JPG_OK) {
                JPG_LOG(1, "[%s:%d] %s Error!!Wrong Jpeg decoding lines: lPosY=%d, lStripLines=%d\n", lPosY,
                        lStripLines);
                status = JPG_STATUS_BAD_VALUE;
            }
            if (result == JPG_OK) {
                // Allocates 16 lines more than the strip has.
                const int64_t size = int64_t{bytesPerLine} * (lines + 16);
                allocated = FitsAllocation(size) ? static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(size)))
                                                 : nullptr;
                if (!allocated) {
                    JPG_LOG(1, "[%s:%d] %s Error!!Low memory, size=%d\n",
                            static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
                    result = JPG_ERR_MEMORY;
                    status = JPG_STATUS_ALLOC_FAILED;
                } else {
                    *pImage = allocated;
                }
            }
            if (result == JPG_OK) {
                uint8_t* out = *pImage;
                p.dibBytes = out;
                p.dibFirstLine = lPosY;
                p.dibLines = lines;
                if (!strip) {
                    p.interrupt = 0;
                    const int32_t code = ijlRead(&p, pj::ReadMode::Image);
                    // Damaged or cut-off data still gives an image: the result stays JPG_OK and
                    // only the status reports the problem. This is more lenient than strip
                    // decoding, which fails on an error in the first MCU.
                    if (code == pj::kInterrupted || code == pj::kDataError) {
                        JPG_LOG(1, "[%s:%d] %s Jpeg data interrupted: IJLMsg=%d\n", code);
                        status = JPG_STATUS_BAD_VALUE;
                    } else if (code < 0) {
                        result = jpgIJLMsgToResult(code, &status);
                        JPG_LOG(1, "[%s:%d] %s Error!!IJL failed: out=%d, status=%d, IJLMsg=%d\n", result, status,
                                code);
                    }
                } else {
                    result = DecodeStripCalls(p, lPosY, lines, &status);
                }
                if (result == JPG_OK) {
                    slot.nextLine = lPosY + lines;
                    if (p.jpegColor == pj::JpegColor::YCbCr) {
                        int32_t ignored = 0;
                        // Must come before the pixels are spread, because it works on the tightly
                        // packed 3-byte pixels the platform wrote. Its status is ignored, so it
                        // cannot replace one set by decoding.
                        jpgCompensateIJLOutput(out, static_cast<int32_t>(p.jpegSubsampling), out, 24, width, lines,
                                               bytesPerLine, bytesPerLine, &ignored);
                    }
                    // Sequences 0 and 1 are the platform's R, G, B order already, and gray needs
                    // no reordering.
                    if (!gray && lRGBChannelSeq >= 2) {
                        const int32_t outBytes = outBits / 8;
                        int32_t pos[4] = {};
                        if (!ColourPositions(outBytes, lRGBChannelSeq, pos)) {
                            result = JPG_ERR_BAD_VALUE;
                            status = JPG_STATUS_BAD_VALUE;
                        } else {
                            for (int32_t y = lines - 1; y >= 0; --y) {
                                SpreadPixels(out + int64_t{y} * bytesPerLine, width, outBytes, pos);
                            }
                        }
                    }
                    // Once the last line is out, there is nothing to keep, and the slot is
                    // released below.
                    finished = lPosY + lines >= height;
                }
            }
        }
    }

    // allocated is set only when this call made the buffer, so nothing of the caller's is freed.
    if (result != JPG_OK && allocated) {
        FreeMemory(allocated);
        *pImage = nullptr;
    }
    // The decoder returns to the table only if it succeeded and has lines left. After an error it
    // is gone, and the image has to be opened again from its first strip.
    if (result == JPG_OK && keep && !finished) {
        PutSlot(*pbyId, slot);
    } else {
        ReleaseSlot(slot);
        // Gives back an id that a finished or failed decoder held. A successful whole decode took
        // no id, so there is nothing to reset.
        if (keep || result != JPG_OK) {
            jpgReset(pbyId, 0);
        }
    }
    // The sizes are written on failure too, with whatever was known by then and zero otherwise.
    if (plBitsPerPixel) {
        *plBitsPerPixel = outBits;
    }
    if (plWidth) {
        *plWidth = width;
    }
    if (plHeight) {
        *plHeight = height;
    }
    if (plBytesPerLine) {
        *plBytesPerLine = bytesPerLine;
    }
    if (plXResolution) {
        *plXResolution = xres;
    }
    if (plYResolution) {
        *plYResolution = yres;
    }
    *pStatus = status;
    JPG_LOG(2, "[%s:%d] %s Out: Msg=%d, Status=%d, ImageId=%d\n", result, status, *pbyId);
    return result;
}

int32_t jpgCompensateIJLOutput(const uint8_t* pSrc, int32_t nSampling, uint8_t* pDes, int32_t lBitsPerPixel,
                               int32_t lWidth, int32_t lHeight, int32_t lSrcBytesPerLine, int32_t lDesBytesPerLine,
                               int32_t* plStatus)
{
    JPG_LOG(4, "[%s:%d] %s In: nSampling=%d, lWidth=%d, lHeight=%d\n", nSampling, lWidth, lHeight);
    if (!plStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value.\n");
        return JPG_ERR_BAD_VALUE;
    }
    // No lines is a success and is tested before the pointers, which may be null in that case.
    if (lHeight < 1) {
        *plStatus = JPG_STATUS_NONE;
        return JPG_OK;
    }
    if (!pSrc || !pDes) {
        return Fail(plStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    if (lBitsPerPixel != 1 && lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        JPG_LOG(1, "[%s:%d] %s Error!!Unsupported.\n");
        return Fail(plStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_DEPTH);
    }
    // Rounds up to whole bytes for 1-bit images: 10 pixels take 2 bytes.
    const int64_t lineBytes = (int64_t{lWidth} * lBitsPerPixel + 7) / 8;
    if (lWidth < 1 || lSrcBytesPerLine < lineBytes || lDesBytesPerLine < lineBytes) {
        return Fail(plStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    // With the same buffer there is nothing to copy. Separate buffers must not overlap, since the
    // lines are copied with memcpy.
    if (pSrc != pDes) {
        for (int32_t y = 0; y < lHeight; ++y) {
            std::memcpy(pDes + int64_t{y} * lDesBytesPerLine, pSrc + int64_t{y} * lSrcBytesPerLine,
                        static_cast<size_t>(lineBytes));
        }
    }
    // Images of 1 or 8 bits are copied but not smoothed.
    if (lBitsPerPixel == 24 || lBitsPerPixel == 32) {
        const int32_t bytes = lBitsPerPixel / 8;
        for (int32_t y = 0; y + 2 < lHeight; ++y) {
            int32_t ref;
            if (y % 8 == 3) {
                ref = y - 1;
            } else if (y % 8 == 4) {
                ref = std::min(y + 1, lHeight - 1);
            } else {
                continue;
            }
            uint8_t* row = pDes + int64_t{y} * lDesBytesPerLine;
            const uint8_t* refRow = pDes + int64_t{ref} * lDesBytesPerLine;
            for (int32_t x = 0; x < lWidth; ++x) {
                uint8_t* px = row + int64_t{x} * bytes;
                const uint8_t* rp = refRow + int64_t{x} * bytes;
                // One channel above 112 is enough to leave the pixel as it is.
                if (px[0] > 112 || px[1] > 112 || px[2] > 112) {
                    continue;
                }
                const int d0 = std::abs(px[0] - rp[0]);
                const int d1 = std::abs(px[1] - rp[1]);
                const int d2 = std::abs(px[2] - rp[2]);
                // Nearly equal pixels take the reference value; slightly different ones meet
                // halfway, rounded up. With 50, 60, 70 against 53, 61, 72 the differences 3, 1, 2
                // add up to 6, so the pixel becomes 52, 61, 71. Differences of 4, 4, 1 add up to 9
                // and change nothing, which preserves real edges.
                if (d0 <= 2 && d1 <= 2 && d2 <= 2) {
                    px[0] = rp[0];
                    px[1] = rp[1];
                    px[2] = rp[2];
                } else if (d0 <= 4 && d1 <= 4 && d2 <= 4 && d0 + d1 + d2 <= 8) {
                    px[0] = static_cast<uint8_t>((px[0] + rp[0] + 1) / 2);
                    px[1] = static_cast<uint8_t>((px[1] + rp[1] + 1) / 2);
                    px[2] = static_cast<uint8_t>((px[2] + rp[2] + 1) / 2);
                }
            }
        }
    }
    *plStatus = JPG_STATUS_NONE;
    return JPG_OK;
}

// Converts a whole page, raw or JPEG, to raw lines or to one JPEG. The input is checked and
// wrapped in a LineSource, the output is prepared, and SecondPass moves the lines in chunks. *pDes
// must be null on entry; on success it holds a buffer that the caller frees with FreeMemory.
int32_t JPGIJLJpegCrop(int32_t lBitsPerPixel, uint32_t ulJpegSizeSrc, int32_t lDoCrop, int32_t lDoInputJpeg,
                       const uint8_t* pSrc, int32_t lChannelSeq, int32_t lSrcWidth, int32_t lSrcHeight,
                       int32_t lSrcBytesPerLine, int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                       int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes, int32_t lDesRGBChannelSeq,
                       int32_t* plDesWidth, int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: lNumThreads=%d\n", 1);
    JPG_LOG(2,
            "[%s:%d] %s In: lBitsPerPixel=%d, ulJpegSizeSrc=%u, lDoCrop=%d, lDoInputJpeg=%d, pSrc=%p, "
            "lChannelSeq=%d, lSrcWidth=%d, lSrcHeight=%d, lSrcBytesPerLine=%d, lXResolution=%d, lYResolution=%d, "
            "lDoOutputJpeg=%d, lQuality=%d, lDesRGBChannelSeq=%d\n",
            lBitsPerPixel, ulJpegSizeSrc, lDoCrop, lDoInputJpeg, static_cast<const void*>(pSrc), lChannelSeq,
            lSrcWidth, lSrcHeight, lSrcBytesPerLine, lXResolution, lYResolution, lDoOutputJpeg, lQuality,
            lDesRGBChannelSeq);
    if (!pStatus) {
        JPG_LOG(1, "[%s:%d] %s Error!!Intel Jpeg failed: Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE,
                JPG_STATUS_NULL_POINTER);
        return JPG_ERR_BAD_VALUE;
    }
    auto fail = [&](int32_t result, int32_t status) {
        JPG_LOG(1, "[%s:%d] %s Error!!Intel Jpeg failed: Out=%d, Status=%d\n", result, status);
        return Fail(pStatus, result, status);
    };
    if (!pSrc || !pDes || !pulJpegSizeDes || !plDesWidth || !plDesHeight || !plDesBytesPerLine) {
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    if (*pDes) {
        return fail(JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    *pulJpegSizeDes = 0;
    *plDesWidth = 0;
    *plDesHeight = 0;
    *plDesBytesPerLine = 0;

    // Declared before source, which keeps a pointer to it. Its destructor, like that of the
    // encoder below, cleans up on each of the early returns.
    StripDecoder decoder;
    LineSource source;
    int32_t bits = lBitsPerPixel;
    int32_t inSeq = lChannelSeq;
    int32_t width = lSrcWidth;
    int32_t height = lSrcHeight;
    int32_t xres = lXResolution;
    int32_t yres = lYResolution;
    if (lDoInputJpeg) {
        if (ulJpegSizeSrc == 0) {
            return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
        const int32_t result = decoder.Open(pSrc, ulJpegSizeSrc, pStatus);
        if (result < 0) {
            return result;
        }
        // For JPEG input the file's own depth, size and resolution replace the caller's values.
        // The decoder delivers gray or packed R, G, B, hence sequence 0 or 1.
        bits = decoder.Channels() * 8;
        width = decoder.Width();
        height = decoder.Height();
        xres = decoder.XResolution();
        yres = decoder.YResolution();
        inSeq = bits == 8 ? 0 : 1;
        if (width > 65535 || height > 65535) {
            JPG_LOG(1, "[%s:%d] %s Error!!Not supported mode: nBitsPerPixel=%d\n", bits);
            return fail(JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
        }
        source.jpeg = &decoder;
    } else {
        if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
            JPG_LOG(1, "[%s:%d] %s Error!!Intel IJL unsupported: Out=%d, Status=%d\n", JPG_ERR_UNSUPPORTED,
                    JPG_STATUS_BAD_DEPTH);
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_DEPTH);
        }
        if (lSrcWidth < 1 || lSrcHeight < 1 || int64_t{lSrcBytesPerLine} < int64_t{lBitsPerPixel} * lSrcWidth / 8 ||
            int64_t{lSrcBytesPerLine} < (int64_t{lBitsPerPixel} * lSrcWidth + 7) / 8) {
            return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
        source.raw = pSrc;
        source.rawStride = lSrcBytesPerLine;
    }
    const int32_t inBytes = bits / 8;
    // Applies to JPEG output only; raw output may be higher. The width of a JPEG is checked in
    // Start.
    if (lDoOutputJpeg && height > kIJLMaxDimension) {
        JPG_LOG(1, "[%s:%d] %s Error!!Too many lines for Jpeg output: nHeight=%d\n", height);
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }

    RawTarget raw;
    ChunkEncoder encoder;
    int32_t outBytes = inBytes;
    int32_t outSeq = inSeq;
    int32_t checkPos[4] = {};
    // Only the verdict is used: an impossible input layout is refused before any output memory is
    // taken.
    if (!ColourPositions(inBytes, inSeq, checkPos)) {
        return fail(JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
    }
    int32_t result = JPG_OK;
    if (lDoOutputJpeg) {
        result = encoder.Start(bits, inSeq, width, height, xres, yres, lQuality, pStatus);
        if (result < 0) {
            return fail(result, *pStatus);
        }
    } else {
        if (!CropOutputLayout(inBytes, lDesRGBChannelSeq, &outBytes, &outSeq) ||
            !PrepareRaw(raw, inBytes, inSeq, outBytes, outSeq)) {
            return fail(JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
        }
        // Raw output lines carry no padding: 1000 pixels of 4 bytes take 4000 bytes, so 1000 lines
        // need 4000000.
        raw.bytesPerLine = int64_t{width} * outBytes;
        const int64_t size = raw.bytesPerLine * height;
        raw.data = FitsAllocation(size) ? static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(size)))
                                        : nullptr;
        if (!raw.data) {
            JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                    static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)));
            return fail(JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        if (jpgDebugCheckBuffers()) {
            JPG_LOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
            // Writes the whole buffer once, so that a bad one shows up here and not in the middle
            // of the conversion.
            std::memset(raw.data, 0, static_cast<size_t>(size));
        }
    }
    *pStatus = JPG_STATUS_NONE;
    if (lDoInputJpeg) {
        result = decoder.AllocateWindow(pStatus);
    }
    if (result == JPG_OK) {
        // Exactly one of the two targets is passed. Damaged JPEG input can leave a status other
        // than none although the result is JPG_OK, and the caller receives it.
        result = SecondPass(source, 0, height, width, lDoOutputJpeg ? nullptr : &raw, lDoOutputJpeg ? &encoder : nullptr,
                            pStatus);
    }
    if (result == JPG_OK && lDoOutputJpeg) {
        result = encoder.Finish(pDes, pulJpegSizeDes, pStatus);
    }
    if (result < 0) {
        // The raw buffer has no owner object and is freed by hand; a partly built JFIF goes with
        // the encoder. *pDes is still null here, as it is set only on success.
        FreeMemory(raw.data);
        *pulJpegSizeDes = 0;
        JPG_LOG(1, "[%s:%d] %s Error!!Intel Jpeg failed: Out=%d, Status=%d\n", result, *pStatus);
        return result;
    }
    *plDesWidth = width;
    *plDesHeight = height;
    if (lDoOutputJpeg) {
        *plDesBytesPerLine = 0;
    } else {
        *pDes = raw.data;
        *plDesBytesPerLine = static_cast<int32_t>(raw.bytesPerLine);
    }
    JPG_LOG(2, "[%s:%d] %s Out: lDesWidth=%d, lDesHeight=%d, lDesBytesPerLine=%d, ulJpegSizeDes=%u, Status=%d\n",
            *plDesWidth, *plDesHeight, *plDesBytesPerLine, *pulJpegSizeDes, *pStatus);
    return JPG_OK;
}

// Delivers the next strip of a page on each call and keeps its place in pJPGCrop->nNowPosOfImage.
// The page is a linked list of nodes with nLines lines each, raw or as a JPEG of its own. Callers
// repeat the call while the status is JPG_STATUS_MORE_STRIPS, each time with *pDes null.
int32_t JPGIJLJpegCropStrip(int32_t lLineLimit, int32_t lDoCrop, int32_t lDoInputJpeg, JPGCrop* pJPGCrop,
                            int32_t lDoOutputJpeg, int32_t lQuality, uint8_t** pDes, uint32_t* pulJpegSizeDes,
                            int32_t lDesRGBChannelSeq, int32_t* plDesStripHeight, int32_t* plDesWidth,
                            int32_t* plDesHeight, int32_t* plDesBytesPerLine, int32_t* pStatus)
{
    JPG_LOG(2, "[%s:%d] %s In: lNumThreads=%d\n", 1);
    JPG_LOG(2,
            "[%s:%d] %s In: lLineLimit=%d, lDoCrop=%d, lDoInputJpeg=%d, pJPGCrop=%p, lDoOutputJpeg=%d, lQuality=%d, "
            "lDesRGBChannelSeq=%d\n",
            lLineLimit, lDoCrop, lDoInputJpeg, static_cast<void*>(pJPGCrop), lDoOutputJpeg, lQuality,
            lDesRGBChannelSeq);
    auto fail = [&](int32_t result, int32_t status) {
        JPG_LOG(1, "[%s:%d] %s Error!!Intel IJL failed: Out=%d, Status=%d\n", result, status);
        return Fail(pStatus, result, status);
    };
    auto unsupported = [&](int32_t result, int32_t status) {
        JPG_LOG(1, "[%s:%d] %s Error!!Intel IJL unsupported: Out=%d, Status=%d\n", result, status);
        return Fail(pStatus, result, status);
    };
    int32_t limit = lLineLimit;
    // For raw output a limit below 1 means no limit, kept as 0. JPEG output always has one, so
    // values out of range become kIJLMaxDimension, as too large ones do for raw output.
    if (!lDoOutputJpeg && limit < 1) {
        limit = 0;
    } else if (limit < 1 || limit > kIJLMaxDimension) {
        limit = kIJLMaxDimension;
    }
    if (!pJPGCrop || !pStatus) {
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    JPGCrop& crop = *pJPGCrop;
    const int32_t inBytes = crop.nChannels;
    const int32_t inBits = crop.nChannels * crop.nDepth;
    const int32_t inSeq = crop.nChannelSeq;
    const bool wide = lDesRGBChannelSeq == 2 || lDesRGBChannelSeq == 4 || lDesRGBChannelSeq == 5;
    // Only sequences 2, 4 and 5 change the pixel size of colour input, to 4 bytes; otherwise it
    // stays as it is, so 4-byte input remains 4 bytes with sequence 1 or 3. Gray stays 1 byte.
    const int32_t outBytes = inBytes > 1 && wide ? 4 : inBytes;
    const int32_t outSeq = inBytes == 1 ? 0 : lDesRGBChannelSeq;
    if (lDoOutputJpeg) {
        // Every strip but the last is whole MCU rows, as the own codec's strips are.
        const int32_t mcuHeight = McuHeight(inBytes == 1, SubsamplingOf(lQuality));
        // Rounds down, but not below one MCU row: with MCUs 16 lines high, 100 becomes 96 and 10
        // becomes 16.
        limit = std::max(limit / mcuHeight * mcuHeight, mcuHeight);
    }

    // A position below 1 marks the start of a page, and the output range is set to the whole
    // image. Later calls rely on these fields, so they must not be changed between strips.
    if (crop.nNowPosOfImage < 1) {
        crop.nOutTop = 0;
        crop.nOutLeft = 0;
        crop.nOutRight = crop.nImageWidth;
        crop.nOutBottom = crop.nImageHeight;
        crop.nOutWidth = crop.nImageWidth;
        crop.nOutHeight = crop.nImageHeight;
        crop.nOutBytesPerLine = outBytes * crop.nImageWidth;
    }
    // The page is already done: the call succeeds with a strip height of 0. This comes before the
    // checks of the output pointers, so such a call needs none of them.
    if (crop.nNowPosOfImage >= crop.nOutBottom) {
        crop.nNowPosOfImage = crop.nImageHeight;
        if (plDesStripHeight) {
            *plDesStripHeight = 0;
        }
        *pStatus = JPG_STATUS_NONE;
        return JPG_OK;
    }
    if (!crop.pFirst || !pDes || !plDesStripHeight || !plDesWidth || !plDesHeight || !crop.pFirst->pMemory ||
        crop.pFirst->nImageSize < 1) {
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    if (*pDes) {
        return fail(JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    *plDesStripHeight = 0;
    if (!lDoInputJpeg) {
        if (inBits != 8 && inBits != 24 && inBits != 32) {
            return unsupported(JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_DEPTH);
        }
        if (crop.nImageWidth < 1 || crop.nImageHeight < 1 ||
            int64_t{crop.nImageWidthStep} < int64_t{crop.nImageWidth} * inBytes) {
            return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
    }
    // The pointer required depends on the output: the JFIF size for JPEG, the bytes per line for
    // raw lines. The other one may be null.
    if (lDoOutputJpeg ? !pulJpegSizeDes : !plDesBytesPerLine) {
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    RawTarget raw;
    if (!lDoOutputJpeg && !PrepareRaw(raw, inBytes, inSeq, outBytes, outSeq)) {
        return unsupported(JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
    }

    JPG_LOG(3, "[%s:%d] %s [Output Range]Calculate the image range.\n");
    const int32_t entryPos = crop.nNowPosOfImage;
    int32_t nodeStart = 0;
    JPGCropNode* node = crop.pFirst;
    // Finds the node holding the current line. With two nodes of 100 lines, position 150 skips the
    // first and stops at the second with nodeStart 100. If the list ends first, the page has fewer
    // lines than the position calls for.
    while (node && nodeStart + node->nLines <= crop.nNowPosOfImage) {
        nodeStart += node->nLines;
        node = node->pNext;
    }
    if (!node) {
        return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    const int32_t start = std::max(crop.nNowPosOfImage, crop.nOutTop);
    int32_t end = std::min(nodeStart + node->nLines, crop.nOutBottom);
    if (limit > 0) {
        end = std::min(end, start + limit);
    }
    int32_t stripHeight = end - start;
    JPG_LOG(3, "[%s:%d] %s Processing range Y, nPosYNow=%d, nDesStripHeight=%d\n", start, stripHeight);
    // An empty range counts as the end of the page, not as an error.
    if (stripHeight <= 0) {
        crop.nNowPosOfImage = crop.nImageHeight;
        *pStatus = JPG_STATUS_NONE;
        return JPG_OK;
    }

    StripDecoder decoder;
    LineSource source;
    const int32_t width = crop.nOutWidth;
    if (lDoInputJpeg) {
        // The node's JPEG is opened afresh on each call. When several strips come from one node,
        // Get decodes the earlier lines again and discards them. The JPEG must match the page in
        // width and channels and have at least nLines lines.
        int32_t result = decoder.Open(node->pMemory, static_cast<uint32_t>(node->nImageSize), pStatus);
        if (result == JPG_OK && (decoder.Width() != crop.nImageWidth || decoder.Height() < node->nLines ||
                                 decoder.Channels() != inBytes)) {
            result = Fail(pStatus, JPG_ERR_FAILED, JPG_STATUS_FAILED);
        }
        if (result == JPG_OK) {
            result = decoder.AllocateWindow(pStatus);
        }
        if (result < 0) {
            return fail(result, *pStatus);
        }
        source.jpeg = &decoder;
    } else {
        source.raw = node->pMemory;
        source.rawStride = crop.nImageWidthStep;
        // The node's memory must hold all of its lines, since LineSource does not check raw reads.
        if (int64_t{crop.nImageWidthStep} * node->nLines > node->nImageSize) {
            return fail(JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
    }

    ChunkEncoder encoder;
    if (lDoOutputJpeg) {
        // Each strip becomes a complete JFIF with its own height; the strips are not joined.
        const int32_t result =
            encoder.Start(inBits, inSeq, width, stripHeight, crop.nResolutionX, crop.nResolutionY, lQuality, pStatus);
        if (result < 0) {
            return fail(result, *pStatus);
        }
    } else {
        raw.bytesPerLine = crop.nOutBytesPerLine;
        const int32_t original = stripHeight;
        constexpr int64_t kTryLimit = 33554432;
        for (;;) {
            const int64_t size = (int64_t{stripHeight} + 16) * raw.bytesPerLine;
            if (size <= kTryLimit) {
                raw.data = static_cast<uint8_t*>(AllocateMemory(static_cast<uint32_t>(size)));
            }
            if (raw.data) {
                break;
            }
            // The rounding applies to the end line of the page, not to the height, so the next
            // strip starts at a multiple of 16.
            const int32_t lowered = (start + stripHeight - 512) / 16 * 16;
            if (lowered <= start + 2048) {
                raw.data = FitsAllocation(size) ? static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(size)))
                                                : nullptr;
                break;
            }
            stripHeight = lowered - start;
        }
        if (!raw.data) {
            JPG_LOG(1, "[%s:%d] %s Error!!Memory allocated failed, size=%u\n",
                    static_cast<uint32_t>(std::min<int64_t>((int64_t{stripHeight} + 16) * raw.bytesPerLine, UINT32_MAX)));
            return fail(JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        // The caller learns of the smaller strip through *plDesStripHeight, and the lines left out
        // follow with the next call.
        if (stripHeight != original) {
            JPG_LOG(1,
                    "[%s:%d] %s Warning!! Change output image size. Because of memory allocated failed!! "
                    "nDesStripHeight Org=%d, Final=%d\n",
                    original, stripHeight);
        }
        if (jpgDebugCheckBuffers()) {
            JPG_LOG(9, "[%s:%d] %s Check if pDes buffer was valid.\n");
            std::memset(raw.data, 0, static_cast<size_t>((int64_t{stripHeight} + 16) * raw.bytesPerLine));
        }
    }

    JPG_LOG(3, "[%s:%d] %s Send output image...\n");
    JPG_LOG(3, "[%s:%d] %s Read input strip image, nPosY=%d, nStripLines=%d\n", start - nodeStart, stripHeight);
    *pStatus = JPG_STATUS_NONE;
    // Lines are counted from the start of the node here, not from the top of the page.
    int32_t result = SecondPass(source, start - nodeStart, stripHeight, width, lDoOutputJpeg ? nullptr : &raw,
                                lDoOutputJpeg ? &encoder : nullptr, pStatus);
    if (result == JPG_OK && lDoOutputJpeg) {
        JPG_LOG(3, "[%s:%d] %s Save output with Jpeg image. Send output image...\n");
        result = encoder.Finish(pDes, pulJpegSizeDes, pStatus);
    }
    if (result < 0) {
        FreeMemory(raw.data);
        // Puts the position back, so that a repeated call tries the same strip again.
        crop.nNowPosOfImage = entryPos;
        if (pulJpegSizeDes) {
            *pulJpegSizeDes = 0;
        }
        return fail(result, *pStatus);
    }
    const int32_t status = *pStatus;
    crop.nNowPosOfImage = start + stripHeight;
    // Lines remain, so the status asks for another call.
    if (crop.nNowPosOfImage < crop.nOutBottom) {
        *pStatus = JPG_STATUS_MORE_STRIPS;
    } else {
        // After the last strip the position moves to the image height, and the status left by the
        // conversion is returned.
        crop.nNowPosOfImage = crop.nImageHeight;
        *pStatus = status;
    }
    JPG_LOG(3, "[%s:%d] %s Send output image finished...nNowPosOfImage=%d\n", crop.nNowPosOfImage);
    *plDesStripHeight = stripHeight;
    *plDesWidth = width;
    *plDesHeight = crop.nOutHeight;
    if (lDoOutputJpeg) {
        if (plDesBytesPerLine) {
            *plDesBytesPerLine = 0;
        }
    } else {
        *pDes = raw.data;
        *plDesBytesPerLine = static_cast<int32_t>(raw.bytesPerLine);
        if (pulJpegSizeDes) {
            *pulJpegSizeDes = 0;
        }
    }
    return JPG_OK;
}

// Null removes the hook. The release store pairs with the acquire load in Injected, so data
// prepared before this call is visible to the hook on other threads.
void jpgSetIJLFault(JpgIJLFault hook) { g_fault.store(hook, std::memory_order_release); }
