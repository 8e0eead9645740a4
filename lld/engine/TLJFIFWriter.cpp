// The JFIF writer: appends the page's JPEG data behind a head room, joins strips with restart
// markers and writes the header backwards into the head room when the file is finished.
#include "lld/engine/TLJFIFWriter.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "lld/device/ByteOrder.h"
#include "lld/device/Log.h"
#include "lld/jpeg/JPGInfoSettings.h"
#include "platform/clock/Clock.h"

#define JFIF_LOG(format, ...) \
    LogPrintf(1, "[%s:%d] %s " format, "TLJFIFWriter", __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kMaxBuffer = 0x7FFFFFFF;
// A complete input's EOI is looked for in its last bytes only; the header walk of the first
// input covers its first bytes only.
constexpr int32_t kEOISearch = 258;
constexpr int32_t kHeaderWalkLimit = 1020;
constexpr int kAllocationRetries = 98;
constexpr uint32_t kAllocationRetryMs = 10;

// The comment of every file written: a neutral banner.
constexpr char kComment[] = "Baseline JFIF assembled by the scan engine from the JPEG page data";
static_assert(sizeof(kComment) - 1 == 66);

// Luminance values above these (natural order) would cost more detail than the device's pages show.
constexpr uint8_t kLumaCap[64] = {
    48, 50, 54,  60,  68,  76,  84,  96,  50, 54,  60,  68,  76,  84,  96,  104,
    54, 60, 68,  76,  84,  104, 104, 104, 60, 68,  76,  84,  104, 112, 112, 112,
    68, 76, 84,  104, 120, 120, 120, 120, 76, 84,  104, 120, 120, 120, 128, 128,
    84, 104, 104, 112, 120, 128, 128, 128, 96, 104, 104, 112, 120, 128, 128, 128,
};

std::mutex gHookMutex;
std::function<bool(size_t)> gAllocationFailHook;  // guarded by gHookMutex

bool HookFails(size_t bytes)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    return gAllocationFailHook && gAllocationFailHook(bytes);
}

// Memory may be short for a moment while the job's pipes hold most of it: wait and try again.
uint8_t* AllocateWithRetry(size_t bytes)
{
    for (int attempt = 0; attempt <= kAllocationRetries; ++attempt) {
        if (attempt > 0) {
            platform::clock::SleepMs(kAllocationRetryMs);
        }
        if (!HookFails(bytes)) {
            if (void* p = std::malloc(bytes)) {
                return static_cast<uint8_t*>(p);
            }
        }
    }
    return nullptr;
}

bool EndsWithEOI(const uint8_t* p, int64_t length) { return length >= 2 && p[length - 2] == 0xFF && p[length - 1] == 0xD9; }

bool IsCompleteFile(const uint8_t* data, int32_t size)
{
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Length of a complete input cut after the last EOI of its tail; the whole length without one.
int32_t CutAfterLastEOI(const uint8_t* data, int32_t size)
{
    const int32_t stop = size > kEOISearch ? size - kEOISearch : 0;
    for (int32_t i = size - 2; i >= stop; --i) {
        if (data[i] == 0xFF && data[i + 1] == 0xD9) {
            return i + 2;
        }
    }
    return size;
}

// One marker segment of a complete input, found by the walk.
struct Segment {
    int32_t pos;     // offset of its FF
    uint8_t marker;
    int32_t length;  // bytes of the whole segment with its marker
};

// Walks the marker segments behind the SOI without ever reading past `size`. Each segment with a
// length that lies wholly inside the data is handed to `visit`, which returns false to stop.
// Returns the offset where the walk ended: behind the last visited segment, or at a byte that does
// not begin a whole segment (a standalone marker, a damaged length, the end of the data).
template <class Visit>
int32_t WalkSegments(const uint8_t* data, int32_t size, int32_t limit, Visit&& visit)
{
    int32_t pos = 2;
    while (pos < limit && pos + 4 <= size && data[pos] == 0xFF) {
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
            break;  // no length follows these markers; a header has none of them
        }
        const int32_t length = static_cast<int32_t>(LoadBE16(data + pos + 2));
        if (length < 2 || int64_t{pos} + 2 + length > size) {
            break;
        }
        const Segment segment{pos, marker, 2 + length};
        pos += 2 + length;
        if (!visit(segment)) {
            break;
        }
    }
    return pos;
}

// What the first input, a complete file, hands the header: found while it is copied.
struct FirstFileInfo {
    bool sawFrame = false;
    int32_t bitPerPixel = 0;
    int32_t sampling = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t heightPos = 0;
    int32_t driNumPos = 0;
    bool adobe = false;
    int32_t adobeTransform = 0;
};

// Copies the first input to `out` (buffer position `base`) without its APP0, APP1, APP14 and COM
// segments. The SOI stays, so the collected data is a JPEG file of its own until it is finished.
// Returns the bytes written (at most `size`).
int32_t CopyFirstFile(const uint8_t* data, int32_t size, uint8_t* out, int32_t base, FirstFileInfo& info)
{
    int32_t w = 0;
    out[w++] = 0xFF;
    out[w++] = 0xD8;
    bool sawScan = false;
    const int32_t end = WalkSegments(data, size, kHeaderWalkLimit, [&](const Segment& s) {
        const uint8_t* seg = data + s.pos;
        bool keep = true;
        switch (s.marker) {
        case 0xC0:
            // FF C0, length, precision, height, width, components, then 3 bytes per component.
            if (s.length >= 10) {
                info.sawFrame = true;
                info.bitPerPixel = seg[4] * seg[9];
                info.height = static_cast<int32_t>(LoadBE16(seg + 5));
                info.width = static_cast<int32_t>(LoadBE16(seg + 7));
                info.heightPos = base + w + 5;
                info.sampling = 0;
                if (info.bitPerPixel == 24 && s.length >= 13) {
                    switch (seg[11]) {
                    case 0x21: info.sampling = 1; break;
                    case 0x12: info.sampling = 2; break;
                    case 0x22: info.sampling = 3; break;
                    default: info.sampling = 0; break;
                    }
                }
            }
            break;
        case 0xDD:
            if (s.length >= 6) {
                info.driNumPos = base + w + 4;
            }
            break;
        case 0xEE:
            info.adobe = true;
            // "Adobe", version, two flag words, then the colour transform.
            info.adobeTransform = s.length >= 16 ? seg[15] : 0;
            keep = false;
            break;
        case 0xE0:
        case 0xE1:
        case 0xFE:
            keep = false;
            break;
        case 0xDA:
            sawScan = true;
            break;
        default:
            break;
        }
        if (keep) {
            std::memcpy(out + w, seg, static_cast<size_t>(s.length));
            w += s.length;
        }
        return !sawScan;
    });
    std::memcpy(out + w, data + end, static_cast<size_t>(size - end));
    return w + (size - end);
}

// The entropy-coded data of a later complete input and its frame height (0 without SOF0).
struct StripFile {
    int32_t start = 0;
    int32_t end = 0;
    int32_t frameHeight = 0;
};

bool FindStripData(const uint8_t* data, int32_t size, StripFile& strip)
{
    bool sawScan = false;
    const int32_t end = WalkSegments(data, size, size, [&](const Segment& s) {
        if (s.marker == 0xC0 && s.length >= 7) {
            strip.frameHeight = static_cast<int32_t>(LoadBE16(data + s.pos + 5));
        }
        sawScan = s.marker == 0xDA;
        return !sawScan;
    });
    if (!sawScan) {
        return false;
    }
    strip.start = end;
    strip.end = CutAfterLastEOI(data, size);
    if (strip.end < strip.start) {
        strip.end = strip.start;
    }
    return true;
}

int64_t FirstBufferSize(const TLJFIFContext& c, int32_t dataSize)
{
    if (dataSize <= 0) {
        return int64_t{dataSize} + 6 * kMiB;
    }
    const int64_t h = (c.nHeight < 32 || c.nHeight > 65535) ? 2048 : c.nHeight;
    const int64_t blocks = ((int64_t{c.nWidth} + 7) / 8) * ((h + 7) / 8);
    int64_t l = int64_t{dataSize} * (blocks / 135000 + 1);
    if (c.nWidth < 1) {
        l *= 8;
    }
    return (l < 2 * kMiB || l > 0x7FDFFFFF) ? 4 * kMiB : l + 2 * kMiB;
}

int32_t AllocateFirstBuffer(TLJFIFContext& c, int32_t dataSize)
{
    const int64_t bytes = FirstBufferSize(c, dataSize);
    uint8_t* buffer = AllocateWithRetry(static_cast<size_t>(bytes));
    if (!buffer) {
        JFIF_LOG("Error!! Low memory!");
        return kTLJFIFLowMemory;
    }
    c.in.pJFIFMem = buffer;
    c.pJFIF = buffer;
    c.nJFIFMemSize = static_cast<int32_t>(bytes);
    return kTLJFIFOk;
}

// Makes room for `needed` bytes of file data, keeping what was collected.
int32_t EnsureRoom(TLJFIFContext& c, int64_t needed)
{
    if (needed <= c.nJFIFMemSize) {
        return kTLJFIFOk;
    }
    if (!c.in.pJFIFMem) {
        JFIF_LOG("Error!! Wrong calling sequence.");
        return kTLJFIFWrongSequence;
    }
    if (needed > kMaxBuffer) {
        JFIF_LOG("Error!! Low memory!");
        return kTLJFIFLowMemory;
    }
    // Grow by the shortfall and 1 MiB more, so that the next strips need no copy; near the 2 GiB
    // limit by 2 MiB, and never to less than the data needs.
    int64_t bytes = needed + kMiB;
    if (bytes > kMaxBuffer) {
        bytes = int64_t{c.nJFIFMemSize} + 2 * kMiB;
    }
    if (bytes < needed || bytes > kMaxBuffer) {
        bytes = needed;
    }
    uint8_t* grown = AllocateWithRetry(static_cast<size_t>(bytes));
    if (!grown) {
        JFIF_LOG("Error!! Low memory!");
        return kTLJFIFLowMemory;
    }
    std::memcpy(grown, c.in.pJFIFMem, static_cast<size_t>(c.nJFIFSize));
    std::free(c.in.pJFIFMem);
    c.in.pJFIFMem = grown;
    c.pJFIF = grown;
    c.nJFIFMemSize = static_cast<int32_t>(bytes);
    return kTLJFIFOk;
}

int32_t Append(TLJFIFContext& c, const uint8_t* data, int32_t size)
{
    const bool first = c.nJFIFSize == 0;
    const bool complete = IsCompleteFile(data, size);
    const uint8_t* bytes = data;
    int32_t length = size;
    StripFile strip;
    if (complete && first) {
        length = CutAfterLastEOI(data, size);
    } else if (complete) {
        if (!FindStripData(data, size, strip)) {
            JFIF_LOG("Error!! Wrong parameters.");
            return kTLJFIFWrongParameters;
        }
        bytes = data + strip.start;
        length = strip.end - strip.start;
    }

    const int64_t base = first ? kTLJFIFHeadRoom : c.nJFIFSize;
    const int32_t ret = EnsureRoom(c, base + length + 2);
    if (ret != kTLJFIFOk) {
        return ret;
    }

    uint8_t* out = c.pJFIF;
    int32_t written = 0;
    if (first) {
        std::memset(out, 0, kTLJFIFHeadRoom);
        c.nJFIFSize = kTLJFIFHeadRoom;
        if (complete) {
            FirstFileInfo info;
            written = CopyFirstFile(bytes, length, out + kTLJFIFHeadRoom, kTLJFIFHeadRoom, info);
            c.in.nHasHeader = 1;
            if (info.sawFrame) {
                c.nBitPerPixel = info.bitPerPixel;
                c.nSampling = info.sampling;
                c.nWidth = info.width;
                c.nHeightStrip = info.height;
                if (c.nDRI == 0) {
                    c.nHeight = info.height;
                }
                c.in.nHeightPos = info.heightPos;
            }
            c.in.nDRINumPos = info.driNumPos;
            if (info.adobe) {
                c.nAdobe = 1;
                c.in.nAdobeTransform = info.adobeTransform;
            }
        }
    } else if (EndsWithEOI(out + kTLJFIFHeadRoom, c.nJFIFSize - kTLJFIFHeadRoom)) {
        // The previous input's EOI becomes the restart marker in front of this one.
        if (c.in.nRSTCount > 0 && c.nDRI != 0) {
            out[c.nJFIFSize - 1] = static_cast<uint8_t>(0xD0 + ((c.in.nRSTCount - 1) % 8 + 8) % 8);
        } else {
            c.nJFIFSize -= 2;
        }
    }
    if (!(first && complete)) {
        std::memcpy(out + c.nJFIFSize, bytes, static_cast<size_t>(length));
        written = length;
    }
    c.nJFIFSize += written;
    if (!EndsWithEOI(out + c.nJFIFSize - written, written)) {
        out[c.nJFIFSize++] = 0xFF;
        out[c.nJFIFSize++] = 0xD9;
    }
    if (complete && !first && strip.frameHeight > 0) {
        int64_t height = strip.frameHeight + int64_t{c.in.nRSTCount} * c.nHeightStrip;
        if (height > kMaxBuffer) {
            height = kMaxBuffer;
        }
        if (height > c.nHeight) {
            c.nHeight = static_cast<int32_t>(height);
        }
    }
    if (c.nDRI != 0) {
        ++c.in.nRSTCount;
    }
    return kTLJFIFOk;
}

// Builds header segments front to back in a fixed area.
class HeaderBuilder {
public:
    void Byte(uint8_t b) { data_[size_++] = b; }
    void Word(uint32_t w)
    {
        WriteWordBE(static_cast<uint16_t>(w), data_ + size_);
        size_ += 2;
    }
    void Bytes(const void* p, int32_t n)
    {
        std::memcpy(data_ + size_, p, static_cast<size_t>(n));
        size_ += n;
    }
    // A marker with its length word for `payload` bytes.
    void Segment(uint8_t marker, int32_t payload)
    {
        Byte(0xFF);
        Byte(marker);
        Word(static_cast<uint32_t>(payload + 2));
    }
    const uint8_t* data() const { return data_; }
    int32_t size() const { return size_; }

private:
    // The largest header (24 bits with both tables, DRI) has 699 bytes.
    uint8_t data_[kTLJFIFHeadRoom];
    int32_t size_ = 0;
};

void PutStart(HeaderBuilder& h, const TLJFIFContext& c)
{
    h.Byte(0xFF);
    h.Byte(0xD8);
    if (c.nAdobe) {
        h.Segment(0xEE, 12);
        h.Bytes("Adobe", 5);
        const uint8_t rest[7] = {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c.in.nAdobeTransform)};
        h.Bytes(rest, 7);
    } else {
        h.Segment(0xE0, 14);
        h.Bytes("JFIF", 5);
        h.Byte(1);
        h.Byte(0);
        h.Byte(1);
        h.Word(static_cast<uint32_t>(c.nResolutionX));
        h.Word(static_cast<uint32_t>(c.nResolutionY));
        h.Byte(0);
        h.Byte(0);
    }
    h.Segment(0xFE, 66);
    h.Bytes(kComment, 66);
}

void PutDRI(HeaderBuilder& h, int32_t interval)
{
    h.Segment(0xDD, 2);
    h.Word(static_cast<uint32_t>(interval));
}

void PutQuant(HeaderBuilder& h, uint8_t slot, const uint8_t* table, bool zigzag)
{
    h.Segment(0xDB, 65);
    h.Byte(slot);
    for (int k = 0; k < 64; ++k) {
        h.Byte(zigzag ? table[k] : table[jpgZigZagOrder[k]]);
    }
}

void PutHuffman(HeaderBuilder& h, uint8_t classSlot, const JPGStdHuffman& table)
{
    h.Segment(0xC4, 17 + table.lCount);
    h.Byte(classSlot);
    h.Bytes(table.pBits, 16);
    h.Bytes(table.pHuffVal, table.lCount);
}

// The restart interval the header names; computed from the strip height when that is known. An
// interval still unknown (-1) or 0 would leave the joined strips' restart markers unreadable.
int32_t ResolveInterval(TLJFIFContext& c, int32_t& interval)
{
    if (c.nHeightStrip > 0) {
        const int32_t ret = TLJFIFGetDRI(c.nSampling, c.nBitPerPixel, c.nWidth, c.nHeightStrip, &interval);
        if (ret != kTLJFIFOk) {
            return ret;
        }
    }
    if (interval < 1 || interval > 65535) {
        JFIF_LOG("Error!! Invalid MCU count number.");
        return kTLJFIFInvalidMCUCount;
    }
    return kTLJFIFOk;
}

// Places the header so that it ends at buffer position `end` and makes pJFIF the file's start.
void PlaceHeader(TLJFIFContext& c, const HeaderBuilder& h, int32_t end)
{
    uint8_t* buffer = c.pJFIF;
    const int32_t start = end - h.size();
    std::memcpy(buffer + start, h.data(), static_cast<size_t>(h.size()));
    c.pJFIF = buffer + start;
    c.nJFIFSize -= start;
    c.in.nFinished = 1;
}

int32_t FinishWithOwnHeader(TLJFIFContext& c)
{
    uint8_t* buffer = c.pJFIF;
    int32_t interval = c.nDRI;
    const bool joined = c.nDRI != 0 && c.in.nRSTCount > 1;
    const bool ownDRI = c.in.nDRINumPos >= kTLJFIFHeadRoom && c.in.nDRINumPos + 2 <= c.nJFIFSize;
    if (joined) {
        if (ownDRI) {
            interval = static_cast<int32_t>(LoadBE16(buffer + c.in.nDRINumPos));
        }
        if (!ownDRI || interval == 0) {
            const int32_t ret = ResolveInterval(c, interval);
            if (ret != kTLJFIFOk) {
                return ret;
            }
        }
    }
    HeaderBuilder h;
    PutStart(h, c);
    if (joined && !ownDRI) {
        PutDRI(h, interval);
    }
    if (c.nHeight > 0 && c.in.nHeightPos >= kTLJFIFHeadRoom && c.in.nHeightPos + 2 <= c.nJFIFSize) {
        WriteWordBE(static_cast<uint16_t>(c.nHeight), buffer + c.in.nHeightPos);
    }
    if (joined) {
        if (ownDRI) {
            WriteWordBE(static_cast<uint16_t>(interval), buffer + c.in.nDRINumPos);
        }
        c.nDRI = interval;
    }
    // The input's SOI behind the head room is replaced by the header's.
    PlaceHeader(c, h, kTLJFIFHeadRoom + 2);
    return kTLJFIFOk;
}

int32_t FinishRawStrips(TLJFIFContext& c)
{
    const bool colour = c.nBitPerPixel == 24;
    uint8_t lumaSampling = 0x11;
    if (colour) {
        static const uint8_t kSampling[4] = {0x11, 0x21, 0x12, 0x22};
        if (c.nSampling < 0 || c.nSampling > 3) {
            JFIF_LOG("Error!! Wrong parameters.");
            return kTLJFIFWrongParameters;
        }
        lumaSampling = kSampling[c.nSampling];
    }
    if (!c.pLumaTable) {
        JFIF_LOG("Error!! Wrong parameters.");
        return kTLJFIFWrongParameters;
    }
    int32_t interval = c.nDRI;
    if (c.nDRI != 0) {
        const int32_t ret = ResolveInterval(c, interval);
        if (ret != kTLJFIFOk) {
            return ret;
        }
    }
    const bool zigzag = c.nZigzagTables != 0;
    HeaderBuilder h;
    PutStart(h, c);
    PutQuant(h, 0, c.pLumaTable, zigzag);
    if (colour && c.pChromaTable) {
        PutQuant(h, 1, c.pChromaTable, zigzag);
    }
    h.Segment(0xC0, colour ? 15 : 9);
    h.Byte(8);
    h.Word(static_cast<uint32_t>(c.nHeight));
    h.Word(static_cast<uint32_t>(c.nWidth));
    if (colour) {
        const uint8_t components[10] = {3, 1, lumaSampling, 0, 2, 0x11, 1, 3, 0x11, 1};
        h.Bytes(components, 10);
    } else {
        const uint8_t components[4] = {1, 1, 0x11, 0};
        h.Bytes(components, 4);
    }
    PutHuffman(h, 0x00, jpgStdDCLum);
    PutHuffman(h, 0x10, jpgStdACLum);
    if (colour) {
        PutHuffman(h, 0x01, jpgStdDCChrom);
        PutHuffman(h, 0x11, jpgStdACChrom);
    }
    if (c.nDRI != 0) {
        PutDRI(h, interval);
        c.nDRI = interval;
    }
    if (colour) {
        h.Segment(0xDA, 10);
        const uint8_t scan[10] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
        h.Bytes(scan, 10);
    } else {
        h.Segment(0xDA, 6);
        const uint8_t scan[6] = {1, 1, 0x00, 0, 63, 0};
        h.Bytes(scan, 6);
    }
    PlaceHeader(c, h, kTLJFIFHeadRoom);
    return kTLJFIFOk;
}

// Bilevel data: a JBIG header (ITU-T T.82) in front, stripes of 128 lines; no EOI at the end.
int32_t FinishBilevel(TLJFIFContext& c)
{
    if (EndsWithEOI(c.pJFIF + kTLJFIFHeadRoom, c.nJFIFSize - kTLJFIFHeadRoom)) {
        c.nJFIFSize -= 2;
    }
    HeaderBuilder h;
    const uint8_t start[4] = {0x00, 0x00, 0x01, 0x00};
    h.Bytes(start, 4);
    uint8_t dims[8];
    StoreBE32(dims, static_cast<uint32_t>(c.nWidth));
    StoreBE32(dims + 4, static_cast<uint32_t>(c.nHeight));
    h.Bytes(dims, 8);
    const uint8_t rest[8] = {0x00, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x40};
    h.Bytes(rest, 8);
    PlaceHeader(c, h, kTLJFIFHeadRoom);
    return kTLJFIFOk;
}

int32_t Finish(TLJFIFContext& c)
{
    if (!c.pJFIF || c.nJFIFSize < kTLJFIFHeadRoom) {
        JFIF_LOG("Error!! Wrong calling sequence.");
        return kTLJFIFWrongSequence;
    }
    if (c.in.nHasHeader) {
        return FinishWithOwnHeader(c);
    }
    if (c.nBitPerPixel == 8 || c.nBitPerPixel == 24) {
        return FinishRawStrips(c);
    }
    if (c.nBitPerPixel == 1) {
        return FinishBilevel(c);
    }
    JFIF_LOG("Error!! Wrong parameters.");
    return kTLJFIFWrongParameters;
}

int32_t Write(TLJFIFContext* p, const uint8_t* data, int32_t size, int32_t nDoWriteHeader)
{
    if (!p || nDoWriteHeader < 0 || size < 0 || (size > 0 && !data)) {
        JFIF_LOG("Error!! Wrong parameters.");
        return kTLJFIFWrongParameters;
    }
    TLJFIFContext& c = *p;
    const bool hasData = size > 0;
    if (!(c.nJFIFSize > 0 || hasData || nDoWriteHeader == 0) || (c.in.nFinished && (hasData || nDoWriteHeader))) {
        JFIF_LOG("Error!! Wrong calling sequence.");
        return kTLJFIFWrongSequence;
    }
    if (c.nWidth < 0 || c.nWidth > 65535 || c.nHeight < 0 || c.nHeight > 65535) {
        JFIF_LOG("Error!! Wrong parameters.");
        return kTLJFIFWrongParameters;
    }
    if (c.nDRI < -1 || c.nDRI > 65535) {
        JFIF_LOG("Error!! Invalid MCU count number.");
        return kTLJFIFInvalidMCUCount;
    }
    // The collected size must lie inside the buffer, and data starts behind the head room.
    const bool sizeOk = c.pJFIF ? (c.nJFIFMemSize >= 0 && c.nJFIFSize <= c.nJFIFMemSize &&
                                   (c.nJFIFSize == 0 || c.nJFIFSize >= kTLJFIFHeadRoom || c.in.nFinished))
                                : c.nJFIFSize == 0;
    if (!sizeOk) {
        JFIF_LOG("Error!! Wrong parameters.");
        return kTLJFIFWrongParameters;
    }
    if (c.in.nFinished) {
        return kTLJFIFOk;
    }
    if (!c.pJFIF) {
        const int32_t ret = AllocateFirstBuffer(c, size);
        if (ret != kTLJFIFOk) {
            return ret;
        }
    }
    if (hasData) {
        const int32_t ret = Append(c, data, size);
        if (ret != kTLJFIFOk) {
            return ret;
        }
    }
    if (nDoWriteHeader) {
        return Finish(c);
    }
    return kTLJFIFOk;
}

}  // namespace

void WriteWordBE(uint16_t wValue, uint8_t* pDest) { StoreBE16(pDest, wValue); }

int32_t TLJFIFWrite(TLJFIFContext* pJFIF, const uint8_t* pECSData, int32_t nECSDataSize, int32_t nDoWriteHeader)
{
    JFIF_LOG("In");
    JFIF_LOG("In: nECSDataSize=%d", nECSDataSize);
    JFIF_LOG("In: nDoWriteHeader=%d", nDoWriteHeader);
    if (pJFIF) {
        JFIF_LOG("In: pJFIF->nJFIFSize=%d", pJFIF->nJFIFSize);
        JFIF_LOG("In: pJFIF->nBitPerPixel=%d", pJFIF->nBitPerPixel);
        JFIF_LOG("In: pJFIF->nWidth=%d", pJFIF->nWidth);
        JFIF_LOG("In: pJFIF->nHeight=%d", pJFIF->nHeight);
        JFIF_LOG("In: pJFIF->nHeightStrip=%d", pJFIF->nHeightStrip);
        JFIF_LOG("In: pJFIF->nSampling=%d", pJFIF->nSampling);
        JFIF_LOG("In: pJFIF->nDRI=%d", pJFIF->nDRI);
    }
    const int32_t ret = Write(pJFIF, pECSData, nECSDataSize, nDoWriteHeader);
    JFIF_LOG("Out: MSGOut: %d", ret);
    return ret;
}

void TLJFIFFree(TLJFIFContext* pJFIF)
{
    JFIF_LOG("In");
    if (pJFIF) {
        std::free(pJFIF->in.pJFIFMem);
        std::memset(pJFIF, 0, sizeof *pJFIF);
    }
    JFIF_LOG("Out: MSGOut: %d", kTLJFIFOk);
}

int32_t TLJFIFGetDRI(int32_t nSampling, int32_t nBitPerPixel, int32_t nWidth, int32_t nHeightStrip, int32_t* pnDRI)
{
    JFIF_LOG("In");
    JFIF_LOG("In: nSampling=%d", nSampling);
    JFIF_LOG("In: nBitPerPixel=%d", nBitPerPixel);
    JFIF_LOG("In: nWidth=%d", nWidth);
    JFIF_LOG("In: nHeightStrip=%d", nHeightStrip);
    int32_t ret = kTLJFIFOk;
    int32_t mcuWidth = 8;
    int32_t mcuHeight = 8;
    if (nBitPerPixel == 1) {
        JFIF_LOG("Error!! Function not support!");
        ret = kTLJFIFNotSupported;
    } else if ((nBitPerPixel != 8 && nBitPerPixel != 24) || nWidth <= 0 || nHeightStrip <= 0 || !pnDRI) {
        JFIF_LOG("Error!! Wrong parameters.");
        ret = kTLJFIFWrongParameters;
    } else if (nBitPerPixel == 24) {
        switch (nSampling) {
        case 0: break;
        case 1: mcuWidth = 16; break;
        case 2: mcuHeight = 16; break;
        case 3: mcuWidth = 16; mcuHeight = 16; break;
        default:
            JFIF_LOG("Error!! Wrong parameters.");
            ret = kTLJFIFWrongParameters;
            break;
        }
    }
    if (ret == kTLJFIFOk && nHeightStrip % mcuHeight != 0) {
        JFIF_LOG("Error!! Wrong parameters.");
        ret = kTLJFIFWrongParameters;
    }
    if (ret == kTLJFIFOk) {
        const int64_t count = int64_t{nHeightStrip / mcuHeight} * ((int64_t{nWidth} + mcuWidth - 1) / mcuWidth);
        // A count the DRI segment cannot carry is still handed back, so the caller can log it.
        *pnDRI = static_cast<int32_t>(count > kMaxBuffer ? kMaxBuffer : count);
        if (count > 65535) {
            JFIF_LOG("Error!! Invalid MCU count number.");
            ret = kTLJFIFInvalidMCUCount;
        }
    } else if (pnDRI) {
        *pnDRI = 0;
    }
    JFIF_LOG("Out: MSGOut: %d", ret);
    return ret;
}

int32_t TLJFIFGetQuantTb(int32_t nSize, int32_t nChannels, int32_t nSampling, int32_t nDocWidth,
                         int32_t nDocHeight, uint8_t* pLumaTable, uint8_t* pChromaTable)
{
    JFIF_LOG("In");
    JFIF_LOG("In: nSize=%d", nSize);
    JFIF_LOG("In: nChannels=%d", nChannels);
    JFIF_LOG("In: nSampling=%d", nSampling);
    JFIF_LOG("In: nDocWidth=%d", nDocWidth);
    JFIF_LOG("In: nDocHeight=%d", nDocHeight);
    if (nSize < 1) {
        nSize = 1;
    }
    if (!pLumaTable || !pChromaTable || (nChannels != 1 && nChannels != 3) ||
        (nChannels == 3 && (nSampling < 0 || nSampling > 3))) {
        JFIF_LOG("Error!! Wrong parameters.");
        JFIF_LOG("Out: MSGOut: %d", kTLJFIFWrongParameters);
        return kTLJFIFWrongParameters;
    }
    float factor = 1.6f;
    if (nChannels == 1 || nSampling == 0) {
        factor = 1.0f;
    } else if (nSampling == 3) {
        factor = 3.0f;
    }
    const int64_t width = nDocWidth > 0 ? nDocWidth : 0;
    const int64_t height = nDocHeight > 0 ? nDocHeight : 0;
    int64_t blocks = ((width + 7) / 8) * ((height + 7) / 8);
    if (blocks < 40000) {
        blocks = 40000;
    }
    float scale = factor * 9.0f * 135000.0f / static_cast<float>(blocks) * static_cast<float>(nSize) / 6.0f;
    if (scale < 1.0f) {
        scale = 1.0f;
    } else if (scale > 255.0f) {
        scale = 255.0f;
    }
    const int32_t offset = scale > 1.0f ? static_cast<int32_t>(scale) - 1 : 0;
    auto quantise = [&](uint8_t base) {
        int32_t q = static_cast<int32_t>(static_cast<float>(base + offset) / scale);
        return q < 4 ? 4 : (q > 255 ? 255 : q);
    };
    for (int i = 0; i < 64; ++i) {
        const int32_t luma = quantise(jpgStdLumQuant[i]);
        pLumaTable[i] = static_cast<uint8_t>(luma < kLumaCap[i] ? luma : kLumaCap[i]);
        pChromaTable[i] = static_cast<uint8_t>(quantise(jpgStdChromQuant[i]));
    }
    JFIF_LOG("Out: MSGOut: %d", kTLJFIFOk);
    return kTLJFIFOk;
}

void TLJFIFSetAllocationFailHook(std::function<bool(size_t bytes)> hook)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    gAllocationFailHook = std::move(hook);
}
