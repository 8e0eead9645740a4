// Crop contexts: a page held between streaming conversion calls as a list of strips (raw lines, or JPEG
// strips joined into JFIFs with restart markers), flushed, converted whole or handed out strip by strip.
#include "lld/jpeg/JPGLWJpegCrop.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lld/jpeg/Interface.h"
#include "lld/jpeg/JPGCommon.h"
#include "lld/jpeg/JPGDebugLog.h"
#include "lld/jpeg/JPGIJL.h"
#include "lld/jpeg/JPGJpeg.h"

namespace {

// Pages arrive strip by strip under a small integer id and are kept as a linked list of nodes,
// each a block of raw lines or one growing JFIF. An id is assigned first, input calls then append
// strips, a finish call flushes the raw lines still waiting in the line buffer, and output calls
// walk the list with a line cursor until the page is used up. Raw pages start as raw nodes and
// move over to compressed nodes once they get long or compact mode is asked for. Short pages can
// also be converted whole without a stored context. The record, its extra data and the in-use flag
// share the id as index, and a failed input call drops the whole context.
constexpr int32_t kNodeSlack = 1024;
// The margin below INT32_MAX keeps sums such as a node size plus kNodeSlack, or a strip size plus
// 64, inside the int32_t values that nodes and allocation calls use.
constexpr int64_t kMaxNodeBytes = INT32_MAX - 64 * 1024;
// The restart interval in a JPEG DRI segment is a 16-bit field, so a strip with more MCUs than
// this cannot be expressed as one interval.
constexpr int32_t kMaxRestartInterval = 65535;
constexpr int32_t kAssignPasses = 1000;
constexpr int32_t kMinJpegStrip = 256;
// Pages from this many inches on are compressed while they come in, and never converted in one piece.
constexpr int64_t kCompressInches = 32;
// Read through Below, so the limit in lines follows the resolution: at 300 lines per inch a page
// of 12599 lines still counts as short and one of 12600 does not.
constexpr int64_t kWholePageInches = 42;
// Quality code of raw lines compressed only to save memory (selector 1: no subsampling, level 14).
constexpr uint8_t kStorageQuality = 30;

// Format of the raw lines waiting in a context's line buffer, kept apart from the record, which
// describes the stored JFIFs: 32-bit lines stay 4 bytes a pixel in their own sequence.
struct LineFormat {
    int32_t bits;
    int32_t seq;
    int32_t width;
    // Bytes of one packed line without padding. The line buffer is indexed with this value, while
    // the caller's own stride is used only for reading the source.
    int32_t lineBytes;
    int32_t xres;
    int32_t yres;
};

// What a context needs beyond its record: the waiting lines' format, and the header signature of the
// strips joined into its last node (a strip with other tables or geometry cannot be joined to it).
struct CropExtra {
    LineFormat line;
    // Compared in StoreJpeg with the signature of the next strip. It is updated after each stored
    // strip, so it describes the strip stored last, which is the one in the last node.
    uint64_t lastSignature;
};

// The in-use flags are shared by every thread that takes or frees an id; a record and its extra belong
// to the thread that holds its id.
std::mutex g_cropMutex;
// Ids run from 1 to kJPGMaxCropId. Index 0 is never handed out, so an id of 0 means that the
// caller holds no context.
bool g_inUse[kJPGMaxCropId + 1];     // guarded by g_cropMutex
JPGCrop g_crops[kJPGMaxCropId + 1];
CropExtra g_extra[kJPGMaxCropId + 1];

// Writes the status if the caller wants one and passes the result through, so that an exit is one
// return statement. Successful exits use it too, with JPG_OK.
int32_t Fail(int32_t* pStatus, int32_t result, int32_t status)
{
    if (pStatus) {
        *pStatus = status;
    }
    return result;
}

// The range test comes before the lock because the id is used as an array index. Ids from callers,
// including 0 after a reset, end here with false.
bool InUse(int32_t id)
{
    if (id < 1 || id > kJPGMaxCropId) {
        return false;
    }
    std::lock_guard lock(g_cropMutex);
    return g_inUse[id];
}

// Frees a node and all that follow it, so a caller that wants to free a single node must first set
// its pNext to null, as CrossIntoCompression does. The next pointer is read before the node
// holding it is freed.
void FreeNodes(JPGCropNode* node)
{
    while (node) {
        JPGCropNode* next = node->pNext;
        FreeGlobalMemory(node->pMemory);
        FreeGlobalMemory(node);
        node = next;
    }
}

// Frees what the context owns and zeroes it before the in-use flag is cleared. The order matters:
// as soon as the flag is false another thread may take the id, and it must find an empty record.
// The lock covers just the flag, because the record belongs to the holder of the id.
void ResetContext(int32_t id)
{
    JPGCrop& c = g_crops[id];
    FreeNodes(c.pFirst);
    FreeGlobalMemory(c.pLineBuffer);
    std::memset(&c, 0, sizeof c);
    g_extra[id] = CropExtra{};
    std::lock_guard lock(g_cropMutex);
    g_inUse[id] = false;
}

// Walks the list from the start, since no tail pointer is kept. Returns null for an empty context,
// which callers take as the sign that a first node is needed.
JPGCropNode* LastNode(const JPGCrop& c)
{
    JPGCropNode* node = c.pFirst;
    while (node && node->pNext) {
        node = node->pNext;
    }
    return node;
}

// A page is short when it is below the given inches; without a resolution its length is not known,
// and it counts as long.
bool Below(int64_t lines, int32_t resolution, int64_t inches)
{
    // The inches are 64-bit, so the product is computed in 64 bits. The limit itself is not below:
    // with 32 inches at 300 lines per inch, 9599 lines give true and 9600 give false.
    return resolution > 0 && lines < inches * resolution;
}

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBE16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Continues from the hash passed in, so several segments can be chained into one value. The result
// depends on the order of the bytes, so the same tables in another segment order give another
// signature and the strips are not joined.
uint64_t Hash(uint64_t h, const uint8_t* p, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Where the parts of one baseline JPEG strip lie.
struct JpegStrip {
    // Positions are offsets from the start of the strip, and -1 means not found. StoreJpeg reuses
    // heightPos as an offset into the node, which works because the bytes before the scan header
    // are copied there unshifted.
    int64_t heightPos = -1;   // frame header's 16-bit height
    int64_t driPos = -1;      // restart interval value
    int64_t sosStart = -1;
    int64_t sosEnd = -1;
    int64_t entropyEnd = 0;   // first byte after the entropy data (its EOI)
    int32_t mcuHeight = 8;
    // Start value for the chained Hash calls. It is fed with the frame header apart from its
    // height, the tables and the scan header, so strips that differ just in height can still
    // match.
    uint64_t signature = 14695981039346656037ull;
};

// Walks the strip's segments to its scan header. Only sequential Huffman frames can be joined.
bool ParseStrip(const uint8_t* p, int64_t size, JpegStrip* s)
{
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) {
        return false;
    }
    int64_t pos = 2;
    while (pos + 4 <= size && s->sosStart < 0) {
        if (p[pos] != 0xFF) {
            return false;
        }
        const uint8_t marker = p[pos + 1];
        // JPEG allows any number of 0xFF fill bytes before a marker code, so one byte is skipped
        // and the next 0xFF is tried as the start of the marker.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // These markers stand alone without a length field. Reading the next two bytes as a length
        // would send the walk to a wrong position.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            pos += 2;
            continue;
        }
        if (marker == 0xD9) {
            return false;
        }
        const int64_t length = ReadBE16(p + pos + 2);
        // A segment length counts its own two bytes but not the marker, so the segment spans 2 +
        // length bytes. Below 2 it is malformed, and one reaching past the strip would be read out
        // of bounds.
        if (length < 2 || pos + 2 + length > size) {
            return false;
        }
        const uint8_t* seg = p + pos;
        switch (marker) {
        case 0xC0:
        case 0xC1: {
            const int64_t components = length >= 8 ? seg[9] : 0;
            if (components < 1 || length < 8 + 3 * components) {
                return false;
            }
            int32_t maxV = 1;
            for (int64_t i = 0; i < components; ++i) {
                maxV = std::max(maxV, seg[11 + 3 * i] & 0x0F);
            }
            // With a single component the scan is not interleaved and an MCU is one 8 x 8 block,
            // whatever sampling factors the header gives. Otherwise the largest vertical factor
            // decides: with a factor of 2 an MCU row is 16 lines high.
            s->mcuHeight = components == 1 ? 8 : 8 * maxV;
            s->heightPos = pos + 5;
            // The hash leaves out bytes 5 and 6 of the segment, which hold the frame height. The
            // first call covers the marker, the length and the precision; the second runs from the
            // width to the end, as 7 + (length - 5) equals 2 + length.
            s->signature = Hash(s->signature, seg, 5);
            s->signature = Hash(s->signature, seg + 7, length - 5);
            break;
        }
        case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
        case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
            return false;
        case 0xDD:
            if (length != 4) {
                return false;
            }
            // The interval is recorded but not hashed, because StoreJpeg overwrites it with the
            // MCU count of the strip. Strips that differ just in this value may be joined.
            s->driPos = pos + 4;
            break;
        // Huffman tables, quantization tables and the APP14 segment decide how the entropy data is
        // decoded and its colours are read. A joined strip loses its own headers, so these must
        // equal the ones already in the node.
        case 0xC4:
        case 0xDB:
        case 0xEE:
            s->signature = Hash(s->signature, seg, 2 + length);
            break;
        case 0xDA:
            s->sosStart = pos;
            s->sosEnd = pos + 2 + length;
            s->signature = Hash(s->signature, seg, 2 + length);
            break;
        default:
            break;
        }
        pos += 2 + length;
    }
    if (s->sosStart < 0 || s->heightPos < 0) {
        return false;
    }
    s->entropyEnd = size;
    // The first restart or end marker within the last 64 bytes ends the entropy data. Inside that
    // data a 0xFF byte is followed by a stuffed zero, so such a pair cannot be picture data.
    // Without a match the data runs to the end of the strip.
    for (int64_t q = std::max(s->sosEnd, size - 64); q + 1 < size; ++q) {
        if (p[q] == 0xFF && ((p[q + 1] >= 0xD0 && p[q + 1] <= 0xD7) || p[q + 1] == 0xD9)) {
            s->entropyEnd = q;
            break;
        }
    }
    return true;
}

// Describes the page from its first stored strip and rewinds the output cursor. The node list and
// the line buffer are left alone, because the buffer already exists when the first flushed JFIF
// brings StoreJpeg here.
void InitRecord(JPGCrop& c, int32_t isJpeg, int32_t direct, int32_t channels, int32_t seq, int32_t xres,
                int32_t yres, int32_t width, int32_t widthStep)
{
    c.nIsJpeg = isJpeg;
    c.nDirectOut = direct;
    c.nChannels = channels;
    c.nDepth = 8;
    c.nChannelSeq = seq;
    c.nResolutionX = xres;
    c.nResolutionY = yres;
    c.nImageWidth = width;
    c.nImageHeight = 0;
    c.nImageWidthStep = widthStep;
    c.nImageStripNum = 0;
    c.nOutTop = c.nOutLeft = c.nOutRight = c.nOutBottom = 0;
    c.nOutWidth = c.nOutHeight = c.nOutBytesPerLine = 0;
    c.nNowPosOfImage = 0;
}

int32_t IllegalStrip(int32_t* pStatus)
{
    JPG_LOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
    return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_STRIP_PARAMS);
}

int32_t LowMemory(int64_t size, int32_t* pStatus)
{
    JPG_LOG(1, "[%s:%d] %s Low memory. Size = %d.\n", static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
    return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
}

// Stores one JFIF strip: joined into the last node when it fits there, else as a new node.
int32_t StoreJpeg(int32_t id, int32_t direct, const uint8_t* src, uint32_t size, int32_t* pStatus)
{
    JPGCrop& c = g_crops[id];
    CropExtra& e = g_extra[id];
    if (size < kMinJpegStrip || size > kMaxNodeBytes) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
                static_cast<const void*>(src), size);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    int32_t bits = 0, width = 0, lines = 0, xres = 0, yres = 0, mcus = 0, chunks = 0, interval = 0;
    int32_t status = 0;
    int32_t result = jpgGetJFIFImageInfo(size, src, &bits, &width, &lines, &xres, &yres, &mcus, &chunks, &interval,
                                         &status);
    if (result != JPG_OK) {
        JPG_LOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", result, status);
        return Fail(pStatus, result, status);
    }
    if (bits != 8 && bits != 24) {
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
    }
    // A JPEG strip is refused while raw lines wait in the line buffer. Those lines came earlier
    // but are not yet in the node list, so storing the strip now would put it before them.
    // FlushLineBuffer therefore sets the count to 0 before it calls this function.
    if (lines < 1 || lines > kJPGMaxJpegLines || width < 1 || c.nLineBufferLines > 0) {
        return IllegalStrip(pStatus);
    }
    JPG_LOG(3, "[%s:%d] %s Detect tag of JFIF\n");
    JpegStrip strip;
    if (!ParseStrip(src, size, &strip)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Unsupport Jpeg image format.\n");
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_VALUE);
    }
    if (!c.pFirst) {
        // The record now describes the stored JFIF, which has 1 or 3 channels, and not the raw
        // lines it may have come from. Lines of 32 bits thus end up as a page of 3 channels in
        // sequence 1, while their own format stays in the extra data.
        InitRecord(c, 1, direct, bits / 8, bits == 8 ? 0 : 1, xres, yres, width, (bits * width + 7) / 8);
    } else if (!c.nIsJpeg || c.nImageWidth != width || c.nChannels != bits / 8) {
        return IllegalStrip(pStatus);
    }
    // Caps the page at half the int32_t range, so that sums of the page height and a further strip
    // stay within 32 bits.
    if (int64_t{c.nImageHeight} + lines > INT32_MAX / 2) {
        return IllegalStrip(pStatus);
    }

    JPG_LOG(3, "[%s:%d] %s Check if need to create a new image...\n");
    // A strip with restart markers of its own, or one whose MCUs cannot be one restart interval, stands
    // alone: joined, its markers would not match the node's interval.
    const bool joinable = mcus >= 1 && mcus <= kMaxRestartInterval && chunks <= 1;
    JPGCropNode* last = LastNode(c);
    // The last node can take the strip only if it is still open and its tables, width and sampling
    // equal those of the strip. The signature is tested last, so it is compared only when a last
    // node exists.
    bool fresh = !last || last->nClosed || !joinable || strip.signature != e.lastSignature;
    if (!fresh) {
        // An open node holds strips of one height, so this average is that height: three strips of
        // 64 lines give 192 / 3 = 64. A taller strip needs more MCUs than the node's restart
        // interval allows and starts a new node, as does one that would take the node past the
        // line limit.
        const int32_t average = last->nLines / std::max(last->nJoined, 1);
        if (lines > average || last->nLines + lines > kJPGMaxJpegLines) {
            last->nClosed = 1;
            fresh = true;
        }
    }
    // Joined strips keep their lines only when each ends on an MCU row; one of another height than the
    // node's strips can only be the node's last.
    bool closeAfter = !joinable || lines % strip.mcuHeight != 0;
    if (!fresh && lines != last->nLines / std::max(last->nJoined, 1)) {
        closeAfter = true;
    }

    // The 64 extra bytes cover what is added to the strip: at most 6 bytes for an inserted restart
    // interval segment and 2 for the end marker.
    const int64_t room = int64_t{size} + 64;
    JPGCropNode* node = last;
    if (fresh) {
        node = jpgLWCreateImage(id, static_cast<int32_t>(room));
        if (!node) {
            return LowMemory(room, pStatus);
        }
    } else if (!jpgLWDoJpegResize(static_cast<int32_t>(room), node) ||
               int64_t{node->nImageSize} + room > kMaxNodeBytes) {
        return LowMemory(room, pStatus);
    }

    // Read only after the resize, because growing a node moves its data to a new buffer and frees
    // the old one.
    uint8_t* out = node->pMemory;
    int64_t at = node->nImageSize;
    // The first strip of a joinable node supplies the headers for all strips that follow. Its MCU
    // count becomes the restart interval, so that each later strip is exactly one interval and
    // begins with fresh DC predictors.
    if (fresh && joinable) {
        std::memcpy(out, src, static_cast<size_t>(strip.sosStart));
        at = strip.sosStart;
        // The segment is inserted directly before the scan header, behind the frame header, so the
        // stored height position stays valid. With 1500 MCUs the two value bytes are 0x05 and
        // 0xDC.
        if (strip.driPos < 0) {
            const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, static_cast<uint8_t>(mcus >> 8), static_cast<uint8_t>(mcus)};
            std::memcpy(out + at, dri, sizeof dri);
            at += sizeof dri;
        } else {
            PutBE16(out + strip.driPos, static_cast<uint32_t>(mcus));
        }
        std::memcpy(out + at, src + strip.sosStart, static_cast<size_t>(strip.entropyEnd - strip.sosStart));
        at += strip.entropyEnd - strip.sosStart;
    } else if (fresh) {
        // Kept whole up to its last EOI: its own restart markers stay as they are.
        int64_t end = size;
        // Searches backwards for the last end marker, at most 64 bytes from the end, and cuts
        // there. The marker is written again below, so the node ends with exactly this pair and
        // bytes behind it are dropped.
        for (int64_t q = size - 2; q >= std::max<int64_t>(strip.sosEnd, size - 64); --q) {
            if (src[q] == 0xFF && src[q + 1] == 0xD9) {
                end = q;
                break;
            }
        }
        std::memcpy(out, src, static_cast<size_t>(end));
        at = end;
    } else {
        // The node ends with 0xFF 0xD9, and changing the last byte turns this end marker into a
        // restart marker. The numbers must cycle from 0 to 7: the second strip gives 0xD0, the
        // ninth 0xD7 and the tenth 0xD0 again. Only the entropy data of the new strip follows,
        // without its headers.
        out[at - 1] = static_cast<uint8_t>(0xD0 + (last->nJoined - 1) % 8);
        std::memcpy(out + at, src + strip.sosEnd, static_cast<size_t>(strip.entropyEnd - strip.sosEnd));
        at += strip.entropyEnd - strip.sosEnd;
    }
    // Restores the rule that a node ends with an end marker. This makes it a complete JFIF after
    // each strip, and it is the byte pair that the next join rewrites.
    out[at++] = 0xFF;
    out[at++] = 0xD9;
    node->nImageSize = static_cast<int32_t>(at);
    if (fresh) {
        node->nHeightPos = static_cast<int32_t>(strip.heightPos);
        node->nFirstLines = lines;
        ++c.nImageStripNum;
    }
    node->nLines += lines;
    ++node->nJoined;
    // The frame header must state the lines of all joined strips, or a decoder would stop after
    // the first. Three strips of 64 lines leave 192 here.
    PutBE16(out + node->nHeightPos, static_cast<uint32_t>(node->nLines));
    if (closeAfter) {
        node->nClosed = 1;
    }
    e.lastSignature = strip.signature;
    c.nImageHeight += lines;
    return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
}

// Encodes the waiting raw lines into one JFIF and stores it.
int32_t FlushLineBuffer(int32_t id, int32_t lIsJpegOut, uint8_t byJpegQuality, int32_t* pStatus)
{
    JPGCrop& c = g_crops[id];
    // A copy, because the record may already describe the stored JFIFs with another channel count,
    // while the waiting lines keep the format in which they came.
    const LineFormat f = g_extra[id].line;
    const int32_t lines = c.nLineBufferLines;
    if (lines < 1) {
        return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
    }
    Ni ni{};
    ni.InImage.BitsPerPixel = static_cast<uint8_t>(f.bits);
    ni.InImage.Pixel = f.width;
    ni.InImage.Line = lines;
    ni.InImage.BytesPerLine = f.lineBytes;
    // The target field has 16 bits. Clamping turns 70000 into 65535, where a bare cast would wrap
    // it to 4464.
    ni.InImage.XRes = static_cast<uint16_t>(std::clamp(f.xres, 0, 65535));
    ni.InImage.YRes = static_cast<uint16_t>(std::clamp(f.yres, 0, 65535));
    const uint8_t quality = lIsJpegOut ? byJpegQuality : kStorageQuality;
    if (f.bits == 8) {
        ni.InImage.ScanMode = JPG_MODE_GRAY;
        ni.InImage.SamplePerPixel = 1;
        ni.OutImage.Gray.Compression = JPG_COMPRESSION_JPEG;
        ni.OutImage.Gray.JPEGQuality = quality;
    } else {
        ni.InImage.ScanMode = f.seq == 2 ? JPG_MODE_COLOR32_RGBA : f.seq == 5 ? JPG_MODE_COLOR32_ARGB : JPG_MODE_COLOR24;
        ni.InImage.SamplePerPixel = ni.InImage.ScanMode == JPG_MODE_COLOR24 ? 3 : 4;
        ni.OutImage.Color.Compression = JPG_COMPRESSION_JPEG;
        ni.OutImage.Color.JPEGQuality = quality;
    }
    uint8_t* jfif = nullptr;
    uint32_t size = 0;
    int32_t status = 0;
    int32_t result = JpegEncoder(c.pLineBuffer, &jfif, &ni, &size, &status);
    if (result != JPG_OK) {
        JPG_LOG(1, "[%s:%d] %s Error!!Jpeg encoder failed: Out=%d, Status=%d\n", result, status);
        FreeMemory(jfif);
        return Fail(pStatus, result, status);
    }
    // Cleared before the JFIF is stored, since StoreJpeg refuses strips while lines are waiting.
    // The encoder has already read the lines, so the buffer can be filled again from the start.
    c.nLineBufferLines = 0;
    result = StoreJpeg(id, lIsJpegOut, jfif, size, pStatus);
    FreeMemory(jfif);
    return result;
}

// Appends raw lines to the line buffer, compressing it each time it is full.
int32_t CompressRaw(int32_t id, int32_t lIsJpegOut, uint8_t byJpegQuality, const uint8_t* src, int64_t stride,
                    const LineFormat& format, int32_t lines, int32_t* pStatus)
{
    JPGCrop& c = g_crops[id];
    CropExtra& e = g_extra[id];
    // The record holds the channels of the JFIFs, where colour lines of 24 and 32 bits both became
    // 3. So just the width and gray against colour are compared here; the exact raw format is
    // checked against the line buffer below.
    if (c.pFirst && c.nIsJpeg && (c.nImageWidth != format.width || (c.nChannels == 1) != (format.bits == 8))) {
        return IllegalStrip(pStatus);
    }
    if (!c.pLineBuffer) {
        // Each compressed strip holds at most 65535 8 x 8 blocks, the largest restart interval, and ends
        // on an MCU row, so that the strips joined into one JFIF keep every line.
        const uint8_t quality = lIsJpegOut ? byJpegQuality : kStorageQuality;
        const int32_t selector = (quality >> 4) & 7;
        const int32_t mcuHeight = format.bits != 8 && (selector == 2 || selector == 3) ? 16 : 8;
        // A line of 2480 pixels needs 310 blocks, and 65535 / 310 = 211 block rows give 1688
        // lines. With MCUs 16 lines high the next step rounds this down to 1680.
        int32_t capacity = kMaxRestartInterval / ((format.width + 7) / 8) * 8;
        capacity = std::max(capacity / mcuHeight * mcuHeight, mcuHeight);
        const int64_t size = (int64_t{capacity} + 16) * format.lineBytes;
        c.pLineBuffer = size <= kMaxNodeBytes ? static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(size)))
                                              : nullptr;
        if (!c.pLineBuffer) {
            return LowMemory(size, pStatus);
        }
        c.nLineBufferLines = 0;
        c.nLineBufferCapacity = capacity;
        e.line = format;
        // Until the first flush the record describes the raw lines, so that it has a width and
        // resolution before a node exists. InitRecord replaces these values once the first JFIF is
        // stored.
        if (!c.pFirst) {
            c.nDepth = 8;
            c.nResolutionX = format.xres;
            c.nResolutionY = format.yres;
            c.nImageWidth = format.width;
            c.nImageWidthStep = format.lineBytes;
            c.nChannels = format.bits / 8;
            c.nChannelSeq = format.seq;
        }
    } else if (e.line.bits != format.bits || e.line.seq != format.seq || e.line.width != format.width) {
        return IllegalStrip(pStatus);
    }
    for (int32_t y = 0; y < lines; ++y) {
        std::memcpy(c.pLineBuffer + int64_t{c.nLineBufferLines} * format.lineBytes, src + y * stride,
                    static_cast<size_t>(format.lineBytes));
        if (++c.nLineBufferLines == c.nLineBufferCapacity) {
            const int32_t result = FlushLineBuffer(id, lIsJpegOut, byJpegQuality, pStatus);
            if (result != JPG_OK) {
                return result;
            }
        }
    }
    return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
}

// Lines are packed without the caller's padding, so the width step in the record is the packed
// line size and the lines of a node can be read with one stride. The first strip fixes the format
// for the page.
int32_t StoreRaw(int32_t id, int32_t direct, const uint8_t* src, int64_t stride, const LineFormat& f, int32_t lines,
                 int32_t* pStatus)
{
    JPGCrop& c = g_crops[id];
    if (!c.pFirst) {
        InitRecord(c, 0, direct, f.bits / 8, f.seq, f.xres, f.yres, f.width, f.lineBytes);
    } else if (c.nIsJpeg || c.nChannels * 8 != f.bits || c.nChannelSeq != f.seq || c.nImageWidth != f.width) {
        return IllegalStrip(pStatus);
    }
    JPGCropNode* last = LastNode(c);
    bool fresh = !last || last->nClosed;
    bool closeAfter = false;
    // An open node takes strips of one height, plus a shorter one that closes it. With strips of
    // 100 lines, a strip of 60 joins and closes the node, while one of 120 closes it and opens the
    // next.
    if (!fresh) {
        const int32_t average = last->nLines / std::max(last->nJoined, 1);
        if (lines > average || last->nLines + lines > kJPGMaxJpegLines) {
            last->nClosed = 1;
            fresh = true;
        } else if (lines != average) {
            closeAfter = true;
        }
    }
    // Computed in 64 bits and checked against the node limit before the casts to int32_t that
    // follow.
    const int64_t room = int64_t{f.lineBytes} * lines;
    if (room > kMaxNodeBytes || (!fresh && int64_t{last->nImageSize} + room > kMaxNodeBytes)) {
        return LowMemory(room, pStatus);
    }
    JPGCropNode* node = last;
    if (fresh) {
        node = jpgLWCreateImage(id, static_cast<int32_t>(room));
        if (!node) {
            return LowMemory(room, pStatus);
        }
        node->nFirstLines = lines;
        ++c.nImageStripNum;
    } else if (!jpgLWDoJpegResize(static_cast<int32_t>(room), node)) {
        return LowMemory(room, pStatus);
    }
    uint8_t* out = node->pMemory + node->nImageSize;
    for (int32_t y = 0; y < lines; ++y) {
        std::memcpy(out + int64_t{y} * f.lineBytes, src + y * stride, static_cast<size_t>(f.lineBytes));
    }
    node->nImageSize += static_cast<int32_t>(room);
    node->nLines += lines;
    ++node->nJoined;
    if (closeAfter) {
        node->nClosed = 1;
    }
    c.nImageHeight += lines;
    return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
}

// A raw context that must now compress: its raw nodes go through the line buffer into a fresh context.
int32_t CrossIntoCompression(uint8_t* pbyId, int32_t lIsJpegOut, uint8_t byJpegQuality, int32_t* pStatus)
{
    const JPGCrop saved = g_crops[*pbyId];
    // Detaches the nodes before the reset, which would otherwise free the lines that are about to
    // be compressed. The copy in saved is now their owner.
    g_crops[*pbyId].pFirst = nullptr;
    jpgLWReset(pbyId, 0);
    int32_t result = jpgLWAssignedImageId(pbyId, pStatus);
    JPGCropNode* node = saved.pFirst;
    const LineFormat format{saved.nChannels * saved.nDepth, saved.nChannelSeq, saved.nImageWidth,
                            saved.nImageWidthStep, saved.nResolutionX, saved.nResolutionY};
    while (node && result == JPG_OK) {
        result = CompressRaw(*pbyId, lIsJpegOut, byJpegQuality, node->pMemory, saved.nImageWidthStep, format,
                             node->nLines, pStatus);
        // Each raw node is freed as soon as its lines are in the line buffer or in a JFIF, so the
        // raw and compressed copies of a long page do not exist in full at the same time.
        JPGCropNode* next = node->pNext;
        node->pNext = nullptr;
        FreeNodes(node);
        node = next;
    }
    // After a failure this frees the nodes not yet converted. After success the list is used up
    // and node is null.
    FreeNodes(node);
    return result;
}

// The id is checked without resetting anything, because a caller that fails here does not hold a
// context that could be freed.
int32_t CheckId(const uint8_t* pbyId, int32_t* pStatus)
{
    if (!pbyId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id address: pbyId=%p\n", static_cast<const void*>(pbyId));
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    if (!InUse(*pbyId)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", *pbyId);
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    return JPG_OK;
}

int32_t SetInputCore(uint8_t* pbyId, int32_t lIsJpeg, int32_t lDoDirectJpegOut, int32_t lIsCompactMode,
                     int32_t lIsJpegOut, uint8_t byJpegQuality, const uint8_t* pSrc, uint32_t ulSrcJFIFSize,
                     int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth, int32_t lHeight, int32_t lWidthStep,
                     int32_t lResolutionX, int32_t lResolutionY, int32_t* pStatus)
{
    // JPEG input in compact mode counts as direct output too. The value reaches the record with
    // the first stored strip and later decides whether stored JFIFs may leave unchanged.
    const int32_t direct = lDoDirectJpegOut || (lIsCompactMode && lIsJpeg) ? 1 : 0;
    if (lIsJpeg) {
        return StoreJpeg(*pbyId, direct, pSrc, ulSrcJFIFSize, pStatus);
    }
    if (lBitsPerPixel != 8 && lBitsPerPixel != 24 && lBitsPerPixel != 32) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: BitsPerPixel=0x%d\n", lBitsPerPixel);
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
    }
    // Rounded up to whole bytes: 24 bits at 100 pixels give 300. The caller's stride may be
    // larger, and the surplus is skipped when lines are copied.
    const int64_t lineBytes = (int64_t{lBitsPerPixel} * lWidth + 7) / 8;
    // Gray lines have sequence 0 and nothing else. Sequences 0 to 4 serve 24 and 32 bits, and
    // sequence 5 needs the fourth byte, so it is accepted with 32 bits alone.
    const bool seqOk = lBitsPerPixel == 8 ? lChannelSeq == 0
                                          : lChannelSeq >= 0 && lChannelSeq <= 5 && (lBitsPerPixel == 32 || lChannelSeq != 5);
    if (lWidth < 1 || lWidth > 65535 || lHeight < 1 || lHeight > kJPGMaxJpegLines || lResolutionX < 1 ||
        lResolutionY < 1 || lWidthStep < lineBytes || !seqOk) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input parameters.\n");
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    JPGCrop& c = g_crops[*pbyId];
    const LineFormat format{lBitsPerPixel, lChannelSeq, lWidth, static_cast<int32_t>(lineBytes), lResolutionX,
                            lResolutionY};
    // Waiting lines are not yet part of nImageHeight and are added here, so the length test sees
    // the whole page so far.
    const int64_t linesSoFar = int64_t{c.nImageHeight} + c.nLineBufferLines;
    if (linesSoFar + lHeight > INT32_MAX / 2) {
        return IllegalStrip(pStatus);
    }
    // Once a context has a line buffer or JFIF nodes it stays compressed. Otherwise the switch
    // comes with the strip that makes the page reach 32 inches: at 300 lines per inch, 9500 lines
    // plus a strip of 100 make 9600 and compress.
    const bool compress = c.pLineBuffer || (c.pFirst && c.nIsJpeg) || lIsCompactMode ||
                          !Below(linesSoFar + lHeight, lResolutionY, kCompressInches);
    if (!compress) {
        return StoreRaw(*pbyId, direct, pSrc, lWidthStep, format, lHeight, pStatus);
    }
    if (c.pFirst && !c.nIsJpeg) {
        // The new strip is compared with the stored lines before the crossing begins, so a strip
        // that does not fit is refused before the nodes are converted.
        if (c.nChannels * 8 != lBitsPerPixel || c.nChannelSeq != lChannelSeq || c.nImageWidth != lWidth) {
            return IllegalStrip(pStatus);
        }
        const int32_t result = CrossIntoCompression(pbyId, lIsJpegOut, byJpegQuality, pStatus);
        if (result != JPG_OK) {
            return result;
        }
    }
    // Uses *pbyId again and not the reference taken above, because the crossing may have moved the
    // page to another id.
    return CompressRaw(*pbyId, lIsJpegOut, byJpegQuality, pSrc, lWidthStep, format, lHeight, pStatus);
}

// The layout of raw output asked for by OutImage.OutMode: 8 bits stay gray; 32 bits in sequence 2 or 5
// for colour modes 8 and 16; else 24 bits RGB.
void RawOutputLayout(int32_t inBytes, uint16_t outMode, int32_t* bytes, int32_t* seq)
{
    if (inBytes == 1) {
        *bytes = 1;
        *seq = 0;
        return;
    }
    switch (outMode & JPG_MODE_MASK) {
    case JPG_MODE_COLOR32_RGBA: *bytes = 4; *seq = 2; return;
    case JPG_MODE_COLOR32_ARGB: *bytes = 4; *seq = 5; return;
    default: *bytes = 3; *seq = 1; return;
    }
}

// Asks for the byte offsets of the three colours in a pixel and rejects layouts in which one lies
// outside it. Without this test a copy would read or write into the next pixel.
bool Positions(int32_t bytes, int32_t seq, int32_t pos[4])
{
    return jpgGetRGBChannelSequence(pos, bytes, seq) == JPGMsg_Ok &&
           (bytes == 1 || (pos[0] < bytes && pos[1] < bytes && pos[2] < bytes));
}

// Copies raw lines into another layout (the colour bytes move; a fourth output byte is not written).
bool CopyRaw(const uint8_t* src, int64_t srcStride, int32_t inBytes, int32_t inSeq, uint8_t* dst, int64_t dstStride,
             int32_t outBytes, int32_t outSeq, int32_t width, int32_t lines)
{
    int32_t in[4] = {};
    int32_t out[4] = {};
    if (!Positions(inBytes, inSeq, in) || !Positions(outBytes, outSeq, out)) {
        return false;
    }
    // When the colours lie at the same offsets, lines are copied whole, including a fourth byte if
    // there is one. Other layouts go pixel by pixel.
    const bool same =
        outBytes == 1 || (inBytes == outBytes && in[0] == out[0] && in[1] == out[1] && in[2] == out[2]);
    for (int32_t y = 0; y < lines; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        if (same) {
            std::memcpy(d, s, static_cast<size_t>(width) * static_cast<size_t>(outBytes));
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            d[int64_t{x} * outBytes + out[0]] = s[int64_t{x} * inBytes + in[0]];
            d[int64_t{x} * outBytes + out[1]] = s[int64_t{x} * inBytes + in[1]];
            d[int64_t{x} * outBytes + out[2]] = s[int64_t{x} * inBytes + in[2]];
        }
    }
    return true;
}

// For buffers that are handed to the caller or used in between; this code releases them with
// FreeMemory, whereas node memory goes to FreeGlobalMemory. Zero, negative and too large sizes
// give null, so callers can pass a 64-bit product unchecked.
uint8_t* AllocateOutput(int64_t size)
{
    return size > 0 && size <= int64_t{UINT32_MAX} - 4096 ? static_cast<uint8_t*>(jpgAllocateRetryExt(static_cast<uint32_t>(size)))
                                                          : nullptr;
}

uint8_t ModeOf(int32_t bytes, int32_t seq)
{
    if (bytes == 1) {
        return JPG_MODE_GRAY;
    }
    if (bytes == 4) {
        return seq == 5 ? JPG_MODE_COLOR32_ARGB : JPG_MODE_COLOR32_RGBA;
    }
    return JPG_MODE_COLOR24;
}

// The page conversion of one call: formats resolved from the Ni.
struct PageFormat {
    bool jpegIn = false;
    int32_t bits = 0;
    int32_t inSeq = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerLine = 0;
    int32_t xres = 0;
    int32_t yres = 0;
    bool jpegOut = false;
    uint8_t quality = 0;
    int32_t outBytes = 1;
    int32_t outSeq = 0;
};

int32_t SwitchToOwnCodec(int32_t result, int32_t status)
{
    jpgDoRunIntelJpeg();
    JPG_LOG(1, "[%s:%d] %s Intel Jpeg Lib throws exception. Turn to use TLJpeg. Msg=%d, Status=%d\n", result, status);
    return 0;
}

// Short pages in one go through the entry points; JPG_ERR_MEMORY when memory ran short.
int32_t ConvertShortPage(const PageFormat& f, const uint8_t* src, uint32_t srcSize, const Ni& ni, uint8_t** pDes,
                         uint32_t* pulSize, int32_t* pStatus)
{
    uint8_t* raw = nullptr;          // decoded or converted lines, when they are not the output
    const uint8_t* lines = src;
    int64_t stride = f.bytesPerLine;
    int32_t rawBytes = f.bits / 8;
    int32_t rawSeq = f.inSeq;
    const int32_t encodeBytes = f.bits == 8 ? 1 : 3;
    int32_t result = JPG_OK;
    if (f.jpegIn) {
        Ni dec{};
        dec.InImage = ni.InImage;
        // For JPEG output the decoder delivers gray or 24-bit RGB, which the encoder step takes
        // next. For raw output it delivers the requested layout directly, so no further copy is
        // needed.
        dec.OutImage.OutMode = f.jpegOut ? ModeOf(encodeBytes, 1) : ModeOf(f.outBytes, f.outSeq);
        uint32_t size = srcSize;
        uint8_t* decoded = nullptr;
        result = JpegDecoder(src, &decoded, &dec, &size, pStatus);
        if (result != JPG_OK) {
            FreeMemory(decoded);
            return result;
        }
        if (!f.jpegOut) {
            *pDes = decoded;
            *pulSize = 0;
            return JPG_OK;
        }
        raw = decoded;
        lines = decoded;
        // Taken from the Ni after the decoder has run, since the line length of the decoded data
        // may differ from that of the source description.
        stride = dec.InImage.BytesPerLine;
        rawBytes = encodeBytes;
        rawSeq = f.bits == 8 ? 0 : 1;
    } else {
        const int32_t targetBytes = f.jpegOut ? encodeBytes : f.outBytes;
        const int32_t targetSeq = f.jpegOut ? (f.bits == 8 ? 0 : 1) : f.outSeq;
        const int64_t targetStride = int64_t{f.width} * targetBytes;
        int32_t in[4] = {}, out[4] = {};
        const bool same = Positions(rawBytes, rawSeq, in) && Positions(targetBytes, targetSeq, out) &&
                          rawBytes == targetBytes && in[0] == out[0] && in[1] == out[1] && in[2] == out[2];
        // A raw page that already has the layout for encoding is read straight from the caller's
        // buffer. A copy is made for raw output, or when 32-bit or reordered pixels must first be
        // packed as RGB.
        if (!f.jpegOut || !same) {
            uint8_t* target = AllocateOutput(targetStride * f.height);
            if (!target) {
                JPG_LOG(1, "[%s:%d] %s Low memory. Size=%u\n",
                        static_cast<uint32_t>(std::min<int64_t>(targetStride * f.height, UINT32_MAX)));
                return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
            }
            if (!CopyRaw(src, f.bytesPerLine, rawBytes, rawSeq, target, targetStride, targetBytes, targetSeq, f.width,
                         f.height)) {
                FreeMemory(target);
                return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
            }
            if (!f.jpegOut) {
                *pDes = target;
                *pulSize = 0;
                return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
            }
            raw = target;
            lines = target;
            stride = targetStride;
            rawBytes = targetBytes;
            rawSeq = targetSeq;
        }
    }
    Ni enc{};
    enc.InImage.ScanMode = ModeOf(rawBytes, rawSeq);
    enc.InImage.BitsPerPixel = static_cast<uint8_t>(rawBytes * 8);
    enc.InImage.SamplePerPixel = static_cast<uint8_t>(rawBytes);
    enc.InImage.Pixel = f.width;
    enc.InImage.Line = f.height;
    enc.InImage.BytesPerLine = static_cast<int32_t>(stride);
    enc.InImage.XRes = static_cast<uint16_t>(std::clamp(f.xres, 0, 65535));
    enc.InImage.YRes = static_cast<uint16_t>(std::clamp(f.yres, 0, 65535));
    enc.OutImage.Gray = ni.OutImage.Gray;
    enc.OutImage.Color = ni.OutImage.Color;
    result = JpegEncoder(lines, pDes, &enc, pulSize, pStatus);
    // Releases the intermediate lines whether or not the encoder succeeded. The variable is still
    // null when the source was encoded in place.
    FreeMemory(raw);
    return result;
}

}  // namespace

// The value in *pbyId must be set before the call: an id in range is taken as a context still held
// and is freed first. A caller without a context passes 0. On failure *pbyId stays 0.
int32_t jpgLWAssignedImageId(uint8_t* pbyId, int32_t* pStatus)
{
    if (!pbyId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal pointer=%p\n", static_cast<void*>(pbyId));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_NULL_POINTER);
    }
    jpgLWReset(pbyId, 0);
    // The lock is taken anew in each pass, so that other threads can free an id between two
    // passes. After kAssignPasses passes without a free id the call gives up.
    for (int32_t pass = 0; pass < kAssignPasses; ++pass) {
        std::lock_guard lock(g_cropMutex);
        for (int32_t id = 1; id <= kJPGMaxCropId; ++id) {
            if (!g_inUse[id]) {
                g_inUse[id] = true;
                *pbyId = static_cast<uint8_t>(id);
                return Fail(pStatus, JPG_OK, JPG_STATUS_NONE);
            }
        }
    }
    JPG_LOG(1, "[%s:%d] %s Error!!Busy...\n");
    return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
}

// With nAll set, each context is freed whoever holds it, so no other thread may be working with an
// id at that time. In both cases the caller's id becomes 0, and a second reset through the same
// pointer does nothing.
void jpgLWReset(uint8_t* pbyId, int32_t nAll)
{
    if (nAll) {
        for (int32_t id = 0; id <= kJPGMaxCropId; ++id) {
            ResetContext(id);
        }
    } else if (pbyId && *pbyId >= 1 && *pbyId <= kJPGMaxCropId) {
        ResetContext(*pbyId);
    }
    if (pbyId) {
        *pbyId = 0;
    }
}

// Appends an empty node: nImageSize is the capacity wanted, while the node's own nImageSize stays
// 0 until the caller has copied data in. The node is linked at once, so the context owns it and
// frees it even if the caller fails later.
JPGCropNode* jpgLWCreateImage(int32_t nId, int32_t nImageSize)
{
    if (nId < 0 || nId > kJPGMaxCropId || nImageSize < 1 || nImageSize > kMaxNodeBytes) {
        return nullptr;
    }
    auto* node = static_cast<JPGCropNode*>(AllocateGlobalMemory(sizeof(JPGCropNode)));
    if (!node) {
        JPG_LOG(1, "[%s:%d] %s Jpeg low memory. Size = %d.\n", static_cast<int32_t>(sizeof(JPGCropNode)));
        return nullptr;
    }
    std::memset(node, 0, sizeof *node);
    node->pMemory = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(nImageSize) + kNodeSlack));
    if (!node->pMemory) {
        JPG_LOG(1, "[%s:%d] %s Low memory. Size = %d.\n", nImageSize + kNodeSlack);
        FreeGlobalMemory(node);
        return nullptr;
    }
    // The slack is allocated in addition but not counted, so capacity tests against nMemorySize
    // leave these bytes free behind the data.
    node->nMemorySize = nImageSize;
    JPGCrop& c = g_crops[nId];
    if (JPGCropNode* last = LastNode(c)) {
        last->pNext = node;
    } else {
        c.pFirst = node;
    }
    return node;
}

// Makes room for nAddSize more bytes; a value below 1 instead trims the buffer to the data it
// holds. On failure the result is 0 and the node keeps its old buffer and data. Pointers into
// pMemory must be read again after a call.
int32_t jpgLWDoJpegResize(int32_t nAddSize, JPGCropNode* pNode)
{
    if (!pNode) {
        return 0;
    }
    if (pNode->nImageSize > pNode->nMemorySize) {
        JPG_LOG(1, "[%s:%d] %s Wrong size. nImageSize=%d, nMemorySize=%d\n", pNode->nImageSize, pNode->nMemorySize);
        return 0;
    }
    if (nAddSize >= 1 && pNode->nMemorySize - pNode->nImageSize >= nAddSize) {
        return 1;
    }
    const int64_t needed = int64_t{pNode->nImageSize} + std::max(nAddSize, 0);
    if (nAddSize < 1 && needed == pNode->nMemorySize) {
        return 1;
    }
    // Growth by half again keeps a node that takes many strips from being copied once per strip.
    int64_t capacity = nAddSize < 1 ? needed : std::max(needed, int64_t{pNode->nMemorySize} * 3 / 2);
    capacity = std::min(capacity, kMaxNodeBytes);
    if (needed > capacity) {
        return 0;
    }
    auto* grown = static_cast<uint8_t*>(jpgAllocateRetry(static_cast<uint32_t>(capacity + kNodeSlack)));
    if (!grown) {
        JPG_LOG(1, "[%s:%d] %s Memory allocated failed, use the original buffer.\n");
        return 0;
    }
    std::memcpy(grown, pNode->pMemory, static_cast<size_t>(pNode->nImageSize));
    FreeGlobalMemory(pNode->pMemory);
    pNode->pMemory = grown;
    pNode->nMemorySize = static_cast<int32_t>(capacity);
    return 1;
}

// After a failure past the id check the context is freed with all strips stored so far and *pbyId
// becomes 0, so the page must be started again with a new id. The id may also change on success,
// when a raw page crosses into compression, so the caller must keep using the variable and not a
// copy.
int32_t jpgLWSetInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpeg, int32_t lDoDirectJpegOut,
                      int32_t lIsCompactMode, int32_t lIsJpegOut, uint8_t byJpegQuality, const uint8_t* pSrc,
                      uint32_t ulSrcJFIFSize, int32_t lBitsPerPixel, int32_t lChannelSeq, int32_t lWidth,
                      int32_t lHeight, int32_t lWidthStep, int32_t lResolutionX, int32_t lResolutionY,
                      int32_t* pStatus)
{
    JPG_LOG(3, "[%s:%d] %s In: lIsRearSide=%d, lIsJpeg=%d, lIsCompactMode=%d, lIsJpegOut=%d, ulSrcJFIFSize=%u\n",
            lIsRearSide, lIsJpeg, lIsCompactMode, lIsJpegOut, ulSrcJFIFSize);
    int32_t result = CheckId(pbyId, pStatus);
    if (result != JPG_OK) {
        return result;
    }
    if (!pSrc) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, ulSrcJFIFSize=%u\n",
                static_cast<const void*>(pSrc), ulSrcJFIFSize);
        result = Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    } else {
        int32_t status = 0;
        result = SetInputCore(pbyId, lIsJpeg, lDoDirectJpegOut, lIsCompactMode, lIsJpegOut, byJpegQuality, pSrc,
                              ulSrcJFIFSize, lBitsPerPixel, lChannelSeq, lWidth, lHeight, lWidthStep, lResolutionX,
                              lResolutionY, &status);
        // The inner calls write to a local status, so the caller's variable receives one final
        // value even after several flushes within one strip.
        Fail(pStatus, result, status);
        if (result != JPG_OK) {
            JPG_LOG(1, "[%s:%d] %s Reset JpegCrop: IsRearSide=%d, msg=%d, lStatus=%d\n", lIsRearSide, result, status);
        }
    }
    if (result != JPG_OK) {
        jpgLWReset(pbyId, 0);
    }
    return result;
}

// Must follow the last strip: raw lines still in the line buffer are not in the node list, and the
// output calls would not see them. A page stored as raw nodes has no such buffer and passes
// through unchanged. The quality given here applies to these last lines.
int32_t jpgLWFinishInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpegOut, uint8_t byJpegQuality,
                         int32_t* pStatus)
{
    JPG_LOG(3, "[%s:%d] %s In: lIsRearSide=%d, lIsJpegOut=%d\n", lIsRearSide, lIsJpegOut);
    if (!pbyId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id: pbyId=%p\n", static_cast<void*>(pbyId));
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    if (!InUse(*pbyId)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", *pbyId);
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    const int32_t id = *pbyId;
    JPGCrop& c = g_crops[id];
    int32_t status = 0;
    int32_t result = JPG_OK;
    if (c.pLineBuffer && c.nLineBufferLines > 0) {
        result = FlushLineBuffer(id, lIsJpegOut, byJpegQuality, &status);
        if (result != JPG_OK) {
            JPG_LOG(1, "[%s:%d] %s Error!!Input failed: Out=%d, Status=%d\n", result, status);
        }
    }
    FreeGlobalMemory(c.pLineBuffer);
    // Cleared after the free, since the reset below frees the line buffer of the record again if
    // the flush has failed.
    c.pLineBuffer = nullptr;
    c.nLineBufferLines = 0;
    c.nLineBufferCapacity = 0;
    if (result != JPG_OK) {
        jpgLWReset(pbyId, 0);
    }
    return Fail(pStatus, result, status);
}

// Converts one whole page and needs no stored context. *pDes must be null on entry and receives a
// new buffer that the caller owns. For JPEG input the description in pNi is replaced with what the
// header says, so the caller's width, height and line size do not matter there.
int32_t jpgLWJpegCrop(uint32_t* pulDesJFIFSize, int32_t lDoDirectJpegOutput, const uint8_t* pSrc,
                      uint32_t ulSrcJFIFSize, uint8_t** pDes, Ni* pNi, int32_t* pStatus)
{
    if (!pNi) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    Ni& ni = *pNi;
    if (ni.LWJPGImageId > kJPGMaxCropId) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", ni.LWJPGImageId);
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    if (!pSrc || !pDes || *pDes) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input buffer: pSrc=%p, pDes=%p\n", static_cast<const void*>(pSrc),
                static_cast<void*>(pDes));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    PageFormat f;
    f.jpegIn = (ni.InImage.ScanMode & JPG_MODE_JPEG) != 0;
    if (f.jpegIn) {
        if (ulSrcJFIFSize == 0) {
            JPG_LOG(1, "[%s:%d] %s Error!!Bad value: ulSrcJFIFSize=%u\n", ulSrcJFIFSize);
            return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        }
        int32_t bits = 0, width = 0, height = 0, xres = 0, yres = 0, status = 0;
        const int32_t result = jpgGetJFIFImageInfo(ulSrcJFIFSize, pSrc, &bits, &width, &height, &xres, &yres, nullptr,
                                                   nullptr, nullptr, &status);
        if (result != JPG_OK) {
            return Fail(pStatus, result, status);
        }
        if (bits != 8 && bits != 24) {
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
        }
        ni.InImage.BitsPerPixel = static_cast<uint8_t>(bits);
        ni.InImage.ScanMode = static_cast<uint8_t>(JPG_MODE_JPEG | (bits == 8 ? JPG_MODE_GRAY : JPG_MODE_COLOR24));
        ni.InImage.Pixel = width;
        ni.InImage.Line = height;
        // A header without a resolution leaves the caller's value in place. This matters for the
        // length test, where a page without a resolution counts as long.
        if (xres > 0) {
            ni.InImage.XRes = static_cast<uint16_t>(std::min(xres, 65535));
        }
        if (yres > 0) {
            ni.InImage.YRes = static_cast<uint16_t>(std::min(yres, 65535));
        }
        ni.InImage.SamplePerPixel = static_cast<uint8_t>(bits / 8);
        ni.InImage.BytesPerLine = (bits * width + 7) / 8;
        ni.InImage.Left = 0;
        ni.InImage.Top = 0;
    }
    f.bits = ni.InImage.BitsPerPixel;
    f.width = ni.InImage.Pixel;
    f.height = ni.InImage.Line;
    f.bytesPerLine = ni.InImage.BytesPerLine;
    f.xres = ni.InImage.XRes;
    f.yres = ni.InImage.YRes;
    const int32_t mode = ni.InImage.ScanMode & JPG_MODE_MASK;
    if (!f.jpegIn &&
        (mode == 1 || (f.bits != 8 && f.bits != 24 && f.bits != 32) || f.width < 1 || f.height < 1 ||
         int64_t{f.bytesPerLine} < (int64_t{f.bits} * f.width + 7) / 8)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Unsupport: ScanMode=%d\n", ni.InImage.ScanMode);
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
    }
    f.inSeq = f.bits == 8 ? 0 : (f.jpegIn ? 1 : (mode == JPG_MODE_COLOR32_RGBA ? 2 : mode == JPG_MODE_COLOR32_ARGB ? 5 : 1));
    if (f.bits == 24 && f.inSeq != 1) {
        return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_UNSUPPORTED);
    }
    if (f.bits == 8) {
        f.jpegOut = ni.OutImage.Gray.Compression == JPG_COMPRESSION_JPEG;
        f.quality = ni.OutImage.Gray.JPEGQuality;
    } else {
        f.jpegOut = ni.OutImage.Color.Compression == JPG_COMPRESSION_JPEG;
        f.quality = ni.OutImage.Color.JPEGQuality;
    }
    // The size is the sole way for the caller to learn the length of a JFIF, so it is required
    // here before work begins. For raw output the pointer may be null.
    if (f.jpegOut && !pulDesJFIFSize) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad pointer: pulDesJFIFSize=%p\n", static_cast<void*>(pulDesJFIFSize));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    switch (ni.OutImage.OutMode & JPG_MODE_MASK) {
    case JPG_MODE_COLOR24: f.outBytes = 3; f.outSeq = 1; break;
    case JPG_MODE_COLOR32_RGBA: f.outBytes = 4; f.outSeq = 2; break;
    case JPG_MODE_COLOR32_ARGB: f.outBytes = 4; f.outSeq = 5; break;
    default: f.outBytes = f.bits / 8; f.outSeq = f.inSeq; break;
    }
    // Gray input gives gray output, whatever colour mode was asked for.
    if (f.bits == 8) {
        f.outBytes = 1;
        f.outSeq = 0;
    }

    uint32_t size = 0;
    int32_t status = JPG_STATUS_NONE;
    int32_t result = JPG_OK;
    bool lowMemory = false;
    // No codec is needed when a JPEG may go out as it came, or when raw lines stay raw and at most
    // change their layout. JPEG to JPEG without the direct flag is decoded and coded again, so
    // that the requested quality takes effect.
    const bool sameFormat = (f.jpegIn && f.jpegOut && lDoDirectJpegOutput) || (!f.jpegIn && !f.jpegOut);
    if (sameFormat && f.jpegIn) {
        uint8_t* copy = AllocateOutput(ulSrcJFIFSize);
        if (!copy) {
            JPG_LOG(1, "[%s:%d] %s Low memory. Size=%u\n", ulSrcJFIFSize);
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        std::memcpy(copy, pSrc, ulSrcJFIFSize);
        *pDes = copy;
        size = ulSrcJFIFSize;
    } else if (sameFormat) {
        const int64_t stride = int64_t{f.width} * f.outBytes;
        uint8_t* out = AllocateOutput(stride * f.height);
        if (!out) {
            JPG_LOG(1, "[%s:%d] %s Low memory. Size=%u\n",
                    static_cast<uint32_t>(std::min<int64_t>(stride * f.height, UINT32_MAX)));
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        if (!CopyRaw(pSrc, f.bytesPerLine, f.bits / 8, f.inSeq, out, stride, f.outBytes, f.outSeq, f.width, f.height)) {
            FreeMemory(out);
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
        }
        *pDes = out;
    } else {
        if (Below(f.height, f.yres, kWholePageInches)) {
            result = ConvertShortPage(f, pSrc, ulSrcJFIFSize, ni, pDes, &size, &status);
            // Lack of memory is the one failure that gets a second attempt with the page
            // conversion used for long pages. The output is freed and set to null first, since the
            // second attempt starts with an empty pointer. Other errors are returned as they are.
            if (result == JPG_ERR_MEMORY) {
                JPG_LOG(1, "[%s:%d] %s Low memory.\n");
                FreeMemory(*pDes);
                *pDes = nullptr;
                lowMemory = true;
            }
        }
        if (!Below(f.height, f.yres, kWholePageInches) || lowMemory) {
            int32_t width = 0, height = 0, bytesPerLine = 0;
            const int32_t desSeq = f.jpegOut ? 1 : f.outSeq;
            const bool platform = jpgIsRunIntelJpeg();
            result = JPG_ERR_IJL_EXCEPTION;
            if (platform) {
                result = JPGIJLJpegCrop(f.bits, ulSrcJFIFSize, ni.OutImage.CropMode, f.jpegIn, pSrc, f.inSeq, f.width,
                                        f.height, f.bytesPerLine, f.xres, f.yres, f.jpegOut, f.quality, pDes, &size,
                                        desSeq, &width, &height, &bytesPerLine, &status);
                if (result == JPG_ERR_IJL_EXCEPTION) {
                    SwitchToOwnCodec(result, status);
                }
            }
            // The second codec runs if the platform codec is switched off or has just failed with
            // the exception code. Other errors of the platform codec are not retried.
            if (!platform || result == JPG_ERR_IJL_EXCEPTION) {
                result = JPGTLJpegCrop(f.bits, ulSrcJFIFSize, ni.OutImage.CropMode, f.jpegIn, pSrc, f.inSeq, f.width,
                                       f.height, f.bytesPerLine, f.xres, f.yres, f.jpegOut, f.quality, pDes, &size,
                                       desSeq, &width, &height, &bytesPerLine, &status);
            }
            if (result != JPG_OK) {
                JPG_LOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", result, status);
            }
        }
        if (result != JPG_OK) {
            return Fail(pStatus, result, status);
        }
    }
    if (f.jpegOut) {
        ni.OutImage.OutMode = static_cast<uint16_t>(ni.OutImage.OutMode | JPG_MODE_JPEG);
        *pulDesJFIFSize = size;
    } else if (pulDesJFIFSize) {
        *pulDesJFIFSize = 0;
    }
    ni.OutImage.ImageWidth = f.width;
    ni.OutImage.ImageHeight = f.height;
    // A page finished by the second attempt returns JPG_OK with a status of its own, so the caller
    // can tell that memory ran short on the way.
    return Fail(pStatus, JPG_OK, lowMemory ? JPG_STATUS_LOW_MEMORY_DONE : status);
}

// Each call returns the next part of the page in a new buffer owned by the caller. While lines
// remain, stored strips handed out as they are come with JPG_STATUS_MORE_STRIPS, and the caller
// calls again with *pDes set back to null. The context is not freed here; that is left to
// jpgLWReset.
int32_t jpgLWJpegCropStrip(int32_t* pStatus, int32_t* plDesStripHeight, uint32_t* pulDesJFIFSize, uint8_t** pDes,
                           Ni* pNi)
{
    if (!pNi) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad value: pNi=%p\n", static_cast<void*>(pNi));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }
    Ni& ni = *pNi;
    const int32_t id = ni.LWJPGImageId;
    if (!InUse(id)) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal image Id: byId=%d\n", id);
        return Fail(pStatus, JPG_ERR_GENERAL, JPG_STATUS_FAILED);
    }
    JPGCrop& c = g_crops[id];
    if (!pDes || !plDesStripHeight || *pDes) {
        JPG_LOG(1, "[%s:%d] %s Error!!Illegal input buffer: nImageStripNum=%d, pDes=%p\n", c.nImageStripNum,
                static_cast<void*>(pDes));
        return Fail(pStatus, JPG_ERR_ILLEGAL_BUFFER, JPG_STATUS_ILLEGAL_INPUT);
    }
    *plDesStripHeight = 0;
    if (!c.pFirst) {
        JPG_LOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    const int32_t bits = c.nChannels * c.nDepth;

    // A short page in one node is converted in a single call. With several nodes this is not
    // possible, since each is a block or JFIF of its own, and the strip functions below take over.
    if (c.nImageStripNum == 1 && c.nNowPosOfImage == 0 && Below(c.nImageHeight, c.nResolutionY, kWholePageInches)) {
        Ni page{};
        uint8_t mode = c.nChannels == 1 ? JPG_MODE_GRAY
                                        : c.nChannelSeq == 2 ? JPG_MODE_COLOR32_RGBA
                                                             : c.nChannelSeq == 5 ? JPG_MODE_COLOR32_ARGB : JPG_MODE_COLOR24;
        if (c.nIsJpeg) {
            mode |= JPG_MODE_JPEG;
        }
        page.InImage.ScanMode = mode;
        page.InImage.BitsPerPixel = static_cast<uint8_t>(bits);
        page.InImage.SamplePerPixel = static_cast<uint8_t>(c.nChannels);
        page.InImage.Pixel = c.nImageWidth;
        page.InImage.Line = c.nImageHeight;
        page.InImage.BytesPerLine = c.nImageWidthStep;
        page.InImage.XRes = static_cast<uint16_t>(std::clamp(c.nResolutionX, 0, 65535));
        page.InImage.YRes = static_cast<uint16_t>(std::clamp(c.nResolutionY, 0, 65535));
        page.OutImage = ni.OutImage;
        page.LWJPGImageId = static_cast<uint8_t>(id);
        int32_t status = 0;
        const int32_t result = jpgLWJpegCrop(pulDesJFIFSize, c.nDirectOut, c.pFirst->pMemory,
                                             static_cast<uint32_t>(c.pFirst->nImageSize), pDes, &page, &status);
        if (result != JPG_OK) {
            return Fail(pStatus, result, status);
        }
        ni.OutImage.OutMode = page.OutImage.OutMode;
        ni.OutImage.ImageWidth = page.OutImage.ImageWidth;
        ni.OutImage.ImageHeight = page.OutImage.ImageHeight;
        *plDesStripHeight = page.OutImage.ImageHeight;
        // The cursor moves to the end of the page, so that another call does not deliver the same
        // page a second time through this branch.
        c.nNowPosOfImage = c.nImageHeight;
        return Fail(pStatus, JPG_OK, status);
    }

    int32_t outBytes = 1, outSeq = 0;
    RawOutputLayout(c.nChannels, ni.OutImage.OutMode, &outBytes, &outSeq);
    const bool jpegOut = bits == 8 ? ni.OutImage.Gray.Compression == JPG_COMPRESSION_JPEG
                                   : ni.OutImage.Color.Compression == JPG_COMPRESSION_JPEG;
    const uint8_t quality = bits == 8 ? ni.OutImage.Gray.JPEGQuality : ni.OutImage.Color.JPEGQuality;
    if (jpegOut && !pulDesJFIFSize) {
        JPG_LOG(1, "[%s:%d] %s Error!!Bad pointer: pulDesJFIFSize=%p\n", static_cast<void*>(pulDesJFIFSize));
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_NULL_POINTER);
    }

    // The codec is needed for raw lines that must become JPEG, and for stored JFIFs that are
    // wanted raw or were not marked for direct output. Raw to raw and direct JPEG to JPEG remain
    // and are served from the nodes below.
    if ((jpegOut && !c.nIsJpeg) || (c.nIsJpeg && (!jpegOut || !c.nDirectOut))) {
        const int32_t limit = jpegOut ? kJPGMaxJpegLines : 0;
        const bool firstStrip = c.nNowPosOfImage == 0;
        int32_t width = 0, height = 0, bytesPerLine = 0, status = 0;
        uint32_t size = 0;
        // If the platform codec is off, this start value stays until the own codec has set its
        // result. It is also the value that sends a failed first strip to the own codec.
        int32_t result = JPG_ERR_IJL_EXCEPTION;
        const bool platform = jpgIsRunIntelJpeg();
        if (platform) {
            result = JPGIJLJpegCropStrip(limit, ni.OutImage.CropMode, c.nIsJpeg, &c, jpegOut, quality, pDes, &size,
                                         outSeq, plDesStripHeight, &width, &height, &bytesPerLine, &status);
            if (result == JPG_ERR_IJL_EXCEPTION) {
                // The switch holds for the rest of the process; a page that the platform began is not
                // continued by the own codec.
                SwitchToOwnCodec(result, status);
                if (!firstStrip) {
                    return Fail(pStatus, result, status);
                }
            }
        }
        if (!platform || result == JPG_ERR_IJL_EXCEPTION) {
            result = JPGTLJpegCropStrip(limit, ni.OutImage.CropMode, c.nIsJpeg, &c, jpegOut, quality, pDes, &size,
                                        outSeq, plDesStripHeight, &width, &height, &bytesPerLine, &status);
        }
        if (result != JPG_OK) {
            JPG_LOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", result, status);
            return Fail(pStatus, result, status);
        }
        if (jpegOut) {
            ni.OutImage.OutMode = static_cast<uint16_t>(ni.OutImage.OutMode | JPG_MODE_JPEG);
            *pulDesJFIFSize = size;
        } else if (pulDesJFIFSize) {
            *pulDesJFIFSize = 0;
        }
        ni.OutImage.ImageWidth = width;
        ni.OutImage.ImageHeight = height;
        return Fail(pStatus, JPG_OK, status);
    }

    // The stored strips are the output: each node goes out as it is.
    if (c.nNowPosOfImage == 0) {
        c.nOutTop = 0;
        c.nOutLeft = 0;
        c.nOutRight = c.nImageWidth;
        c.nOutBottom = c.nImageHeight;
        c.nOutWidth = c.nImageWidth;
        c.nOutHeight = c.nImageHeight;
        c.nOutBytesPerLine = c.nImageWidth * outBytes;
    }
    int32_t nodeStart = 0;
    const JPGCropNode* node = c.pFirst;
    // Nodes leave whole, so the cursor must lie on a node border. With nodes of 1000, 1000 and 400
    // lines and a cursor of 2000, the walk stops at the third node with nodeStart 2000. A cursor
    // inside a node fails the test below.
    while (node && nodeStart + node->nLines <= c.nNowPosOfImage) {
        nodeStart += node->nLines;
        node = node->pNext;
    }
    if (!node || !node->pMemory || node->nImageSize < 1 || nodeStart != c.nNowPosOfImage) {
        JPG_LOG(1, "[%s:%d] %s Error!! Out=%d, Status=%d\n", JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
        return Fail(pStatus, JPG_ERR_BAD_VALUE, JPG_STATUS_BAD_VALUE);
    }
    // The output gets a copy, because the node still belongs to the context and is freed with it.
    // It is a complete JFIF whose height is that of this node and not of the page.
    if (c.nIsJpeg) {
        uint8_t* copy = AllocateOutput(node->nImageSize);
        if (!copy) {
            JPG_LOG(1, "[%s:%d] %s Low memory!! Size=%u\n", static_cast<uint32_t>(node->nImageSize));
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        std::memcpy(copy, node->pMemory, static_cast<size_t>(node->nImageSize));
        *pDes = copy;
        ni.OutImage.OutMode = static_cast<uint16_t>(ni.OutImage.OutMode | JPG_MODE_JPEG);
        *pulDesJFIFSize = static_cast<uint32_t>(node->nImageSize);
    } else {
        const int64_t stride = int64_t{c.nImageWidth} * outBytes;
        uint8_t* out = AllocateOutput((int64_t{node->nLines} + 1) * stride);
        if (!out) {
            JPG_LOG(1, "[%s:%d] %s Low memory!! Size=%u\n",
                    static_cast<uint32_t>(std::min<int64_t>((int64_t{node->nLines} + 1) * stride, UINT32_MAX)));
            return Fail(pStatus, JPG_ERR_MEMORY, JPG_STATUS_ALLOC_FAILED);
        }
        if (!CopyRaw(node->pMemory, c.nImageWidthStep, c.nChannels, c.nChannelSeq, out, stride, outBytes, outSeq,
                     c.nImageWidth, node->nLines)) {
            FreeMemory(out);
            return Fail(pStatus, JPG_ERR_UNSUPPORTED, JPG_STATUS_BAD_MODE);
        }
        *pDes = out;
        if (pulDesJFIFSize) {
            *pulDesJFIFSize = 0;
        }
    }
    *plDesStripHeight = node->nLines;
    c.nNowPosOfImage += node->nLines;
    int32_t status = JPG_STATUS_MORE_STRIPS;
    // The last node brings the cursor to the page height: 2000 + 400 reaches 2400 and the status
    // changes from more strips to none. A further call then finds no node and returns an error.
    if (c.nNowPosOfImage >= c.nImageHeight) {
        c.nNowPosOfImage = c.nImageHeight;
        status = JPG_STATUS_NONE;
    }
    ni.OutImage.ImageWidth = c.nImageWidth;
    ni.OutImage.ImageHeight = c.nImageHeight;
    return Fail(pStatus, JPG_OK, status);
}

// The pointer leads into the static table. It describes the page only while the id is held; after
// a reset the same record is zeroed and may serve another page.
const JPGCrop* jpgLWGetCrop(int32_t nId) { return InUse(nId) ? &g_crops[nId] : nullptr; }
